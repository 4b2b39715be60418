/* The damped half step of the published rule,
 *   theta <- theta + 1/2 (H + (lambda + 0.1) I)^-1 (U - lambda theta),
 * with theta = (beta, alpha), U and H the score and information of the
 * pass at theta.  Both iterations that take it form its system here; the
 * published one solves it with the LINPACK inverse (luinv), whose bits its
 * results carry, the default one by elimination with partial pivoting. */
#ifndef QUIBRA_HALF_STEP_H
#define QUIBRA_HALF_STEP_H

namespace qb {

/* The extra weight on the diagonal of the information, on top of the
 * ridge, that keeps the step defined; the covariance takes it off again. */
const double kHalfStepLoad = 0.1;

/* The system of the step, in place: U - lambda theta into U (npar) and
 * H + (lambda + 0.1) I into H (npar x npar, column-major).  A parameter held
 * fixed (fixed[k] != 0; fixed NULL holds none) gets 0 in U and a row and a
 * column of the identity in H, so that the step leaves it where it is. */
void damped_system(double *U, double *H, const double *beta, int p, const double *alpha, int q,
                   double lambda, const int *fixed);

/* theta + d / 2 into beta and alpha. */
void take_half_step(double *beta, int p, double *alpha, int q, const double *d);

}  // namespace qb

#endif
