/* The modern fitting entry point: adaptive Gauss-Hermite quadrature of each
 * cluster's likelihood and a safeguarded Newton iteration, with every result
 * evaluated at the returned estimates and a status that says how the fit
 * ended.  Usable from C without R:
 *
 *     qb_data d = {0};          // model, sizes and the data vectors
 *     qb_options o;  qb_default_options(&o);
 *     qb_result r = {0};        // beta, alpha: starting values in, estimates out
 *     int status = quibra_fit(&d, &o, &r);
 *
 * The model: observation j of cluster i has y_ij successes in n_ij trials,
 * with success probability antilogit(eta_ij + sigma_ij b_i) given the
 * cluster's standard normal effect b_i, and sigma_ij = exp(Z_ij alpha).
 * Model 2 (conditional): eta_ij = X_ij beta + offset_ij.  Model 1
 * (marginalized): X_ij beta + offset_ij is the marginal logit, the logit of
 * the success probability averaged over b_i, and eta_ij is the conditional
 * intercept that reproduces it.  The log-likelihood carries no binomial
 * coefficients. */
#ifndef QUIBRA_FIT_H
#define QUIBRA_FIT_H

#include "../matrix/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How the integral over the random intercept is evaluated. */
enum qb_rule {
    QB_RULE_ADAPTIVE = 0, /* centred and scaled on each cluster's integrand */
    QB_RULE_FIXED = 1     /* the stored rule centred at 0 (3, 5, 10, 20, 50 points) */
};

/* How the parameters move from one iteration to the next. */
enum qb_steps {
    /* Full Newton steps with the observed information while it is positive
     * definite (the outer product of the cluster scores otherwise), halved
     * until the penalised log-likelihood does not fall. */
    QB_STEPS_NEWTON = 0,
    /* Half steps with the outer product for 15 iterations, the observed
     * information after, and 0.1 added to the diagonal. */
    QB_STEPS_HALF = 1
};

/* Where the iteration starts. */
enum qb_start {
    QB_START_GIVEN = 0,   /* beta and alpha as the result record holds them */
    /* beta from the ordinary logistic regression of the data (clusters
     * ignored, the offset kept) by the iteration of R's glm.fit (at most
     * 25 steps, so that with separation beta is large but finite),
     * computed by the library on the fit's threads; alpha as given.  Where
     * the weighted design is singular beta stays as given. */
    QB_START_LOGISTIC = 1,
    /* beta as with QB_START_LOGISTIC; alpha moved from the given values,
     * every row's log SD by the same amount, to a moment estimate of the
     * SD where the data measure one: the between-cluster variance of the
     * empirical logits log((y + 1/2) / (n - y + 1/2)) about the logistic
     * fit, less their sampling variance, where it exceeds that sampling
     * variance and 9 in 10 observations hold at least 5 successes and 5
     * failures (otherwise, e.g. with binary data, alpha stays as given).  The SD is kept within 1e-4 and 10; where the
     * constant is not in Z's column space alpha stays as given. */
    QB_START_LOGISTIC_SD = 2
};

/* How a fit ended. */
enum qb_status {
    QB_CONVERGED = 0,         /* step below tol (see qb_options.tol), finite log-likelihood, positive-definite
                                 information, no failed deconvolution or mode search */
    QB_ITERATION_LIMIT = 1,   /* maxiter steps without convergence */
    QB_REJECTED = 2,          /* the arguments were refused; nothing was fitted */
    QB_LIBRARY_ERROR = 3,     /* the fit ended at a library error or for want of
                                 memory */
    QB_FAILURES = 4,          /* the step is small, but the last pass had failed
                                 deconvolutions or mode searches, or a non-finite
                                 log-likelihood */
    QB_NOT_POSITIVE_DEFINITE = 5, /* the step is small, but the observed information is
                                     not positive definite there */
    QB_NO_ASCENT = 6,         /* no step along the Newton direction, down to 2^-30 of
                                 it, increased the log-likelihood */
    /* Some or all random-intercept SDs are estimated at 0.
     *
     * Every sigma_ij vanishes: the likelihood is highest there, and the fit
     * is that of the model without random intercepts, the ordinary
     * logistic regression (both models coincide there).  beta, its
     * covariance block, logL, eta and fitted are that fit's; alpha is
     * -infinity where Z's column is a positive constant (one-SD model),
     * and where a combination c of Z's columns is 1 on every row, alpha_t
     * is -infinity for c_t > 0, +infinity for c_t < 0 and 0 for c_t = 0;
     * otherwise the SD-model coefficients where the iteration stopped.
     * alpha's rows and columns of the covariance are NaN.
     *
     * Only some vanish (a partial boundary, q > 1): the rows whose sigma_ij
     * runs to 0 are held at sigma_ij = 0 exactly, and the fit is the
     * maximum over beta and the SD directions that stay (the row space of
     * the other rows of Z), unless an interior SD of the vanished rows is
     * higher, which restarts the fit inside.  The coefficients of alpha
     * along which the vanished rows' log SD runs to -infinity are -infinity
     * or +infinity and flagged in `diverging`; the others are finite.  The
     * per-row SDs are in `sd`.  logL, eta, fitted, the cluster scores and
     * the covariance are those of the model with the vanished SDs at 0:
     * the covariance is P (P^T H P)^-1 P^T with P the free directions (beta
     * and the SD directions that stay), NaN in the rows of an alpha
     * coefficient that no free direction moves.  Where the vanished rows
     * cannot be held (no direction moves them alone) alpha is where the
     * iteration stopped and only beta's block of the covariance is given. */
    QB_BOUNDARY = 7,
    /* Some coefficients run off to infinity (separation): fitted
     * probabilities of 0 or 1, to working precision, for whole clusters or
     * covariate patterns, with growing steps and a vanishing score.  The
     * estimates are where the iteration stopped; the entries of `diverging`
     * name the coefficients that run off. */
    QB_SEPARATION = 8,
    /* The cancellation hook asked the fit to stop (see
     * quibra_set_cancel_hook).  beta and alpha are those of the last
     * completed iteration; logL and the covariance are NaN, and the other
     * per-observation results are not to be used. */
    QB_INTERRUPTED = 9
};

