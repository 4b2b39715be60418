/* The working state of one fit: everything a call of quibra allocates,
 * held in one record so that a library error can release all of it. */
#ifndef QUIBRA_FIT_STATE_H
#define QUIBRA_FIT_STATE_H

#include <stdio.h>

#include "../matrix/matrix.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "fit_core.h"

namespace qb {

enum { MODEL_MARGINAL = 1, MODEL_CONDITIONAL = 2 };

/* The last iteration that uses the outer product of the cluster scores as
 * the information; later iterations use the observed information. */
const int kLastOuterProductIter = 14;

struct PassRunner;

/* The scratch of one cluster pass, one record per thread, sized once per
 * fit for the largest cluster. */
struct PassScratch {
    double *sigma;   /* max_m: exp(Z_ij alpha) */
    double *sigma_z; /* max_m * q: sigma_ij * Z_ij[t] */
    double *prob;    /* max_m * nquad: p_ijk, node by node */
    InterceptDerivatives *deriv; /* max_m: deconvolution derivatives (model 1) */
    double *node_ll; /* nquad: log f_ik */
    double *node_f;  /* nquad: f_k of the current cluster, as used */
    double *xp;      /* npar: first derivatives of x_ijk */
    double *V, *W, *d; /* npar, npar^2, npar */
    /* The modern path only (NULL on the published one): */
    double *node_z, *node_w, *node_lw; /* nquad: the nodes of the current cluster */
    double *node_slope; /* nquad: h'(b_k) of the current cluster (adaptive rule) */
    double *motion;     /* 2 npar: d mode / d theta, then d log scale / d theta */
    void *block;        /* the one allocation that holds the arrays above */
};

/* What one cluster's pass adds into the totals, kept until it is added in
 * cluster order: the score u_i (npar) and information h_i (npar^2), both
 * unused by a value-only pass, log L_i, and the failures of the pass. */
struct ClusterResult {
    double *u, *h;
    double logL;
    int deconvolution_failures, mode_failures;
};

/* A failed deconvolution of the published model 1, as its trace records
 * it: cluster, observation within it, marginal mean and intercept left. */
struct DeconvolutionFailure {
    int cluster, subject;
    double mu, eta;
};

/* Where a pass puts its failed deconvolutions: written to the trace at
 * once when records is NULL (a pass on the fit's own thread that is added
 * in at once), otherwise kept, count of them, in cluster order. */
struct FailureLog {
    DeconvolutionFailure *records;
    int count;
};

/* The published iteration's own records.  Toolkit results that live
 * across a later toolkit call, which can raise the library error, are kept
 * here so that the recovery point can release them: the inverse of H while
 * the step is formed from it; the two transposes of a trace record while
 * they are dumped; the returned covariance while the results are written. */
struct PublishedIteration {
    int converged;
    matrix_rec *step_inverse;
    matrix_rec *dump_pair[2];
    matrix_rec *covariance;
    double *theta, *step; /* npar each: the iterate and the last step */
};

/* The core's own records behind the facts its provider interface gives
 * (fit_core.cpp, logistic.cpp), made when first asked for: the partial
 * sums of the logistic regression, chunk by chunk, of logistic_rows
 * observations each; the rows of the SD design run by run. */
struct DataFacts {
    double *logistic_partials;
    long long logistic_rows;
    bool design_made;
    long long design_runs;
    double *design_rows;            /* design_runs x q, row by row */
    long long *design_counts;       /* design_runs */
    unsigned char *design_informative; /* design_runs */
};

struct FitState {
    /* The argument block's scalars. */
    int model, p, q, nquad, nobs, nclust, npar;
    double lambda, tol_in;
    int maxiter_in;

    /* Working parameters, MAT_KEEP, updated in place by every step. */
    matrix_rec *beta, *alpha;

    /* The observations, in the input order, which is cluster order: cluster
     * i holds observations cluster_begin[i] .. cluster_begin[i+1] - 1.  y, n,
     * offset (NULL: none), X and Z are the caller's vectors, only read; eta
     * and fit are the conditional intercepts and fitted means, updated by
     * the passes. */
    int *cluster_begin; /* nclust + 1 */
    const double *y, *n, *offset;
    const double *X, *Z; /* the caller's column-major designs, nobs rows */
    double *eta, *fit;
    int max_m; /* size of the largest cluster */

    /* The Gauss-Hermite rule, and (adaptive rule) the logarithms of its
     * weights. */
    double *gh_z, *gh_w, *gh_log_w;

    /* Score and information summed over the clusters, MAT_KEEP. */
    matrix_rec *U, *H;
    double logL;
    int iter;
    double dmax;

    /* The published iteration's records (zero on the default path, whose
     * iteration keeps its own: safeguarded_newton.h). */
    PublishedIteration published;
    DataFacts facts;

