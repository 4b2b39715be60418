/* The fit of three-level data (quibra_fit with a unit identifier): the
 * data checked and partitioned into clusters and units, the passes of the
 * nested quadrature over the clusters on the fit's threads, and the
 * safeguarded Newton iteration. */
#ifndef QUIBRA_NESTED_FIT_H
#define QUIBRA_NESTED_FIT_H

#include "quibra_fit.h"

namespace qb {

/* quibra_fit for d->unit_id != NULL: the records have passed the checks
 * that every fit makes. */
int nested_fit(const qb_data *d, const qb_options *o, qb_result *r);

/* The check of a fit's rule that the next fit, with the larger rule, starts
 * with: its first pass (the score at the start) is the larger rule's pass at
 * the smaller rule's estimates, which decides whether that fit is needed at
 * all.  In: V, the smaller rule's covariance (npar x npar, column-major,
 * not finite where it has none), free, the parameters whose Newton step is
 * measured, logL, the smaller rule's log-likelihood, and the tolerances.
 * Out: loglik_change (the larger rule's less logL), step_se (the largest
 * step V U over the free parameters in standard errors, NAN where V has no
 * finite block there), settled.  A settled check ends the fit after that
 * pass (status QB_ITERATION_LIMIT, iterations 0, the results of the pass
 * at the start); otherwise the fit goes on from the pass it has made. */
struct NestedRuleCheck {
    const double *V = nullptr;
    const int *free = nullptr;
    double logL = 0.0, loglik_tolerance = 0.0, step_tolerance = 0.0;
    double loglik_change = 0.0, step_se = 0.0;
    bool settled = false, done = false;
};

/* The check the next nested_fit on this thread starts with (nullptr: none);
 * the fit clears it.  It travels beside quibra_fit's records, which hold
 * nothing of it, from R's door to the three-level fit only. */
void set_nested_rule_check(NestedRuleCheck *check);

}  // namespace qb

#endif
