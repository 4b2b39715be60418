/* The default path's iteration as a policy over a pass provider: the
 * safeguarded Newton iteration (or the damped half steps) on the
 * ridge-penalised log-likelihood, with its handling of the edges of the
 * parameter space (an SD at 0, some SDs at 0, separation, a stall inside)
 * and the logistic start.  Everything it learns of the data comes from the
 * provider: passes at theta and the facts of PassProvider's second half,
 * so that a provider over the clusters of one process, over the two levels
 * of a nested model or over the shards of several workers serves it
 * unchanged.
 *
 *     SafeguardedFit fit;
 *     if (!allocate_safeguarded_fit(provider, settings, &fit)) ...;  // released either way
 *     copy the start into fit.theta; start_from_logistic(fit, with_sd) where asked;
 *     const int status = run_safeguarded_fit(fit, steps);
 *     ... fit.theta, fit.H, safeguarded_covariance(fit, ...) ...
 *     release_safeguarded_fit(&fit);
 *
 * The record's destructor is trivial, so a library error may jump over a
 * frame that holds one; its storage is released by release_safeguarded_fit
 * (which the caller's recovery wrapper calls on every path). */
#ifndef QUIBRA_SAFEGUARDED_NEWTON_H
#define QUIBRA_SAFEGUARDED_NEWTON_H

#include "pass_provider.h"
#include "quibra_fit.h"

namespace qb {

struct SafeguardedSettings {
    int model = 2;              /* 1 marginalized, 2 conditional (the restarts' attenuation) */
    double lambda = 0.0, tol = 1e-6;
    int maxiter = 200;
    const int *fixed = nullptr; /* npar flags: parameters held at their start, or NULL */
    /* The cluster rule: adaptive with few points takes the differenced
     * information throughout, and the stall tests are those of an
     * adaptive rule. */
    bool adaptive = true;
    int points = 20;
};

struct SafeguardedFit;

/* Told of every iteration (the trace): the record at the iterate, the
 * information the step used, how far along it the iteration went. */
class SafeguardedListener {
public:
    virtual void iteration(const SafeguardedFit &fit, const char *information, double step_length,
                           int halvings) = 0;

protected:
    ~SafeguardedListener() = default; /* trivial: a library error may jump over one */
};

/* The npar-sized scratch of the iteration: theta before a step, the step,
 * the system and its factor, the score kept while the information is
 * differenced, and the differenced information. */
struct NewtonWork {
    double *theta0, *step, *score0; /* npar each */
    double *A, *F, *G;              /* npar x npar each */
};

/* The npar-sized scratch of the edge handling and the start.  Functions
 * that call one another take different parts: the held fit (kept, beta,
 * grad, info, factor) runs inside the held boundary test (trial); the
 * logistic fit (beta, grad, trial, info, factor) inside the stall escape
 * (kept); the reduced covariance uses info, factor and reduced_factor with
 * kept, beta and grad as columns. */
struct EdgeWork {
    double *kept, *beta, *grad, *trial;     /* npar each */
    double *info, *factor, *reduced_factor; /* npar x npar each */
};

/* The q-sized scratch of the tests on the row space of the SD design: the
 * row space's Gram matrix, its eigenvectors and values; the basis, normal
 * equations, their factor, right-hand side and row coordinates of the
 * constant combination; a combination of Z's columns that moves every SD
 * together; the null space and the vanished rows' sum of a partial
 * boundary; a column of its free SD directions. */
struct SdSpaceWork {
    double *gram, *vectors, *values;
    double *basis, *normal, *factor, *rhs, *coords;
    double *combination;
    double *null, *sum;
    double *column;
};

/* A fit that holds the SDs of some rows at 0 (a partial boundary): alpha =
 * basis gamma + t drift, where the basis (q x free, column-major,
 * orthonormal) spans the row space of the Z rows whose SD stays, drift is a
 * direction along which only the vanishing rows' log SD moves (downwards),
 * and t puts them below -800, where exp() is 0 in double: the pass needs
 * no notion of the held rows. */
struct VanishedSds {
    bool on;
    bool refused;  /* holding them ended lower than the iterate: not tried again */
    int restarts;  /* restarts from interior SDs of the held rows */
    int free;
    double *basis; /* q x q */
    double *drift; /* q */
};

struct SafeguardedFit {
    PassProvider *provider;
    SafeguardedListener *listener; /* or NULL */
    SafeguardedSettings settings;
    int p, q, npar;

    /* The iterate, and the sums of the last pass at it (U, H and B zero
     * after a value-only pass; H the differenced information where the
     * iteration took it). */
    double *theta;                 /* npar: beta, then alpha */
    double logL;
    double *U, *H, *B;             /* npar, npar^2, npar^2 */
    long long deconvolution_failures, mode_failures;
    bool stopped;                  /* a pass was stopped or the hook said stop */
    /* The early steps of a provider that prefers score steps: the passes
     * form the outer product of the cluster scores into H (and B), and the
     * iteration neither converges nor tests the edges until it has left
     * them for the observed information. */
    bool scoring;
    bool failed;                   /* a pass could not be formed */

