/* Computed Gauss-Hermite rules of any size.  Internal to the library: the
 * default fitting path uses them; the published entry point keeps the
 * stored tables. */
#ifndef QUIBRA_QUADRATURE_HERMITE_RULE_H
#define QUIBRA_QUADRATURE_HERMITE_RULE_H

namespace qb {

/* The largest rule that hermite_rule computes. */
const int kMaxComputedPoints = 100;

/* The n-point Gauss-Hermite rule for the standard normal density: nodes
 * z[0] < ... < z[n-1] and weights w[k] that integrate every polynomial of
 * degree below 2n exactly.  Returns false for n outside 1..100. */
bool hermite_rule(int n, double *z, double *w);

}  // namespace qb

#endif
