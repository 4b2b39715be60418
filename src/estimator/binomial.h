/* The binomial log-likelihood terms of one observation at logit x, shared
 * by the cluster pass and the search for each cluster's posterior mode. */
#ifndef QUIBRA_BINOMIAL_H
#define QUIBRA_BINOMIAL_H

#include <math.h>

#include "../numeric/logistic_functions.h"

namespace qb {

/* The success probability at logit x: the library's antilogit. */
inline double probability(double x) { return antilogit(x); }

/* y log p + (n - y) log(1 - p) for p = antilogit(x).  A term whose count is
 * zero adds nothing, and is skipped; where p has rounded to 0 or 1 the
 * logarithm of the rounded value is -inf, and the logarithm of the exact
 * antilogit is used instead: log p = x - log(1 + e^x), which is x once
 * e^x underflows, and log(1 - p) = -log(1 + e^x). */
inline double log_binomial_term(double y, double n, double p, double x) {
    double failures = n - y;
    double lp = 0.0, lq = 0.0;
    if (y != 0.0) {
        lp = log(p);
        if (lp == -HUGE_VAL) lp = x - log1p_exp(x);
    }
    if (failures != 0.0) {
        lq = log(1.0 - p);
        if (lq == -HUGE_VAL) lq = -log1p_exp(x);
    }
    if (y == 0.0) return failures * lq;
    if (failures == 0.0) return y * lp;
    return y * lp + failures * lq;
}

}  // namespace qb

#endif
