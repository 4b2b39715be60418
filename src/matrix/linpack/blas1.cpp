/* Level-1 BLAS: sum of magnitudes, y <- a*x + y, dot product, index of the
 * largest magnitude, scaling and exchange of vectors.
 *
 * Every routine walks its vectors one element at a time in index order, so
 * that sums accumulate from 0 in walking order; no unrolling, which would
 * regroup the additions of DASUM and DDOT. */
#include <math.h>
#include <stddef.h>

#include "linpack.h"

namespace {

/* 0-based position of the first element visited for a vector of n elements
 * walked with increment inc: a negative increment starts at the far end,
 * so that the walk visits the same elements in reverse order. */
inline ptrdiff_t first_position(int n, int inc) {
    return inc < 0 ? (ptrdiff_t)(1 - n) * inc : 0;
}

}  // namespace

extern "C" {

double dasumXXY_(const int *n, const double *dx, const int *incx) {
    const int count = *n, inc = *incx;
    double sum = 0.0;
    if (count <= 0 || inc <= 0) return sum;
    ptrdiff_t ix = 0;
    for (int i = 0; i < count; ++i, ix += inc) sum += fabs(dx[ix]);
    return sum;
}

int daxpyXXY_(const int *n, const double *da, const double *dx, const int *incx, double *dy,
              const int *incy) {
    const int count = *n, incx_ = *incx, incy_ = *incy;
    const double a = *da;
    if (count <= 0 || a == 0.0) return 0;
    ptrdiff_t ix = first_position(count, incx_), iy = first_position(count, incy_);
    for (int i = 0; i < count; ++i, ix += incx_, iy += incy_) dy[iy] = dy[iy] + a * dx[ix];
    return 0;
}

double ddotXXY_(const int *n, const double *dx, const int *incx, const double *dy,
                const int *incy) {
    const int count = *n, incx_ = *incx, incy_ = *incy;
    double sum = 0.0;
    if (count <= 0) return sum;
    ptrdiff_t ix = first_position(count, incx_), iy = first_position(count, incy_);
    for (int i = 0; i < count; ++i, ix += incx_, iy += incy_) sum += dx[ix] * dy[iy];
    return sum;
}

int idamaxXXY_(const int *n, const double *dx, const int *incx) {
    const int count = *n, inc = *incx;
    if (count < 1 || inc <= 0) return 0;
    /* Only a strictly larger magnitude moves the index, so the first of equal
     * largest magnitudes is kept (and a NaN never displaces a number). */
    int best = 1;
    double largest = fabs(dx[0]);
    ptrdiff_t ix = inc;
    for (int i = 2; i <= count; ++i, ix += inc) {
        const double magnitude = fabs(dx[ix]);
        if (magnitude > largest) {
            best = i;
            largest = magnitude;
        }
    }
    return best;
}

int dscalXXY_(const int *n, const double *da, double *dx, const int *incx) {
    const int count = *n, inc = *incx;
    const double a = *da;
    if (count <= 0 || inc <= 0) return 0;
    ptrdiff_t ix = 0;
    for (int i = 0; i < count; ++i, ix += inc) dx[ix] = a * dx[ix];
    return 0;
}

int dswapXXY_(const int *n, double *dx, const int *incx, double *dy, const int *incy) {
    const int count = *n, incx_ = *incx, incy_ = *incy;
    if (count <= 0) return 0;
    ptrdiff_t ix = first_position(count, incx_), iy = first_position(count, incy_);
    for (int i = 0; i < count; ++i, ix += incx_, iy += incy_) {
        const double t = dx[ix];
        dx[ix] = dy[iy];
        dy[iy] = t;
    }
    return 0;
}

}  // extern "C"
