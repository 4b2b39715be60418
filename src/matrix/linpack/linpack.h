/*
 * The LINPACK routines DGEFA, DGEDI and DGECO and the level-1 BLAS routines
 * that they call, exported under the library's own names with the published
 * calling convention:
 *
 *  - every argument by address; integers are 32-bit, reals IEEE doubles;
 *  - a matrix A of order N is column-major with leading dimension LDA >= N,
 *    element (i, j) (1-based) at position (i - 1) + (j - 1) * LDA;
 *  - a vector X with increment INCX >= 1 has element k (1-based) at
 *    position (k - 1) * INCX; DDOT, DAXPY and DSWAP also take zero and
 *    negative increments, a negative one walking the vector from its far
 *    end;
 *  - pivot indices, INFO and the result of IDAMAX are 1-based;
 *  - subroutines return 0, functions their value.
 *
 * None of these allocates memory or prints.
 */
#ifndef QUIBRA_LINPACK_H
#define QUIBRA_LINPACK_H

#include "../../host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- LINPACK ---- */
/* LU factorisation by Gaussian elimination with partial pivoting.  INFO is 0,
 * or the index of a zero pivot U(k, k). */
QB_EXPORT int dgefaXXY_(double *a, const int *lda, const int *n, int *ipvt, int *info);
/* Determinant (tens digit of JOB non-zero) as DET(1) * 10^DET(2) with
 * 1 <= |DET(1)| < 10 or DET(1) = 0, and/or inverse (units digit non-zero) in
 * place of the factors left by dgefaXXY_.  WORK holds N doubles. */
QB_EXPORT int dgediXXY_(double *a, const int *lda, const int *n, const int *ipvt, double *det,
                        double *work, const int *job);
/* dgefaXXY_ plus an estimate RCOND of the reciprocal 1-norm condition
 * number; Z (N doubles) is left holding an approximate null vector when A is
 * close to singular. */
QB_EXPORT int dgecoXXY_(double *a, const int *lda, const int *n, int *ipvt, double *rcond,
                        double *z);

/* ---- level-1 BLAS ---- */
QB_EXPORT double dasumXXY_(const int *n, const double *dx, const int *incx);
QB_EXPORT int daxpyXXY_(const int *n, const double *da, const double *dx, const int *incx,
                        double *dy, const int *incy);
QB_EXPORT double ddotXXY_(const int *n, const double *dx, const int *incx, const double *dy,
                          const int *incy);
QB_EXPORT int idamaxXXY_(const int *n, const double *dx, const int *incx);
QB_EXPORT int dscalXXY_(const int *n, const double *da, double *dx, const int *incx);
QB_EXPORT int dswapXXY_(const int *n, double *dx, const int *incx, double *dy, const int *incy);

/* The magnitude of A with the sign of B: |A| when B >= 0 (-0.0 included),
 * -|A| otherwise (a NaN B included). */
QB_EXPORT double d_sign(const double *a, const double *b);

#ifdef __cplusplus
}
#endif

#endif
