/* DGEDI: determinant and inverse of a matrix from the factors of DGEFA.
 *
 * With P A = L U, det(A) is the product of the diagonal of U with one sign
 * change per actual row exchange, kept as DET(1) * 10^DET(2) so that it
 * neither overflows nor underflows over long products.  The inverse is
 * formed in place as inverse(U) * inverse(L), the column exchanges of the
 * pivoting undone last to first. */
#include <math.h>

#include "linpack.h"
#include "linpack_internal.h"

using namespace qb;

namespace {

const double kTen = 10.0;

/* Brings a finite non-zero det[0] into [1, 10) in magnitude, moving the
 * power of ten into det[1].  A non-finite mantissa (from a non-finite
 * diagonal, or a product that overflowed) is left as it is: no power of ten
 * would bring it into range, and the loops would never end. */
void normalise_determinant(double *det) {
    if (!isfinite(det[0])) return;
    while (fabs(det[0]) < 1.0) {
        det[0] = kTen * det[0];
        det[1] = det[1] - 1.0;
    }
    while (fabs(det[0]) >= kTen) {
        det[0] = det[0] / kTen;
        det[1] = det[1] + 1.0;
    }
}

void determinant(const double *a, int ld, int order, const int *ipvt, double *det) {
    det[0] = 1.0;
    det[1] = 0.0;
    for (int i = 1; i <= order; ++i) {
        if (ipvt[i - 1] != i) det[0] = -det[0];
        det[0] = a[(ptrdiff_t)(i - 1) * ld + (i - 1)] * det[0];
        /* A zero factor ends the product; DET(2) keeps the exponent so far. */
        if (det[0] == 0.0) return;
        normalise_determinant(det);
    }
}

/* U is replaced by its inverse, column by column: column k of inverse(U)
 * needs only columns 1..k, which are final when column k is formed. */
void invert_upper(double *a, int ld, int order) {
    for (int k = 1; k <= order; ++k) {
        double *ck = column(a, ld, k);
        ck[k - 1] = 1.0 / ck[k - 1];
        const double t = -ck[k - 1];
        const int above = k - 1;
        dscalXXY_(&above, &t, ck, &kUnitStride);
        for (int j = k + 1; j <= order; ++j) {
            double *cj = column(a, ld, j);
            const double u = cj[k - 1];
            cj[k - 1] = 0.0;
            daxpyXXY_(&k, &u, ck, &kUnitStride, cj, &kUnitStride);
        }
    }
}

/* inverse(U) times inverse(L), with L's multipliers taken out of the strict
 * lower triangle into work, from the last column backwards; each step ends
 * with the column exchange that undoes pivot k. */
void multiply_by_inverse_lower(double *a, int ld, int order, const int *ipvt, double *work) {
    for (int k = order - 1; k >= 1; --k) {
        double *ck = column(a, ld, k);
        for (int i = k + 1; i <= order; ++i) {
            work[i - 1] = ck[i - 1];
            ck[i - 1] = 0.0;
        }
        for (int j = k + 1; j <= order; ++j) {
            const double t = work[j - 1];
            daxpyXXY_(&order, &t, column(a, ld, j), &kUnitStride, ck, &kUnitStride);
        }
        const int l = ipvt[k - 1];
        if (l != k) dswapXXY_(&order, ck, &kUnitStride, column(a, ld, l), &kUnitStride);
    }
}

}  // namespace

extern "C" {

int dgediXXY_(double *a, const int *lda, const int *n, const int *ipvt, double *det,
              double *work, const int *job) {
    const int order = *n, ld = *lda, code = *job;
    if (code / 10 != 0) determinant(a, ld, order, ipvt, det);
    if (code % 10 != 0) {
        invert_upper(a, ld, order);
        multiply_by_inverse_lower(a, ld, order, ipvt, work);
    }
    return 0;
}

}  // extern "C"
