/* The working state of one fit: everything a call of quibra allocates,
 * held in one record so that a library error can release all of it. */
#ifndef QUIBRA_FIT_STATE_H
#define QUIBRA_FIT_STATE_H

#include <stdio.h>

#include "../matrix/matrix.h"
#include "../quadrature/rules.h"

namespace qb {

enum { MODEL_MARGINAL = 1, MODEL_CONDITIONAL = 2 };

/* The last iteration that uses the outer product of the cluster scores as
 * the information; later iterations use the observed information. */
const int kLastOuterProductIter = 14;

struct FitState {
    /* The argument block's scalars. */
    int model, p, q, nquad, nobs, nclust, npar;
    double lambda, tol_in;
    int maxiter_in;

    /* Working parameters, MAT_KEEP, updated in place by every step. */
    matrix_rec *beta, *alpha;

    /* Per-cluster lists in partition order. */
    matrix_rec **y_i, **n_i, **X_i, **Z_i, **eta_i, **fit_i;
    int max_m; /* size of the largest cluster */

    /* The Gauss-Hermite rule. */
    double *gh_z, *gh_w;

    /* Score and information summed over the clusters, MAT_KEEP. */
    matrix_rec *U, *H;
    double logL;
    int iter;
    int converged;
    double dmax;

    /* Toolkit results that live across a later toolkit call, which can
     * raise the library error: kept here so that the recovery point can
     * release them.  The inverse of H while the step is formed from it; the
     * two transposes of a trace record while they are dumped; the returned
     * covariance while the results are written. */
    matrix_rec *step_inverse;
    matrix_rec *dump_pair[2];
    matrix_rec *covariance;
    /* A whole-data matrix while it is being partitioned. */
    matrix_rec *whole, *ids;

    /* Scratch of the cluster pass, sized once per fit. */
    double *sigma;   /* max_m: exp(Z_ij alpha) */
    double *sigma_z; /* max_m * q: sigma_ij * Z_ij[t] */
    double *prob;    /* max_m * nquad: p_ijk, node by node */
    InterceptDerivatives *deriv; /* max_m: deconvolution derivatives (model 1) */
    double *node_ll; /* nquad: log f_ik */
    double *xp;      /* npar: first derivatives of x_ijk */
    double *V, *W, *d, *u; /* npar, npar^2, npar, npar */

    /* The trace file: false once it could not be opened. */
    bool trace_on;

