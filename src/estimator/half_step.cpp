/*
 * Runs the damped iteration as a loop of pass, system, solve and step. The provider evaluates
 * score and information at theta, damped_system turns them into the step's linear system, a solver
 * gives the full step d, and take_half_step moves theta by half of it. HalfStepRun carries the
 * state between these stages, and the listener is called between them.
 */
#include "half_step.h"

#include <math.h>
#include <string.h>

#include "../matrix/dense_solve.h"
#include "fit_state.h"
#include "pass_provider.h"

namespace qb {

double largest_abs(const double *x, int n) {
    double m = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = fabs(x[k]);
        if (!(a <= m)) m = a; /* a NaN component makes the step NaN */
    }
    return m;
}

namespace {

PassRequest half_step_request(int iter) {
    PassRequest r;
    r.information = half_step_uses_observed(iter) ? Information::Observed : Information::OuterProduct;
    return r;
}

}  // namespace

// The count is of steps already taken: 14 still gives the outer product, 15 is the first to give
// the observed information.
bool half_step_uses_observed(int iter) { return iter > kLastOuterProductIter; }

namespace {

/* Elimination with partial pivoting, measured by the largest absolute
 * component (NaN when any is). */
class EliminationSolver : public HalfStepSolver {
public:
    double solve(double *H, double *U, double *d, int np) override {
        // The solve works in place on d, so U is copied there first unless the two share storage.
        if (d != U) memcpy(d, U, (size_t)np * sizeof(double));
        general_solve(H, d, np);
        return largest_abs(d, np);
    }
};

}  // namespace

HalfStepEnd run_half_steps(PassProvider &provider, HalfStepRun &run, HalfStepListener *listener) {
    const int p = run.p, q = run.q, np = p + q;
    const bool evaluate_only = run.maxiter == 0 && !run.published_order;
    EliminationSolver elimination;
    HalfStepSolver *solver = run.solver != nullptr ? run.solver : &elimination;
    PassSums sums;
    PassOutcome outcome = PassOutcome::Done;
    const auto pass = [&]() {
        if (listener != nullptr) listener->before_pass(run);
        outcome = provider.evaluate(run.theta, half_step_request(run.iter), &sums);
    };
    // The default order needs its first pass here; later ones run at the foot of the loop, only
    // when another step follows.
    if (!run.published_order) pass();
    for (;;) {
        if (run.published_order) {
            if (run.iter > 0 && provider.cancelled()) return HalfStepEnd::Interrupted;
            pass();
            if (outcome == PassOutcome::Stopped) return HalfStepEnd::Interrupted;
        } else if (run.iter > 0 ? provider.cancelled() : outcome == PassOutcome::Stopped) {
            return HalfStepEnd::Interrupted;
        }
        if (outcome == PassOutcome::Failed || sums.score == nullptr || sums.information == nullptr)
            return HalfStepEnd::Failed;
        if (run.H != sums.information)
            memcpy(run.H, sums.information, (size_t)np * np * sizeof(double));
        if (run.U != sums.score) memcpy(run.U, sums.score, (size_t)np * sizeof(double));
        damped_system(run.U, run.H, run.theta, p, run.theta + p, q, run.lambda, run.fixed);
        // The listener sees the system before the solve, which may overwrite H, and U too when d
        // is the same array.
        if (listener != nullptr) listener->system_formed(run);
        run.dmax = solver->solve(run.H, run.U, run.d, np);
        if (!evaluate_only) {
            take_half_step(run.theta, p, run.theta + p, q, run.d);
            run.iter = run.iter + 1;
        }
        if (listener != nullptr) listener->stepped(run, !evaluate_only);
        /* A step that is not a number never counts as converged. */
        if (run.dmax < run.tol) return HalfStepEnd::Converged;
        if (run.iter >= run.maxiter) return HalfStepEnd::IterationLimit;
        if (!run.published_order) pass();
    }
}

void damped_system(double *U, double *H, const double *beta, int p, const double *alpha, int q,
                   double lambda, const int *fixed) {
    const int np = p + q;
    // The extra load enters the diagonal but not the score, so it shortens steps without moving
    // the point where U = lambda theta. With lambda 0.5, theta 2 and U 3, the score becomes 2 and
    // the diagonal gains 0.6.
    const double c = lambda + kHalfStepLoad;
    for (int k = 0; k < np; ++k) {
        const double theta = k < p ? beta[k] : alpha[k - p];
        U[k] = U[k] - lambda * theta;
        H[(long long)k * np + k] = H[(long long)k * np + k] + c;
    }
    if (fixed == nullptr) return;
    // This follows the ridge so that held rows end as exact identity rows.
    for (int k = 0; k < np; ++k) {
        if (fixed[k] == 0) continue;
        U[k] = 0.0;
        for (int j = 0; j < np; ++j) H[(long long)k * np + j] = H[(long long)j * np + k] = 0.0;
        H[(long long)k * np + k] = 1.0;
    }
}

// d lists beta's components first, so with p = 2, d[2] = 0.8 raises alpha[0] by 0.4.
void take_half_step(double *beta, int p, double *alpha, int q, const double *d) {
    for (int k = 0; k < p; ++k) beta[k] = beta[k] + 0.5 * d[k];
    for (int j = 0; j < q; ++j) alpha[j] = alpha[j] + 0.5 * d[p + j];
}

}  // namespace qb
