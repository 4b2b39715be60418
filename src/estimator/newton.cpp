/* The damped Newton iteration on the ridge-penalised log-likelihood:
 *   theta <- theta + 1/2 (H + (lambda + 0.1) I)^-1 (U - lambda theta),
 * with U and H summed over the clusters at the current theta, until the
 * largest component of the full step falls below tol or the iteration
 * limit is reached. */
#include <string.h>

#include "../matrix/matrix.h"
#include "fit_state.h"
#include "half_step.h"

namespace qb {

namespace {

void add_ridge(FitState *st) {
    damped_system(st->U->data, st->H->data, st->beta->data, st->p, st->alpha->data, st->q,
                  st->lambda, nullptr);
}

/* d = H^-1 U, as a new matrix. */
matrix_rec *newton_step(FitState *st) {
    st->step_inverse = luinv(st->H);
    st->step_inverse->keep = MAT_KEEP;
    matrix_rec *d = matmult(st->step_inverse, st->U);
    destroy_matrix(st->step_inverse);
    st->step_inverse = nullptr;
    return d;
}

}  // namespace

void run_newton(FitState *st) {
    const int np = st->npar;
    st->U = create_matrix(np, 1, MAT_KEEP);
    st->H = create_matrix(np, np, MAT_KEEP);
    st->iter = 0;
    for (;;) {
        /* A cancelled fit ends as at the iteration limit. */
        if (st->iter > 0 && fit_cancelled(st)) {
            st->converged = 0;
            return;
        }
        trace_text(st, "\n start \n");
        run_all_clusters(st);
        /* A pass that the hook stopped part way has partial sums. */
        if (fit_stopped(st)) {
            st->converged = 0;
            return;
        }
        trace_text(st, "\n (2) \n");
        add_ridge(st);
        trace_score_and_information(st);

        /* Nothing between the step and matmaxabs, which releases it, can
         * raise the library error. */
        matrix_rec *d = newton_step(st);
        take_half_step(st->beta->data, st->p, st->alpha->data, st->q, d->data);
        st->dmax = matmaxabs(d);
        st->iter = st->iter + 1;

        /* A step that is not a number never counts as converged. */
        const bool small = st->dmax < st->tol_in;
        trace_parameters(st);
        trace_text(st, "\n end \n");
        if (small) {
            st->converged = 1;
            return;
        }
        if (st->iter >= st->maxiter_in) {
            st->converged = 0;
            return;
        }
    }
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
