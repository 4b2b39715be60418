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
 * beginning "quibra: ", that names the argument at fault), a library error
 * or a failed allocation of the fit's working storage ended it, or the
 * cancellation hook (quibra_set_cancel_hook in quibra_fit.h) stopped it
 * during its first pass; the other vectors are
 * then left as they were and the trace file is not written.  Refused are: a
 * model other than 1 or 2, negative sizes, no parameters, nobs = 0, an
 * nquad without a stored rule, lambda negative or not finite, counts that
 * are not binomial (y and n whole numbers with 0 <= y <= n; n = 0 is
 * allowed), identifiers whose runs do not number nclust, and a NULL vector
 * among those the sizes call for (beta_aux is never read).  A NULL maxiter
 * is reported and nothing else is done.  The hook is asked between
 * iterations and from within the cluster passes; a fit that it stops later
 * ends as at its iteration limit, with the beta and alpha of its last
 * complete iteration and an eta that is not to be used.  The trace goes
 * where quibra_set_trace says. */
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

/* The trace file of later calls of quibra: path names the file (created
 * anew by each fit, relative paths from the working directory of the fit),
 * NULL writes no trace at all.  Before the first call the trace is
 * "VUX2.out" in the working directory; quibra_set_trace("VUX2.out") puts
 * that back.  The string is copied.  The setting is process-wide, like
 * quibra_set_threads, and is read once at the start of each fit, so that a
 * change during a fit applies to the next one.  Returns 0, or -1 (the
 * setting unchanged) when the copy cannot be allocated. */
QB_EXPORT int quibra_set_trace(const char *path);

/* The failed deconvolutions of model 1 (observations whose conditional
 * intercept could not be solved, each of which the trace records as an
 * "ERROR:  deconvolve_GH() " record) in the last call of quibra made on the
 * calling thread: into *last_pass those of its last cluster pass, from
 * which the returned eta, logL and covariance come, and into *whole_fit
 * those of all its passes; either pointer may be NULL.  Both are 0 after a
 * call that returned maxiter 0, and for model 2.  The counts are kept per
 * thread, so fits on two threads each read their own; they do not depend
 * on the trace setting. */
QB_EXPORT void quibra_last_failures(int *last_pass, long long *whole_fit);

#ifdef __cplusplus
}
#endif

#endif
