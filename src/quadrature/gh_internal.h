/* Internal helpers of the Gauss-Hermite rules.  Nothing here is exported. */
#ifndef QUIBRA_GH_INTERNAL_H
#define QUIBRA_GH_INTERNAL_H

namespace qb {

/* Whether a rule of q points is stored: 3, 5, 10, 20 or 50. */
bool gh_rule_supported(int q);

}  // namespace qb

#endif