    /* The threads asked for (0: every core the process may run on), and what
     * runs the passes: their scratch, blocks and, with more than one
     * thread, the pool (parallel_pass.cpp). */
    int threads;
    struct PassRunner *runner;

    /* The trace file: false once it could not be opened. */
    bool trace_on;

    /* What the passes do differently for the two fitting paths: set once
     * by the entry point, read by the passes and the trace. */
    PassSettings settings;

    /* ---- The default path (quibra_fit); all zero for the published one. ---- */
    bool adaptive;          /* the cluster likelihood by the adaptive rule */
    double *dec_z, *dec_w;  /* the rule of the deconvolution (model 1) */
    int dec_n;
    /* nclust: centre and scale of each cluster's rule; a scale of 0 (the
     * start, or a failed mode search) means no mode to start from. */
    double *mode_b, *mode_s;
    double *B;              /* npar^2: sum of the outer products of the cluster scores */
    double *scores;         /* nclust * npar: each cluster's score, row by cluster */
    double *post_mean, *post_sd; /* nclust: posterior mean and SD of b_i */
    int deconvolution_failures, mode_failures; /* in the current pass */
    const char *trace_path; /* the trace file (both paths), or NULL for none */
    bool observed_always;   /* form the observed information in every pass */
    bool value_only;        /* a pass that forms logL alone, for the line search */
};


/* The marginal mean of one observation with conditional logit eta and SD
 * sigma, by the deconvolution rule, as its logit and its probability. */
void marginal_mean(const FitState *st, double eta, double sigma, double *logit, double *prob);

/* The facts of the data that the core's provider interface gives
 * (PassProvider's second half).  The ordinary logistic regression of the
 * working data, clusters ignored (logistic.cpp), its sums on the threads of
 * the passes: the partial sums' storage first; then the log-likelihood at
 * beta without the binomial coefficients (with grad and info, p and p x p,
 * also its score and information), or with beta NULL glm.fit's first
 * weighted least-squares problem. */
[[nodiscard]] bool allocate_logistic_partials(FitState *st);
double logistic_pass(FitState *st, const double *beta, double *grad, double *info);
/* The moment estimate's sums at beta (logistic.cpp). */
void moment_sums_of(const FitState *st, const double *beta, MomentSums *sums);
/* The clusters saturated at theta (separation.cpp). */
long long count_saturated_clusters(const FitState *st, const double *theta);
/* The storage of the facts (fit_core.cpp). */
void release_data_facts(FitState *st);

/* Whether the host's cancellation hook (quibra_set_cancel_hook) asks the
 * fit to stop; false when no hook is set.  Once the hook has said so, the
 * answer stands for the rest of the fit without asking again.  The passes
 * ask it too, between blocks, at most every 10 ms (parallel_pass.cpp). */
bool fit_cancelled(FitState *st);
/* Whether the fit has been asked to stop, without asking the hook: after a
 * pass, true when the hook stopped it part way (its sums are partial and
 * its logL NaN) or an earlier ask had. */
bool fit_stopped(const FitState *st);
/* The failed deconvolutions of every pass of the fit so far. */
long long deconvolution_failures_in_fit(const FitState *st);
/* The least time between two asks of the hook from within passes, in
 * nanoseconds (a tuning knob for the tests: 0 asks at every block);
 * returns the previous value.  A negative value restores the default. */
long long set_cancel_interval_ns(long long ns);

/* The modern path's trace: a header and one record per iteration. */
void trace_modern_header(FitState *st, int steps);
void trace_modern_iteration(FitState *st, const char *information, double step_length,
                            int halvings);
void trace_modern_end(FitState *st, int status);

/* Cluster pass i with the given scratch: its contribution into *out, its
 * failed deconvolutions (published model 1) into *log.  Writes only what
 * belongs to cluster i (its eta and fit, its mode, posterior moments), so
 * passes of different clusters may run at the same time. */
void run_cluster_pass(FitState *st, PassScratch *s, int i, ClusterResult *out, FailureLog *log);

/* The scalar totals of a pass, kept by the adding thread on its own while
 * the pass runs and stored into the state after it: the workers read the
 * state's fields in their inner loops, and a total written into the same
 * cache lines cluster after cluster would make every core fetch them
 * again. */
struct PassTotals {
    double logL;
    int deconvolution_failures, mode_failures;
};

/* Adds cluster i's kept contribution into U, H, the totals (and on the
 * modern path B and the cluster's score): the additions of the serial
 * pass, made by one thread in cluster order. */
void add_cluster_result(FitState *st, int i, const ClusterResult &r, PassTotals *totals);

/* Every cluster's pass, added in cluster order, on st->threads threads
 * (parallel_pass.cpp). */
void run_cluster_passes(FitState *st);
/* The passes of clusters first .. end - 1, added in cluster order on the
 * fit's own thread. */
void run_cluster_range(FitState *st, int first, int end);

/* task(context, begin, end) for consecutive ranges of the indices 0 .. n-1,
 * chunk indices at a time, on the threads of the passes; returns when every
 * range is done.  For work whose results depend each on its own index
 * only (never on the order of the ranges); a task runs on worker threads,
 * so it must not raise the library error, allocate, print or write the
 * trace. */
typedef void (*IndexRangeTask)(void *context, long long begin, long long end);
void run_index_ranges(FitState *st, long long n, long long chunk, IndexRangeTask task,
                      void *context);

/* The runner of the passes for st->threads threads (false when its
 * storage cannot be had), and its release (which stops and joins the
 * threads). */
[[nodiscard]] bool create_pass_runner(FitState *st);
void destroy_pass_runner(FitState *st);

/* The number of threads a request means: 0 is every core the process may
 * run on, by its affinity mask; negative counts as 1. */
int resolve_thread_count(int requested);

/* The threads of the published entry point, set by quibra_set_threads. */
int published_thread_count();

/* Observations per block of a parallel pass (a tuning knob that the tests
 * turn to show that the block size does not change the results); returns
 * the previous value.  0 restores the default. */
int set_pass_block_observations(int n);

/* One row of a column-major design: element r lies stride doubles after
 * element r - 1. */
struct Row {
    const double *at;
    long long stride;
    double operator[](int r) const { return at[(long long)r * stride]; }
};

/* Row `row` of X and of Z. */
inline Row x_row(const FitState *st, long long row) { return Row{st->X + row, st->nobs}; }
inline Row z_row(const FitState *st, long long row) { return Row{st->Z + row, st->nobs}; }

/* The product of a design row with the coefficients v[0 .. width-1],
 * accumulated from 0 in column order: Z_ij alpha, the log of sigma_ij. */
inline double row_dot(Row x, const double *v, int width) {
    double s = 0.0;
    for (int r = 0; r < width; ++r) s += x[r] * v[r];
    return s;
}

/* The linear predictor of one observation, X_ij beta (accumulated from 0
 * in column order) plus its offset where there is one: the one expression
 * of it for the cluster passes, the start, the boundary code and the
 * results. */
inline double linear_predictor(Row x, const double *beta, int p, const double *offset) {
    const double s = row_dot(x, beta, p);
    return offset == nullptr ? s : s + *offset;
}

inline double linear_predictor(const FitState *st, const double *beta, long long row) {
    return linear_predictor(x_row(st, row), beta, st->p,
                            st->offset != nullptr ? st->offset + row : nullptr);
}

/* log sigma_ij = Z_ij alpha at alpha. */
inline double log_sd(const FitState *st, const double *alpha, long long row) {
    return row_dot(z_row(st, row), alpha, st->q);
}

/* The number of observations of cluster i. */
inline int cluster_size(const FitState *st, int i) {
    return st->cluster_begin[i + 1] - st->cluster_begin[i];
}

/* A zeroed array from the library's allocator, or NULL after a message on
 * standard error when the memory cannot be had.  The estimator's own
 * failures travel back to the entry point as values like this one; only
 * the toolkit and quadrature calls it makes raise the library error, which
 * the entry point's recovery point catches. */
[[nodiscard]] void *zeroed_array(size_t count, size_t size);

/* The published damped iteration from the current parameters to
 * convergence or the iteration limit; false (after a message) when its
 * storage cannot be had. */
[[nodiscard]] bool run_newton(FitState *st);

/* The inverse of the last information plus lambda on the diagonal. */
matrix_rec *covariance_of_estimates(FitState *st);

/* The results into the host's vectors; nothing is written before
 * everything that can fail has been done. */
void write_published_results(FitState *st, double *beta, double *alpha, double *eta, double *logL,
                   int *maxiter, double *tol, double *covariance);

/* How the setting up of a fit ended. */
enum SetupStatus {
    SETUP_OK,
    SETUP_REJECTED, /* the data cannot be fitted (a message said why) */
    SETUP_FAILED    /* working storage or a computed rule could not be had (a message
                       said which) */
};

/* The working data from the host's vectors (which must outlive the fit:
 * y, n, X, Z and offset are read in place; eta, NULL for zeros, is
 * copied) and the runner of the cluster passes.  SETUP_REJECTED (after a
 * "quibra: " message, "quibra_fit: " on the modern path) when cluster_id
 * does not have nclust runs; SETUP_FAILED when the estimator's own arrays
 * or a computed rule cannot be had.  A toolkit allocation that fails (the
 * matrices of beta and alpha, the stored rules) raises the library error.
 * What was made is registered in st either way, for release_working_data. */
SetupStatus build_working_data(FitState *st, const double *cluster_id, const double *y,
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
