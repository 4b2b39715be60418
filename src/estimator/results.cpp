/* The results of a fit, written into the host's vectors. */
#include <math.h>

#include "fit_state.h"

namespace qb {

void write_published_results(FitState *st, double *beta, double *alpha, double *eta, double *logL,
                   int *maxiter, double *tol, double *covariance) {
    trace_text(st, "\n[1]\n");
    /* Everything that can fail is done before the first write, so that a
     * library error leaves the host's vectors as they were. */
    if (st->published.converged) st->published.covariance = covariance_of_estimates(st);

    for (int k = 0; k < st->p; ++k) beta[k] = st->beta->data[k];
    for (int k = 0; k < st->q; ++k) alpha[k] = st->alpha->data[k];
    for (long long pos = 0; pos < st->nobs; ++pos) {
        if (st->model == MODEL_CONDITIONAL) {
            const double f = st->fit[pos];
            eta[pos] = log(f) - log(1.0 - f);
        } else {
            eta[pos] = st->eta[pos];
        }
    }
    if (st->published.converged) {
        const int np = st->npar;
        const matrix_rec *inv = st->published.covariance;
        for (int j = 0; j < np; ++j)
            for (int i = 0; i < np; ++i)
                covariance[(long long)j * np + i] = inv->data[(long long)i * np + j];
        *logL = st->logL;
    }
    *tol = st->dmax;
    *maxiter = st->iter;
}

}  // namespace qb
