#include "half_step.h"

#include <math.h>
#include <string.h>

#include "../matrix/dense_solve.h"
#include "fit_state.h"
#include "pass_provider.h"

namespace qb {

namespace {

double largest_abs(const double *x, int n) {
    double m = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = fabs(x[k]);
        if (!(a <= m)) m = a; /* a NaN component makes the step NaN */
    }
    return m;
}

PassRequest half_step_request(int iter) {
    PassRequest r;
    r.information = half_step_uses_observed(iter) ? Information::Observed : Information::OuterProduct;
    r.outer_product_too = true;
    return r;
}

}  // namespace

bool half_step_uses_observed(int iter) { return iter > kLastOuterProductIter; }

HalfStepEnd run_half_steps(PassProvider &provider, HalfStepRun &run, HalfStepListener *listener) {
    const int p = run.p, q = run.q, np = p + q;
    const bool evaluate_only = run.maxiter == 0;
    PassSums sums;
    PassOutcome outcome = provider.evaluate(run.theta, half_step_request(run.iter), &sums);
    for (;;) {
        if (run.iter > 0 ? provider.cancelled() : outcome == PassOutcome::Stopped)
            return HalfStepEnd::Interrupted;
        if (outcome == PassOutcome::Failed || sums.score == nullptr || sums.information == nullptr)
            return HalfStepEnd::Failed;
        memcpy(run.A, sums.information, (size_t)np * np * sizeof(double));
        memcpy(run.d, sums.score, (size_t)np * sizeof(double));
        damped_system(run.d, run.A, run.theta, p, run.theta + p, q, run.lambda, run.fixed);
        general_solve(run.A, run.d, np);
        if (!evaluate_only) {
            take_half_step(run.theta, p, run.theta + p, q, run.d);
            run.iter = run.iter + 1;
        }
        run.dmax = largest_abs(run.d, np);
        if (listener != nullptr) listener->stepped(run, !evaluate_only);
        if (run.dmax < run.tol) return HalfStepEnd::Converged;
        if (run.iter >= run.maxiter) return HalfStepEnd::IterationLimit;
        outcome = provider.evaluate(run.theta, half_step_request(run.iter), &sums);
    }
}

void damped_system(double *U, double *H, const double *beta, int p, const double *alpha, int q,
                   double lambda, const int *fixed) {
    const int np = p + q;
    const double c = lambda + kHalfStepLoad;
    for (int k = 0; k < np; ++k) {
        const double theta = k < p ? beta[k] : alpha[k - p];
        U[k] = U[k] - lambda * theta;
        H[(long long)k * np + k] = H[(long long)k * np + k] + c;
    }
    if (fixed == nullptr) return;
    for (int k = 0; k < np; ++k) {
        if (fixed[k] == 0) continue;
        U[k] = 0.0;
        for (int j = 0; j < np; ++j) H[(long long)k * np + j] = H[(long long)j * np + k] = 0.0;
        H[(long long)k * np + k] = 1.0;
    }
}

void take_half_step(double *beta, int p, double *alpha, int q, const double *d) {
    for (int k = 0; k < p; ++k) beta[k] = beta[k] + 0.5 * d[k];
    for (int j = 0; j < q; ++j) alpha[j] = alpha[j] + 0.5 * d[p + j];
}

}  // namespace qb
