/* exp, log, log1p and log(1 + e^x) over contiguous arrays of doubles, each
 * element by the vector routines of the C library (glibc's libmvec) where
 * the processor and the build have them, and by the scalar libm functions
 * otherwise.
 *
 * The variant is chosen once per process, at the first call, from the
 * processor: AVX-512 (8 doubles a call), AVX2 (4), or scalar.  Every
 * element of every array goes through the same routine of the chosen
 * variant, the last partial vector included (it is padded), so the value
 * of each element depends on that element alone: results are the same for
 * any grouping of the work into arrays or threads.  The vector routines
 * are accurate to a few units of the last place and treat 0, denormals,
 * +-inf, NaN and overflow as the scalar functions do, but their last bits
 * may differ from libm's, and so between machines.
 *
 * Tests and hosts choose another with set_vector_variant (the R package
 * through options(quibra.vector_math)); nothing is read from the
 * environment, and nothing here is exported.  The arrays may alias (out == x); other overlaps are
 * not allowed. */
#ifndef QUIBRA_NUMERIC_VECTOR_MATH_H
#define QUIBRA_NUMERIC_VECTOR_MATH_H

namespace qb {

enum class VectorVariant { Scalar = 0, Avx2 = 1, Avx512 = 2 };

/* The variant in use (chosen at the first call of any function here). */
VectorVariant vector_variant();

/* Whether this build and this processor can run the variant; Scalar always. */
bool vector_variant_available(VectorVariant v);

/* Makes v the variant in use and returns true, or returns false and
 * changes nothing when it is not available.  Meant for tests and
 * measurements: a change while other threads compute lets them see either
 * variant. */
bool set_vector_variant(VectorVariant v);

/* "scalar", "avx2" or "avx512". */
const char *vector_variant_name(VectorVariant v);

/* out[i] = exp(x[i]), log(x[i]), log1p(x[i]) or log(1 + e^x[i]) for
 * i = 0 .. n - 1; n <= 0 does nothing. */
void exp_array(const double *x, double *out, int n);
void log_array(const double *x, double *out, int n);
void log1p_array(const double *x, double *out, int n);
/* log(1 + e^x) = max(x, 0) + log1p(e^-|x|), without overflow; the same bits
 * as log1p_exp of logistic_functions.h in the scalar variant. */
void log1p_exp_array(const double *x, double *out, int n);

/* e[i] = exp(-|x[i]|) and, where l is not NULL, l[i] = log1p(e[i]): the one
 * exponential and the one logarithm from which a logistic probability, its
 * complement and both their logarithms follow with full accuracy in both
 * tails (binomial.h, rule_average.h).  The same values as exp_array of -|x|
 * followed by log1p_array, in one sweep.  e and l must not overlap x or
 * each other. */
void tail_exp_log1p_array(const double *x, double *e, double *l, int n);

/* The logistic probability p[i] = antilogit(x[i]) and its complement
 * q[i] = 1 - p[i], each with full relative accuracy, from e = exp(-|x|):
 * the larger of the two is 1 / (1 + e), the smaller e / (1 + e) (formed as
 * e times the larger).  e and q may be NULL.  The arithmetic after the
 * exponential is exactly rounded in every variant, so p and q depend only
 * on x and e.  No array may overlap another. */
void tail_logistic_array(const double *x, double *e, double *p, double *q, int n);

}  // namespace qb

#endif
