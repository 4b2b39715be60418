/* Separation on the default path.  Coefficients that run off to infinity
 * show as fitted probabilities of 0 or 1 (to working precision) for every
 * observation of a cluster, reached with a large Newton step: the
 * likelihood still rises, ever more slowly, towards its supremum at
 * infinity. */
#include <math.h>

#include "binomial.h"
#include "fit_state.h"
#include "quibra_fit.h"

namespace qb {

namespace {

/* A fitted probability this close to 0 or 1 is 0 or 1 to working precision. */
const double kSaturated = 1e-10;

}  // namespace

int separation(FitState *st, const double *step) {
    const int np = st->npar;
    double dmax = 0.0;
    for (int k = 0; k < np; ++k) dmax = fmax(dmax, fabs(step[k]));
    const bool clean = isfinite(st->logL) && st->deconvolution_failures == 0 && st->mode_failures == 0;
    if (dmax < 1.0 && clean) return -1;
    bool saturated_cluster = false;
    for (int i = 0; i < st->nclust && !saturated_cluster; ++i) {
        bool all = true, any = false;
        for (int j = 0; j < cluster_size(st, i) && all; ++j) {
            const long long row = (long long)st->cluster_begin[i] + j;
            if (!(st->n[row] > 0.0)) continue;
            const double e = linear_predictor(st, st->beta->data, row);
            double logit, pr = probability(e);
            if (st->model == MODEL_CONDITIONAL)
                marginal_mean(st, e, exp(log_sd(st, st->alpha->data, row)), &logit, &pr);
            const double y = st->y[row], n = st->n[row];
            all = (pr < kSaturated && y == 0.0) || (pr > 1.0 - kSaturated && y == n);
            any = true;
        }
        saturated_cluster = all && any;
    }
    if (!saturated_cluster) return -1;
    /* Running off to infinity, the likelihood is close to its supremum: the
     * score along the step is vanishing (unless the pass failed, which
     * zeroes the failed observations' share of the score). */
    double gain = 0.0;
    for (int k = 0; k < np; ++k) gain += st->U->data[k] * step[k];
    if (clean && !(fabs(gain) < 1e-3)) return -1;
    for (int k = 0; k < np; ++k)
        st->safeguarded.diverging[k] = !(fabs(step[k]) < 0.1 * dmax) ? 1 : 0;
    return QB_SEPARATION;
}

}  // namespace qb