/* The data.  X and Z are column-major, nobs rows each.  The observations
 * of a cluster stand together, and cluster_id has nclust runs of equal
 * whole-number identifiers.  offset may be NULL (all zero). */
typedef struct qb_data {
    int model; /* 1 marginalized, 2 conditional */
    int p, q, nobs, nclust;
    const double *cluster_id, *y, *n, *X, *Z;
    const double *offset;
    /* ---- Typed views of the data; zero (NULL) reads the vectors above ---- */
    /* nobs int32 identifiers, or NULL: read in place of cluster_id, which
     * may then be NULL; a cluster ends wherever the next value differs. */
    const int *cluster_id_int;
    /* nobs int32 successes and trials, or NULL: read in place of y and n,
     * which may then be NULL. */
    const int *y_int, *n_int;
    /* Three-level data (optional; unit_id NULL fits the one-level model).
     * unit_id (nobs) identifies the units (level 2) within the clusters
     * (level 3): the observations of a unit stand together within their
     * cluster, the runs of equal unit_id within the clusters number nunits,
     * and an identifier may come back in another cluster as another unit.
     * Z (q columns) is then the design of the cluster level's log SD and
     * Z2 (nobs x q2, column-major) that of the unit level's:
     *   logit P(y = 1 | b_i, c_ij) = eta + exp(Z alpha3) b_i + exp(Z2 alpha2) c_ij,
     * and model 1 deconvolves the marginal mean with the SD of the sum,
     * (exp(Z alpha3)^2 + exp(Z2 alpha2)^2)^(1/2).  alpha (q + q2) holds
     * alpha3 (the q coefficients of the cluster level) followed by alpha2
     * (the q2 of the unit level), and so does every score, covariance and
     * `diverging` after beta.  Only the adaptive rule fits them (the same
     * points at both levels), by Newton steps or the half-step rule, from
     * the start that `start` says.  The SD design of the edges (see
     * QB_BOUNDARY) is the block design of both levels, a row (Z, 0) and a
     * row (0, Z2) per observation: a level whose SD runs to 0 everywhere is
     * held at 0, its alpha coefficients -infinity and flagged in
     * `diverging`, and the fit is that of the model without that level;
     * `sd` or `sd2` is 0 on the rows held.  With maxiter 0 and no
     * covariance asked for, only the log-likelihood and the cluster scores
     * at the start are formed (the information, by differences of the
     * score, is not). */
    const double *unit_id;
    int nunits;
    int q2;
    const double *Z2;
} qb_data;

typedef struct qb_options {
    int rule;   /* enum qb_rule */
    /* 1..100 adaptive; 3, 5, 10, 20, 50 fixed.  The accuracy of an
     * adaptive rule is checked by a second call at the estimates with a
     * larger rule (2 points + 1) and maxiter 0: the change of logL, and the
     * Newton step covariance x (sum of cluster_scores - lambda theta),
     * each component divided by the square root of its variance, tell
     * whether the rule has settled (the R front end refits with more points
     * while logL changes by more than 0.01 or a step exceeds 0.01). */
    int points;
    int steps;  /* enum qb_steps */
    int maxiter; /* 0: evaluate at the starting values only */
    /* Newton steps: the fit has converged when the largest component of
     * the Newton step at the current point is below tol, each component
     * divided by its standard error (the square root of the diagonal of
     * (H + lambda I)^-1, H the observed information) where that exceeds 1:
     * a parameter with a large standard error (the intercept at a large
     * SD, the coefficient of a covariate on a small scale) converges on
     * the scale of that error, which the rounding of its step follows.
     * Where H + lambda I is not positive definite the raw components are
     * compared (and the fit cannot end converged).  Half steps: the
     * largest absolute component of the step. */
    double tol;
    double lambda; /* ridge: the log-likelihood is penalised by lambda/2 |theta|^2 */
    /* Points of the fixed rule that deconvolves each marginal mean (model 1);
     * 0 chooses max(points, 20).  With the fixed rule it is always `points`. */
    int deconvolution_points;
    const char *trace_path; /* a file to write the trace of the iterations to, or NULL */
    /* npar flags or NULL: a parameter whose flag is not 0 stays at its
     * starting value (for profiles); its rows of the covariance are NaN. */
    const int *fixed;
    /* Threads of the cluster passes: 1 runs them on the caller's thread, 0
     * uses every core the process may run on (its affinity mask).  The
     * results are the same, bit for bit, for every number of threads. */
    int threads;
    int start; /* enum qb_start; QB_START_GIVEN by default */
} qb_options;

