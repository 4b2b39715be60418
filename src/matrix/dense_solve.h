/* Dense solves on plain row-major arrays for the estimator's small systems
 * (the Newton steps, the covariance, the logistic fit): a Cholesky factor
 * with its solve, and Gaussian elimination for a matrix that need not be
 * symmetric.  Internal to the library, nothing exported; the toolkit's
 * exported inverses (luinv, Cchol) work on matrix_rec values instead. */
#ifndef QUIBRA_MATRIX_DENSE_SOLVE_H
#define QUIBRA_MATRIX_DENSE_SOLVE_H

namespace qb {

/* The Cholesky factor F (lower, row-major, n x n) of the symmetric part of
 * A; false unless A is positive definite, finite and not singular to
 * working precision (the factor's diagonal spanning more than 1e10). */
bool cholesky(const double *A, double *F, int n);

/* x = (F F^T)^-1 x in place, for a factor F of cholesky. */
void cholesky_solve(const double *F, double *x, int n);

/* x = A^-1 x in place by Gaussian elimination with partial pivoting,
 * destroying A (n x n, row-major). */
void general_solve(double *A, double *x, int n);

}  // namespace qb

#endif
