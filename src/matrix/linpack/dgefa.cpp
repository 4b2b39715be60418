/* DGEFA: LU factorisation of a general matrix by Gaussian elimination with
 * partial pivoting.
 *
 * Step k picks as pivot the entry of largest magnitude in column k on or
 * below the diagonal, swaps it onto the diagonal, stores the negated
 * multipliers -A(i,k)/A(k,k) below the diagonal, and updates the trailing
 * columns one at a time (swap of the two rows' entries, then a DAXPY with
 * the multiplier column).  On return the upper triangle holds U, the strict
 * lower triangle the multipliers of L, and IPVT(k) the row exchanged with
 * row k at step k. */
#include "linpack.h"
#include "linpack_internal.h"

using namespace qb;

extern "C" {

int dgefaXXY_(double *a, const int *lda, const int *n, int *ipvt, int *info) {
    const int order = *n, ld = *lda;
    *info = 0;
    /* An empty matrix has no pivots to record: returning here keeps the
     * closing IPVT(N) and A(N,N) below from addressing position -1. */
    if (order <= 0) return 0;
    for (int k = 1; k <= order - 1; ++k) {
        double *ck = column(a, ld, k);
        const int remaining = order - k + 1;
        const int l = idamaxXXY_(&remaining, &ck[k - 1], &kUnitStride) + k - 1;
        ipvt[k - 1] = l;
        if (ck[l - 1] == 0.0) {
            /* The column is already zero on and below the diagonal: nothing
             * to eliminate, and U(k,k) = 0 marks the factor singular. */
            *info = k;
            continue;
        }
        if (l != k) {
            const double t = ck[l - 1];
            ck[l - 1] = ck[k - 1];
            ck[k - 1] = t;
        }
        const int below = order - k;
        const double scale = -1.0 / ck[k - 1];
        dscalXXY_(&below, &scale, &ck[k], &kUnitStride);
        for (int j = k + 1; j <= order; ++j) {
            double *cj = column(a, ld, j);
            const double t = cj[l - 1];
            if (l != k) {
                cj[l - 1] = cj[k - 1];
                cj[k - 1] = t;
            }
            daxpyXXY_(&below, &t, &ck[k], &kUnitStride, &cj[k], &kUnitStride);
        }
    }
    ipvt[order - 1] = order;
    if (column(a, ld, order)[order - 1] == 0.0) *info = order;
    return 0;
}

}  // extern "C"
