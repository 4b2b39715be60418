/* The damped Newton iteration on the ridge-penalised log-likelihood:
 *   theta <- theta + 1/2 (H + (lambda + 0.1) I)^-1 (U - lambda theta),
 * with U and H summed over the clusters at the current theta, until the
 * largest component of the full step falls below tol or the iteration
 * limit is reached. */
#include <string.h>

#include <type_traits>

#include "../matrix/matrix.h"
#include "fit_state.h"
#include "half_step.h"
#include "pass_provider.h"

namespace qb {

namespace {

/* d = H^-1 U, as a new matrix. */
matrix_rec *newton_step(FitState *st) {
    st->published.step_inverse = luinv(st->H);
    st->published.step_inverse->keep = MAT_KEEP;
    matrix_rec *d = matmult(st->published.step_inverse, st->U);
    destroy_matrix(st->published.step_inverse);
    st->published.step_inverse = nullptr;
    return d;
}

/* The published solve: the LINPACK inverse of the system in the state's
 * H, times its U; measured as the toolkit measures it. */
class LinpackSolver : public HalfStepSolver {
public:
    explicit LinpackSolver(FitState *st) : st_(st) {}
    double solve(double *, double *, double *d, int np) override {
        /* Nothing between the step and matmaxabs, which releases it, can
         * raise the library error. */
        matrix_rec *step = newton_step(st_);
        memcpy(d, step->data, (size_t)np * sizeof(double));
        return matmaxabs(step);
    }

private:
    FitState *st_;
};

/* The published trace of every iteration, from the state's records. */
class PublishedTrace : public HalfStepListener {
public:
    explicit PublishedTrace(FitState *st) : st_(st) {}
    void before_pass(const HalfStepRun &) override { trace_text(st_, "\n start \n"); }
    void system_formed(const HalfStepRun &) override {
        trace_text(st_, "\n (2) \n");
        trace_score_and_information(st_);
    }
    void stepped(const HalfStepRun &run, bool) override {
        FitState *st = st_;
        for (int k = 0; k < st->p; ++k) st->beta->data[k] = run.theta[k];
        for (int j = 0; j < st->q; ++j) st->alpha->data[j] = run.theta[st->p + j];
        st->dmax = run.dmax;
        st->iter = run.iter;
        trace_parameters(st);
        trace_text(st, "\n end \n");
    }

private:
    FitState *st_;
};

/* The toolkit calls inside the iteration may raise the library error,
 * which jumps over these. */
static_assert(std::is_trivially_destructible<LinpackSolver>::value &&
                  std::is_trivially_destructible<PublishedTrace>::value,
              "the iteration's helpers must have trivial destructors");

}  // namespace

bool run_newton(FitState *st) {
    const int np = st->npar;
    st->U = create_matrix(np, 1, MAT_KEEP);
    st->H = create_matrix(np, np, MAT_KEEP);
    st->iter = 0;
    /* theta lives in the step's own array; the pass and the trace see it
     * in beta and alpha. */
    double *theta = (double *)zeroed_array((size_t)np + 1, sizeof(double));
    double *d = (double *)zeroed_array((size_t)np + 1, sizeof(double));
    st->published.theta = theta;
    st->published.step = d;
    if (theta == nullptr || d == nullptr) return false;
    for (int k = 0; k < st->p; ++k) theta[k] = st->beta->data[k];
    for (int j = 0; j < st->q; ++j) theta[st->p + j] = st->alpha->data[j];
    HalfStepRun run;
    run.p = st->p;
    run.q = st->q;
    run.lambda = st->lambda;
    run.tol = st->tol_in;
    run.maxiter = st->maxiter_in;
    run.theta = theta;
    run.U = st->U->data;
    run.H = st->H->data;
    run.d = d;
    run.published_order = true;
    LinpackSolver solver(st);
    run.solver = &solver;
    FitCore core(st);
    PublishedTrace trace(st);
    const HalfStepEnd end = run_half_steps(core, run, &trace);
    /* A cancelled fit ends as at the iteration limit. */
    st->published.converged = end == HalfStepEnd::Converged ? 1 : 0;
    return true;
}

/* The information of the last pass plus lambda on the diagonal, inverted:
 * the 0.1 added for the step is taken off first. */
matrix_rec *covariance_of_estimates(FitState *st) {
    const int np = st->npar;
    for (int k = 0; k < np; ++k)
        st->H->data[(long long)k * np + k] = st->H->data[(long long)k * np + k] - kHalfStepLoad;
    return luinv(st->H);
}

}  // namespace qb