    /* ---- The modern path (quibra_fit); all zero for the published one. ---- */
    bool modern;
    bool adaptive;          /* the cluster likelihood by the adaptive rule */
    matrix_rec **off_i;     /* per-cluster offsets, or NULL */
    double *dec_z, *dec_w;  /* the rule of the deconvolution (model 1) */
    int dec_n;
    double *node_z, *node_w, *node_lw; /* nquad: the nodes of the current cluster */
    double *node_f;         /* nquad: f_k of the current cluster, as used */
    double *mode_b, *mode_s;     /* nclust: centre and scale of each cluster's rule */
    bool *mode_known;            /* nclust: a mode from an earlier pass to start from */
    double *B;              /* npar^2: sum of the outer products of the cluster scores */
    double *scores;         /* nclust * npar: each cluster's score, row by cluster */
    double *post_mean, *post_sd; /* nclust: posterior mean and SD of b_i */
    int deconvolution_failures, mode_failures; /* in the current pass */
    const char *trace_path; /* the modern path's trace file, or NULL for none */
    const int *fixed;       /* npar flags: parameters held at their start, or NULL */
    bool observed_always;   /* form the observed information in every pass */
    bool value_only;        /* a pass that forms logL alone, for the line search */
    double *node_slope;     /* nquad: h'(b_k) of the current cluster (adaptive rule) */
    double *motion;         /* 2 npar: d mode / d theta, then d log scale / d theta */
    double *work;           /* 3 npar + 3 npar^2: scratch of the modern iteration */
    /* Limits of the parameter space (modern path), owned by quibra_fit. */
    double *limit_work;     /* 4 npar + 3 npar^2: scratch of the boundary and separation tests */
    int *diverging;         /* npar: the parameters that run off to infinity */
    bool alpha_infinite;    /* a boundary fit whose alpha is -infinity (one-SD model) */
    bool boundary_partial;  /* a boundary fit where only some SDs vanish (q > 1) */
    int restarts;           /* restarts from the interior after a false boundary */
};

/* The Cholesky factor F (lower, row-major) of the symmetric part of A;
 * false unless A is positive definite, finite and not singular to working
 * precision.  x = (F F^T)^-1 x in place. */
bool cholesky(const double *A, double *F, int n);
void cholesky_solve(const double *F, double *x, int n);

/* The marginal mean of one observation with conditional logit eta and SD
 * sigma, by the deconvolution rule, as its logit and its probability. */
void marginal_mean(const FitState *st, double eta, double sigma, double *logit, double *prob);

/* The limits of the parameter space on the modern path (limits.cpp).
 * Each works at the current pass and returns a status of quibra_fit, or -1
 * to go on iterating.  at_sd_boundary: the random-intercept SDs have gone
 * to 0 (or the fit stalled close to it); the boundary fit, or a restart
 * from the interior (the pass is then that of the new point, and -1 is
 * returned).  separated: fitted probabilities of 0 or 1 with a large step. */
int sd_boundary(FitState *st, const double *step, bool stalled);
const int kRestarted = -2; /* sd_boundary: restarted from the interior */
int separation(FitState *st, const double *step);
/* A fit that stalled inside (not positive definite, no ascent, failures):
 * restarts from the logistic fit with an interior SD when that is higher
 * (kRestarted), else leaves the state as it was and returns -1. */
int escape_stall(FitState *st);
/* The covariance of a boundary fit into out (column-major, NaN for alpha). */
void boundary_covariance(FitState *st, double *out);

/* Whether the host's cancellation hook (quibra_set_cancel_hook) asks the
 * fit to stop; false when no hook is set. */
bool fit_cancelled();

/* The inverse of the observed information plus lambda I at the last pass,
 * column-major into out (if not NULL), NaN unless positive definite;
 * returns whether it was. */
bool modern_covariance(FitState *st, double *out);

/* One pass over every cluster at the current parameters: U, H, logL (and,
 * on the modern path, B and the failure counts) from zero. */
void run_all_clusters(FitState *st);

/* The modern iteration (quibra_fit): fills the status fields through the
 * returned code. */
int run_modern_newton(FitState *st, int steps);

/* The modern path's trace: a header and one record per iteration. */
void trace_modern_header(FitState *st, int steps);
void trace_modern_iteration(FitState *st, const char *information, double step_length,
                            int halvings);
void trace_modern_end(FitState *st, int status);

/* Cluster pass i: adds the cluster's score, information and log-likelihood
 * into U, H and logL. */
void run_cluster_pass(FitState *st, int i);

/* The Newton iteration from the current parameters to convergence or the
 * iteration limit. */
void run_newton(FitState *st);

/* The inverse of the last information plus lambda on the diagonal. */
matrix_rec *covariance_of_estimates(FitState *st);

/* The results into the host's vectors; nothing is written before
 * everything that can fail has been done. */
void write_results(FitState *st, double *beta, double *alpha, double *eta, double *logL,
                   int *maxiter, double *tol, double *covariance);

/* Partition of the host's vectors into the per-cluster lists and the
 * scratch of the cluster pass; returns false (after a "quibra: " message,
 * "quibra_fit: " on the modern path) when cluster_id does not have nclust
 * runs. */
bool build_working_data(FitState *st, const double *cluster_id, const double *y,
                        const double *n, const double *X, const double *beta, const double *Z,
                        const double *alpha, const double *eta,
                        const double *offset = nullptr);
void release_working_data(FitState *st);

/* Trace records. */
void trace_header(FitState *st);
void trace_text(FitState *st, const char *text);
void trace_score_and_information(FitState *st);
void trace_parameters(FitState *st);
void trace_deconvolution_error(FitState *st, int cluster, int subject, double mu, double eta);

}  // namespace qb

#endif
