/* The fitting entry point of the library. */
#ifndef QUIBRA_ESTIMATOR_H
#define QUIBRA_ESTIMATOR_H

#include "../matrix/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One maximum-likelihood fit of the random-intercept logistic model for
 * clustered binomial data.  Every argument is passed by address, in the
 * layout that R's .C interface uses: doubles and 32-bit ints, matrices
 * column-major.  dims = (p, q, nquad, nobs, nclust).  model 1 is the
 * marginalized parameterisation, model 2 the conditional one.  Results are
 * written back into beta, alpha, eta, tol and maxiter, and after convergence
 * into logL and covariance.  A returned maxiter of 0 means that no fit was
 * made: the argument block was rejected (one line on standard error,
 * beginning "quibra: ", that names the argument at fault) or a library
 * error ended the fit; the other vectors are then left as they were and the
 * trace file is not written.  Refused are: a model other than 1 or 2,
 * negative sizes, no parameters, nobs = 0, an nquad without a stored rule,
 * lambda negative or not finite, counts that are not binomial (y and n
 * whole numbers with 0 <= y <= n; n = 0 is allowed), identifiers whose runs
 * do not number nclust, and a NULL vector among those the sizes call for
 * (beta_aux is never read).  A NULL maxiter is reported and nothing else is
 * done. */
QB_EXPORT void quibra(double *cluster_id, double *y, double *n, double *X, double *beta,
                      double *Z, double *alpha, int *model, double *eta, int *dims,
                      double *lambda, double *logL, int *maxiter, double *tol,
                      double *covariance, double *beta_aux);

/* The number of threads that later calls of quibra run their cluster
 * passes on: 1 (the default) runs them on the caller's thread, 0 uses every
 * core the process may run on (its affinity mask), a negative value counts
 * as 1.  The results and the trace are the same, bit for bit, for every
 * number of threads.  Returns the previous setting.  The setting is
 * process-wide; set it before a fit, not during one. */
QB_EXPORT int quibra_set_threads(int n);

#ifdef __cplusplus
}
#endif

#endif
