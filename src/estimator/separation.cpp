/* Separation on the default path.  Coefficients that run off to infinity
 * show as fitted probabilities of 0 or 1 (to working precision) for every
 * observation of a cluster, reached with a large Newton step: the
 * likelihood still rises, ever more slowly, towards its supremum at
 * infinity.  The policy asks its provider how many clusters are so
 * saturated; the core counts them over its own clusters. */
#include <math.h>

#include "binomial.h"
#include "fit_state.h"
#include "quibra_fit.h"
#include "safeguarded_newton.h"

namespace qb {

namespace {

/* A fitted probability this close to 0 or 1 is 0 or 1 to working precision. */
const double kSaturated = 1e-10;

/* Whether every observation with trials of cluster i has its fitted
 * probability at 0 without successes or at 1 without failures (and the
 * cluster has one). */
bool saturated_cluster(const FitState *st, const double *beta, const double *alpha, int i) {
    bool all = true, any = false;
    for (int j = 0; j < cluster_size(st, i) && all; ++j) {
        const long long row = (long long)st->cluster_begin[i] + j;
        if (!(st->n[row] > 0.0)) continue;
        const double e = linear_predictor(st, beta, row);
        double logit, pr = probability(e);
        if (st->model == MODEL_CONDITIONAL) marginal_mean(st, e, exp(log_sd(st, alpha, row)), &logit, &pr);
        const double y = st->y[row], n = st->n[row];
        all = (pr < kSaturated && y == 0.0) || (pr > 1.0 - kSaturated && y == n);
        any = true;
    }
    return all && any;
}

}  // namespace

long long count_saturated_clusters(const FitState *st, const double *theta) {
    long long count = 0;
    for (int i = 0; i < st->nclust; ++i)
        if (saturated_cluster(st, theta, theta + st->p, i)) ++count;
    return count;
}

int separation(SafeguardedFit &fit, const double *step) {
    const int np = fit.npar;
    double dmax = 0.0;
    for (int k = 0; k < np; ++k) dmax = fmax(dmax, fabs(step[k]));
    const bool clean = isfinite(fit.logL) && fit.deconvolution_failures == 0 && fit.mode_failures == 0;
    /* A step of about 1 on the logit scale is what Newton takes towards a
     * supremum at infinity (an all-zero response: the intercept's step
     * tends to -1 exactly), so the threshold lies well below 1. */
    const bool running = !(dmax < 0.5) || !clean;
    long long saturated = 0;
    if (!fit.provider->saturated_clusters(fit.theta, &saturated) || saturated == 0) return -1;
    /* Every cluster fitted exactly: the likelihood is at its supremum, 1,
     * and its derivatives have underflowed, so that the step says nothing
     * any more; the estimates lie at infinity whatever it says. */
    const bool all_saturated = saturated == fit.provider->cluster_count();
    if (!running && !all_saturated) return -1;
    /* Running off to infinity, the likelihood is close to its supremum: the
     * score along the step is vanishing (unless the pass failed, which
     * zeroes the failed observations' share of the score). */
    double gain = 0.0;
    for (int k = 0; k < np; ++k) gain += fit.U[k] * step[k];
    if (clean && !all_saturated && !(fabs(gain) < 1e-3)) return -1;
    for (int k = 0; k < np; ++k) fit.diverging[k] = !(fabs(step[k]) < 0.1 * dmax) ? 1 : 0;
    return QB_SEPARATION;
}

}  // namespace qb