    int iter;
    double dmax;
    /* The convergence measure of the last step: its largest component in
     * standard errors (dmax where the information is not positive
     * definite). */
    double step_se;

    /* The edges of the parameter space. */
    int *diverging;                /* npar: the parameters that run off to infinity */
    bool alpha_infinite;           /* a boundary fit whose alpha is -infinity (one-SD model) */
    bool boundary_partial;         /* a boundary fit where only some SDs vanish (q > 1) */
    int restarts;                  /* restarts from the interior after a false boundary */
    VanishedSds vanished;
    /* A full boundary whose alpha is -infinity along the combination c
     * (Z c = 1): alpha_t is reported -inf or +inf where c_t is not 0. */
    double *constant_combination;  /* q */
    /* The SD design's rows, run by run (design.runs 0 when the provider
     * has none: the edge tests that need it are then not made), and the
     * runs held at 0 by a partial boundary. */
    SdDesign design;
    bool has_design;
    unsigned char *held_runs;      /* design.runs + 1 */

    NewtonWork newton;
    EdgeWork edge;
    SdSpaceWork sd_space;
    void *block;                   /* the one allocation of the arrays above */
};

/* The record and its scratch for provider's p and q; false (after a
 * message on standard error, "caller: ...") when the storage cannot be
 * had.  theta starts at 0. */
[[nodiscard]] bool allocate_safeguarded_fit(PassProvider &provider, const SafeguardedSettings &settings,
                                            SafeguardedListener *listener, SafeguardedFit *fit,
                                            const char *caller);
void release_safeguarded_fit(SafeguardedFit *fit);

/* The iteration from fit.theta (steps: QB_STEPS_NEWTON or QB_STEPS_HALF):
 * a status of quibra_fit.  Unless interrupted, the last pass is that of
 * the returned fit.theta. */
int run_safeguarded_fit(SafeguardedFit &fit, int steps);

/* The start (logistic.cpp): beta from the ordinary logistic regression,
 * unless that regression fails; with_sd also alpha moved along Z a = 1 so
 * that the mean log SD is that of the moment estimate, where the data
 * measure one. */
void start_from_logistic(SafeguardedFit &fit, bool with_sd);

/* The inverse of H + lambda I at the last pass, column-major into out
 * (if not NULL), NaN unless positive definite; returns whether it was. */
bool safeguarded_covariance(SafeguardedFit &fit, double *out);

/* The results of a fit that was interrupted (or ended at a library error
 * inside the iteration): the parameters of its last completed iteration,
 * its iteration count, step measure and failures, and no inference (logL
 * and the covariance NaN). */
void write_interrupted(const SafeguardedFit &fit, qb_result *r);
/* The estimates of a fit that ended with a status: beta, alpha and the
 * covariance (with its positive-definite flag), in the boundary's own
 * terms when the fit ended at one. */
void write_estimates(SafeguardedFit &fit, int status, qb_result *r);
/* Whether the fit ended at a boundary whose estimates are reported in the
 * boundary's own terms (boundary_covariance, boundary_alpha). */
bool at_boundary(const SafeguardedFit &fit, int status);
/* The covariance of a boundary fit into out: that of the model with the
 * vanished SDs at 0 over its free directions. */
void boundary_covariance(SafeguardedFit &fit, double *out);
/* alpha as a boundary fit reports it (q values): -inf / +inf along the
 * directions that run off, the finite coefficients elsewhere. */
void boundary_alpha(const SafeguardedFit &fit, double *out);

/* ---- Inside the policy (safeguarded_newton.cpp, boundary_fit.cpp,
 * separation.cpp, logistic.cpp). ---- */

/* A pass at fit.theta into the record: value_only forms logL alone. */
void policy_pass(SafeguardedFit &fit, bool value_only);
/* Whether the fit is to stop: the hook said so, or a pass failed. */
bool policy_cancelled(SafeguardedFit &fit);
/* The SD at 0 (or, stalled, close to it): a status, kRestarted (the pass
 * then that of the new point), or -1 to go on. */
int sd_boundary(SafeguardedFit &fit, const double *step, bool stalled);
const int kRestarted = -2;
/* Fitted probabilities of 0 or 1 with a large step: QB_SEPARATION or -1. */
int separation(SafeguardedFit &fit, const double *step);
/* A stall inside: a restart from the logistic fit with an interior SD
 * when that is higher (kRestarted), else the record as it was and -1. */
int escape_stall(SafeguardedFit &fit);
/* The ordinary logistic regression from beta = 0 into beta by Newton steps
 * with step-halving; false when it does not converge or the provider has
 * no such sums.  grad, trial, info and factor are its scratch. */
bool logistic_fit(PassProvider &provider, int p, double *beta, double *grad, double *trial,
                  double *info, double *factor);

}  // namespace qb

#endif
