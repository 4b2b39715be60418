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

/* The success probability and the binomial term from the logit x, the
 * exponential e = exp(-|x|) and l = log1p(e), which the vector maths forms
 * for many logits at once: p = 1 / (1 + e) for x >= 0 and e / (1 + e)
 * below, log p = -(max(-x, 0) + l) and log(1 - p) = -(max(x, 0) + l), each
 * accurate in both tails.  A term whose count is zero is skipped, as in
 * log_binomial_term. */
inline double tail_probability(double x, double e) {
    const double larger = 1.0 / (1.0 + e);
    return x >= 0.0 ? larger : e * larger;
}

inline double tail_binomial_term(double y, double n, double x, double l) {
    const double failures = n - y;
    const double lp = -((x >= 0.0 ? 0.0 : -x) + l), lq = -((x >= 0.0 ? x : 0.0) + l);
    /* Both logarithms are finite for a finite x, and a zero count then
     * adds a zero: the sum of both terms, without a branch on the counts
     * (which a binary response would mispredict half of the time).  At an
     * infinite x one logarithm is -inf, and its term is skipped where its
     * count is zero. */
    const double term = y * lp + failures * lq;
    if (term == term) return term;
    if (y == 0.0) return failures == 0.0 ? 0.0 : failures * lq;
    return failures == 0.0 ? y * lp : term;
}

}  // namespace qb

#endif
