/* The library's stored Gauss-Hermite rules, for code of the library that
 * needs them without a copy on the heap.  Nothing here is exported. */
#ifndef QUIBRA_STORED_RULES_H
#define QUIBRA_STORED_RULES_H

namespace qb {

/* Points to the nodes (ascending) and the weights of the stored q-point
 * rule, which live as long as the library, and returns true; returns false
 * and leaves both pointers alone when no rule of q points is stored. */
bool stored_rule(int q, const double **nodes, const double **weights);

/* Whether a rule of q points is stored: 3, 5, 10, 20 or 50. */
bool gh_rule_supported(int q);

}  // namespace qb

#endif
