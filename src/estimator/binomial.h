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
    /* A select of the factor, not of the product: no branch on the sign. */
    return (x >= 0.0 ? 1.0 : e) * larger;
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

/* The part of the binomial term that is not a logarithm: with e = exp(-|x|),
 * y log p + (n - y) log(1 - p) = -(y max(-x, 0) + (n - y) max(x, 0))
 *                                - n log(1 + e).
 * At an infinite x the part of a zero count is skipped, as in
 * tail_binomial_term. */
inline double binomial_linear_part(double y, double n, double x) {
    const double failures = n - y;
    /* max(-x, 0) and max(x, 0), in the form that compiles to the maximum
     * instruction rather than a branch on the sign of x. */
    const double below = -x > 0.0 ? -x : 0.0, above = x > 0.0 ? x : 0.0;
    const double part = y * below + failures * above;
    if (part == part) return -part;
    return -((y == 0.0 ? 0.0 : y * below) + (failures == 0.0 ? 0.0 : failures * above));
}

/* b^k for a whole number k >= 0, by squaring. */
inline double whole_power(double b, double k) {
    long long e = (long long)k;
    double r = 1.0;
    while (e > 0) {
        if (e & 1) r *= b;
        b *= b;
        e >>= 1;
    }
    return r;
}

/* The sum over observations of their binomial terms at logits x_j, from
 * e_j = exp(-|x_j|): the linear parts added in order, and the logarithms
 * n_j log(1 + e_j) taken together as the logarithm of the product of the
 * (1 + e_j)^n_j, one logarithm for many observations instead of one each.
 * Each factor is at most 2^n_j, so the product is taken out (its logarithm
 * added) before its exponent budget would pass kBudget and it could
 * overflow; an observation whose n alone exceeds the budget takes its own
 * logarithm.  The logarithm of the last product is the caller's (many
 * products are then formed at once by the vector maths): the sum is
 * total(log(product)). */
struct BinomialLogSum {
    static constexpr double kBudget = 1000.0;
    double linear, logs, product, budget;

    static BinomialLogSum empty() { return BinomialLogSum{0.0, 0.0, 1.0, 0.0}; }

    void add(double y, double n, double x, double e) {
        linear += binomial_linear_part(y, n, x);
        multiply(1.0 + e, n);
    }
    /* The factor (1 + e)^n of one observation. */
    void multiply(double factor, double n) {
        if (n == 1.0 && budget < kBudget) {
            product *= factor;
            budget += 1.0;
            return;
        }
        if (!(n > 0.0)) return;
        if (n > kBudget) {
            logs += n * log(factor);
            return;
        }
        if (budget + n > kBudget) {
            logs += log(product);
            product = 1.0;
            budget = 0.0;
        }
        product *= whole_power(factor, n);
        budget += n;
    }
    double total(double log_product) const { return linear - (logs + log_product); }
};

}  // namespace qb

#endif
