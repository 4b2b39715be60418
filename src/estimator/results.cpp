/* The results of a fit, written into the host's vectors. */
#include <math.h>

#include "fit_state.h"

namespace qb {

void write_results(FitState *st, double *beta, double *alpha, double *eta, double *logL,
                   int *maxiter, double *tol, double *covariance) {
    trace_text(st, "\n[1]\n");
    /* Everything that can fail is done before the first write, so that a
     * library error leaves the host's vectors as they were. */
    if (st->converged) st->covariance = covariance_of_estimates(st);

    for (int k = 0; k < st->p; ++k) beta[k] = st->beta->data[k];
    for (int k = 0; k < st->q; ++k) alpha[k] = st->alpha->data[k];
    long long pos = 0;
    for (int i = 0; i < st->nclust; ++i) {
        const matrix_rec *fit = st->fit_i[i], *e = st->eta_i[i];
        for (int j = 0; j < fit->nrows; ++j, ++pos) {
            if (st->model == MODEL_CONDITIONAL) {
                const double f = fit->data[j];
                eta[pos] = log(f) - log(1.0 - f);
            } else {
                eta[pos] = e->data[j];
            }
        }
    }
    if (st->converged) {
        const int np = st->npar;
        const matrix_rec *inv = st->covariance;
        for (int j = 0; j < np; ++j)
            for (int i = 0; i < np; ++i)
                covariance[(long long)j * np + i] = inv->data[(long long)i * np + j];
        *logL = st->logL;
    }
    *tol = st->dmax;
    *maxiter = st->iter;
}

}  // namespace qb
