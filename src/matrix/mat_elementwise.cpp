/* Element-wise maps of a matrix, reductions to one double, and the scalar
 * functions logit, antilogit and choose2. */
#include <limits.h>
#include <math.h>

#include "../numeric/logistic_functions.h"
#include "mat_internal.h"

using namespace qb;

namespace {

/* A new MAT_TEMP matrix of m's shape holding f(x) for each element x, in
 * storage order; m is released afterwards if MAT_TEMP. */
template <typename F>
matrix_rec *map_elements(matrix_rec *m, F f) {
    matrix_rec *r = create_matrix(m->nrows, m->ncols, MAT_TEMP);
    const long long count = element_count(m);
    for (long long t = 0; t < count; ++t) r->data[t] = f(m->data[t]);
    release_if_temp(m);
    return r;
}

}  // namespace

extern "C" {

/* exp(x) / (exp(x) + 1) where exp(x) is finite, and its limit 1 above. */
double antilogit(double x) { return qb::antilogit(x); }

double logit(double x) { return log(x) - log(1.0 - x); }

int choose2(int n) {
    /* n(n-1) is even, so the halving is exact.  The count is formed at
     * 64-bit width, where it is exact for every int n; it is returned when
     * it fits the int result (n from -65535 to 65536) and raises the
     * library error otherwise, rather than returning a wrapped count. */
    const long long pairs = (long long)n * ((long long)n - 1) / 2;
    if (pairs > INT_MAX) {
        err_printf("choose2: n = %d gives %lld pairs, beyond the range of the int result.\n", n, pairs);
        library_error();
    }
    return (int)pairs;
}

matrix_rec *matexp(matrix_rec *m) {
    return map_elements(m, [](double x) { return exp(x); });
}

matrix_rec *matantilogit(matrix_rec *m) {
    return map_elements(m, [](double x) { return qb::antilogit(x); });
}

matrix_rec *oneminus(matrix_rec *m) {
    return map_elements(m, [](double x) { return 1.0 - x; });
}

matrix_rec *matabs(matrix_rec *m) {
    return map_elements(m, [](double x) { return fabs(x); });
}

/* A matrix with no elements has no first element to start from; both
 * reductions give NaN for it. */
double matmaxabs(matrix_rec *m) {
    const long long count = element_count(m);
    double best = count > 0 ? fabs(m->data[0]) : NAN;
    for (long long t = 0; t < count; ++t)
        if (fabs(m->data[t]) > best) best = fabs(m->data[t]);
    release_if_temp(m);
    return best;
}

double matmax(matrix_rec *m) {
    const long long count = element_count(m);
    double best = count > 0 ? m->data[0] : NAN;
    for (long long t = 1; t < count; ++t)
        if (m->data[t] > best) best = m->data[t];
    release_if_temp(m);
    return best;
}

double elsum(matrix_rec *m) {
    const long long count = element_count(m);
    double s = 0.0;
    for (long long t = 0; t < count; ++t) s += m->data[t];
    release_if_temp(m);
    return s;
}

}  // extern "C"
