/* The working state of one fit: everything a call of quibra allocates,
 * held in one record so that a library error can release all of it. */
#ifndef QUIBRA_FIT_STATE_H
#define QUIBRA_FIT_STATE_H

#include <stdio.h>

#include "../matrix/matrix.h"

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

    /* Toolkit results held between calls, so that a library error in a
     * later call cannot lose them. */
    matrix_rec *held[2];
    /* A whole-data matrix while it is being partitioned. */
    matrix_rec *whole, *ids;

    /* Scratch of the cluster pass, sized once per fit. */
    double *sigma;   /* max_m: exp(Z_ij alpha) */
    double *sigma_z; /* max_m * q: sigma_ij * Z_ij[t] */
    double *prob;    /* max_m: p_ijk of the current node */
    double *deriv;   /* max_m * 5: deconvolution derivatives (model 1) */
    double *node_ll; /* nquad: log f_ik */
    double *xp;      /* npar: first derivatives of x_ijk */
    double *V, *W, *d, *u; /* npar, npar^2, npar, npar */

    /* The trace file: false once it could not be opened. */
    bool trace_on;
};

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
 * scratch of the cluster pass; returns false (after a "quibra: " message)
 * when cluster_id does not have nclust runs. */
bool build_working_data(FitState *st, const double *cluster_id, const double *y,
                        const double *n, const double *X, const double *beta, const double *Z,
                        const double *alpha, const double *eta);
void release_working_data(FitState *st);

/* Trace records. */
void trace_header(FitState *st);
void trace_text(FitState *st, const char *text);
void trace_score_and_information(FitState *st);
void trace_parameters(FitState *st);
void trace_deconvolution_error(FitState *st, int cluster, int subject, double mu, double eta);

}  // namespace qb

#endif