/* The caller provides every array; the optional ones may be NULL.  beta and
 * alpha carry the starting values in and the estimates out; eta (model 1)
 * may carry starting conditional intercepts in (or NULL: the marginal
 * logits are used). The fit keeps its
 * per-row and per-cluster records in the caller's eta, fitted,
 * cluster_scores, ranef_mean and ranef_sd, so that it holds no copy of
 * them: they carry intermediate values while it runs, and after a fit that
 * ended at a library error or was interrupted they are not to be used.
 * What is NULL is not kept (eta of model 1 aside) and costs no memory. */
typedef struct qb_result {
    double *beta;       /* p, in/out */
    double *alpha;      /* q, in/out */
    double *eta;        /* nobs, in/out or NULL: model 1 the conditional intercepts,
                           model 2 the marginal logits */
    double *fitted;     /* nobs or NULL: the marginal success probabilities */
    double *covariance; /* npar x npar or NULL, column-major: the inverse of the
                           observed information plus lambda on the diagonal; NaN
                           where it is not positive definite */
    double *cluster_scores; /* nclust x npar or NULL, column-major: each cluster's
                               score of log L_i (without the ridge) */
    double *ranef_mean; /* nclust or NULL: posterior mean of b_i */
    double *ranef_sd;   /* nclust or NULL: posterior SD of b_i */

    /* Written by every fit that was not rejected. */
    double logL;      /* at the returned estimates */
    double last_step; /* the convergence measure (see tol) of the last step computed */
    int status;       /* enum qb_status, also the return value */
    int iterations;   /* steps taken */
    int deconvolution_failures; /* in the last pass */
    int mode_failures;          /* in the last pass (adaptive rule) */
    int information_positive_definite; /* of the observed information, at the estimates */
    int *diverging; /* npar or NULL: 1 for each parameter that runs off to infinity
                       (status QB_SEPARATION or QB_BOUNDARY), else 0 */
    double *start_beta; /* p or NULL: the beta the iteration started from */
    double *sd;         /* nobs or NULL: sigma_ij at the returned estimates, 0 where
                           it vanished (status QB_BOUNDARY); with three-level
                           data the cluster level's SD */
    /* Three-level data only (each NULL or nunits, resp. nobs): the
     * posterior mean and SD of each unit's c_ij given its cluster's data,
     * and the unit level's SD of each observation. */
    double *unit_ranef_mean, *unit_ranef_sd;
    double *sd2;
    /* npar or NULL: the sum over clusters of the scores of log L_i (without
     * the ridge) at the returned estimates, as the last pass summed them;
     * asked for instead of cluster_scores, it needs no per-cluster storage.
     * Zero where the last pass formed no information. */
    double *score_sum;
} qb_result;

/* The cancellation hook: a function of the host that returns non-zero when
 * the fit in progress is to stop (an interrupt from the user, a time limit).
 * Both entry points call it on the thread that called them, never on
 * another: between iterations, between the trial points of a line search,
 * and within every cluster pass between blocks of clusters, once at least
 * 10 ms have passed since it was last asked (a single cluster's pass is not
 * cut).  It must not throw or jump out of the library.  Once it has
 * returned non-zero the fit stops at once and does not ask it again.
 * quibra_fit then returns QB_INTERRUPTED; the published quibra ends as at
 * its iteration limit (logL and covariance unwritten, maxiter the
 * iterations done), or as a fit not made (maxiter 0, nothing written) when
 * it was stopped within its first pass.  Everything the fit allocated is
 * released either way.  The hook is process-wide; NULL removes it.  It is
 * not called when none is set. */
typedef int (*qb_cancel_hook)(void *data);
QB_EXPORT void quibra_set_cancel_hook(qb_cancel_hook hook, void *data);

/* Fills o with the defaults: adaptive rule, 20 points, Newton steps,
 * maxiter 200, tol 1e-6, lambda 0, no trace, one thread. */
QB_EXPORT void qb_default_options(qb_options *o);

/* One fit; returns r->status.  A refused argument block prints one line
 * beginning "quibra_fit: " on standard error, naming the argument (and the
 * element) at fault, and returns QB_REJECTED: among others nobs = 0, counts
 * that are not binomial (y and n whole numbers with 0 <= y <= n; n = 0 is
 * allowed), a NULL data vector, and starting values that are not finite. */
QB_EXPORT int quibra_fit(const qb_data *d, const qb_options *o, qb_result *r);

#ifdef __cplusplus
}
#endif

#endif
