/* The logistic functions of the whole library: the inverse logit in the
 * two forms the fits use, and log(1 + e^x).  Every subsystem (the matrix
 * toolkit, the rules and the estimator) takes them from here, so that one
 * quantity has one implementation.  Header only, nothing exported. */
#ifndef QUIBRA_NUMERIC_LOGISTIC_FUNCTIONS_H
#define QUIBRA_NUMERIC_LOGISTIC_FUNCTIONS_H

#include <math.h>

namespace qb {

/* antilogit(x) = exp(x) / (exp(x) + 1), formed exactly so wherever exp(x)
 * is finite: the published path's arithmetic.  Above the range of exp
 * (x > 709.78) the quotient would be inf/inf; the value there is its
 * limit, 1, which it is to double precision from x = 37 on.  Far below,
 * exp(x) underflows and the quotient is 0.  A NaN stays NaN. */
inline double antilogit(double x) {
    const double e = exp(x);
    if (e == HUGE_VAL) return 1.0;
    return e / (e + 1.0);
}

/* The inverse logit accurate in both tails, 1 / (1 + exp(-x)): the relative
 * error of p is a few units of the last place for every x, also where p is
 * tiny; its complement 1 - p is logistic(-x), equally accurate where p is
 * close to 1 (where 1 - p formed by subtraction loses its digits).  Where
 * exp(-x) overflows the value is 0, its limit. */
inline double logistic(double x) { return 1.0 / (1.0 + exp(-x)); }

/* log(1 + e^x) without overflow: x + log(1 + e^-x) above 0, where e^x
 * could overflow, and log(1 + e^x) at or below 0, which is e^x to full
 * accuracy once e^x is small.  log antilogit(x) = x - log1p_exp(x) and
 * log(1 - antilogit(x)) = -log1p_exp(x). */
inline double log1p_exp(double x) { return x > 0.0 ? x + log1p(exp(-x)) : log1p(exp(x)); }

}  // namespace qb

#endif
