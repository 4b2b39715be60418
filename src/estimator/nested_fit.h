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

}  // namespace qb

#endif
