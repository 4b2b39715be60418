/* The fitting entry point: reads the argument block, runs the fit under
 * the toolkit's recovery point, and releases everything before returning;
 * and its settings (the trace file) and what it leaves to be read after a
 * fit (the failure counts). */
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <mutex>
#include <new>
#include <utility>

#include "../error/recovery.h"
#include "../host/host.h"
#include "../matrix/matrix.h"
#include "argument_checks.h"
#include "fit_state.h"
#include "recovery_guard.h"
#include "quibra.h"
#include "../quadrature/stored_rules.h"

namespace qb {

namespace {

/* The name of the first of the pointers given that is NULL, or nullptr. */
const char *first_missing(std::initializer_list<std::pair<const char *, const void *>> pointers) {
    for (const auto &p : pointers)
        if (p.second == nullptr) return p.first;
    return nullptr;
}

/* The vectors of the scalars, which the block cannot be read without. */
bool scalars_present(const int *model, const int *dims, const double *lambda, const double *logL,
                     const double *tol, const double *covariance) {
    const char *missing = first_missing({{"model", model}, {"dims", dims}, {"lambda", lambda},
                                         {"logL", logL}, {"tol", tol}, {"covariance", covariance}});
    if (missing == nullptr) return true;
    err_printf("quibra: %s is NULL.\n", missing);
    return false;
}

/* A vector that the sizes do not call for counts as present. */
const char kNotNeeded = 0;
const void *if_needed(bool needed, const void *p) { return needed ? p : &kNotNeeded; }

/* The data vectors that the sizes call for (X and beta with p > 0, Z and
 * alpha with q > 0); beta_aux is never read. */
bool vectors_present(const FitState *st, const double *cluster_id, const double *y, const double *n,
                     const double *X, const double *beta, const double *Z, const double *alpha,
                     const double *eta) {
    const char *missing = first_missing({{"cluster_id", cluster_id},
                                         {"y", y},
                                         {"n", n},
                                         {"X", if_needed(st->p > 0, X)},
                                         {"beta", if_needed(st->p > 0, beta)},
                                         {"Z", if_needed(st->q > 0, Z)},
                                         {"alpha", if_needed(st->q > 0, alpha)},
                                         {"eta", eta}});
    if (missing == nullptr) return true;
    err_printf("quibra: %s is NULL.\n", missing);
    return false;
}

/* The trace setting of quibra_set_trace, process-wide: a copy of the path,
 * or none (no trace); before the first call, "VUX2.out". */
const char kDefaultTrace[] = "VUX2.out";
std::mutex g_trace_mutex;
char *g_trace_path = nullptr; /* NULL with g_trace_off false: the default */
bool g_trace_off = false;

/* The failure counts of the last call of quibra on this thread. */
thread_local int t_failures_last_pass = 0;
thread_local long long t_failures_in_fit = 0;

/* The state of a fit, with the trace path it writes to (read once, at its
 * start) in the tail of the same block, so that a later change of the
 * setting does not reach a fit under way. */
FitState *allocate_state() {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    const char *path = g_trace_off ? nullptr : g_trace_path != nullptr ? g_trace_path : kDefaultTrace;
    const size_t length = path != nullptr ? strlen(path) + 1 : 0;
    FitState *st = (FitState *)qb_malloc(sizeof(FitState) + length);
    if (st == nullptr) return nullptr;
    new (st) FitState{};
    st->settings = published_pass_settings();
    if (path != nullptr) {
        char *copy = (char *)(st + 1);
        memcpy(copy, path, length);
        st->trace_path = copy;
    }
    return st;
}

/* The scalars of the argument block.  Returns false, after one line on
 * standard error, for a block that no fit can be made from; the trace file
 * is not touched before these tests pass. */
bool read_scalars(FitState *st, const int *model, const int *dims, const double *lambda,
                  const int *maxiter, const double *tol) {
    st->model = *model;
    st->p = dims[0];
    st->q = dims[1];
    st->nquad = dims[2];
    st->settings.points = st->nquad;
    st->nobs = dims[3];
    st->nclust = dims[4];
    st->tol_in = *tol;
    st->lambda = *lambda;
    st->maxiter_in = *maxiter;
    if (st->model != MODEL_MARGINAL && st->model != MODEL_CONDITIONAL) {
        err_printf("quibra: model must be 1 (marginalized) or 2 (conditional), not %d.\n",
                st->model);
        return false;
    }
    if (st->p < 0 || st->q < 0 || st->nobs < 0 || st->nclust < 0) {
        err_printf("quibra: dims holds a negative size (p = %d, q = %d, nobs = %d, nclust = %d).\n",
                st->p, st->q, st->nobs, st->nclust);
        return false;
    }
    if (!gh_rule_supported(st->nquad)) {
        err_printf("quibra: nquad (dims[2]) must be 3, 5, 10, 20 or 50, the sizes of the "
                   "Gauss-Hermite rules the library carries, not %d.\n",
                   st->nquad);
        return false;
    }
    /* The information matrix has (p + q)^2 elements, each addressed by an
     * int: a larger model cannot be held. */
    if ((long long)st->p + st->q > 46340) {
        err_printf("quibra: the model has too many parameters (p + q = %lld).\n",
                   (long long)st->p + st->q);
        return false;
    }
    if (st->p + st->q == 0) {
        err_puts("quibra: the model has no parameters (p + q = 0).\n");
        return false;
    }
    if (st->nobs == 0) {
        err_puts("quibra: nobs (dims[3]) is 0: there are no observations to fit.\n");
        return false;
    }
    if (!(st->lambda >= 0.0) || !isfinite(st->lambda)) {
        err_printf("quibra: lambda must be a finite number >= 0, not %g.\n", st->lambda);
        return false;
    }
    st->npar = st->p + st->q;
    return true;
}

/* The host's vectors of one call, and whether a fit was made. */
struct PublishedCall {
    FitState *st;
    const double *cluster_id, *y, *n, *X;
    double *beta;
    const double *Z;
    double *alpha, *eta, *logL;
    int *maxiter;
    double *tol, *covariance;
    bool fitted;
};

void fit_published(void *context) {
    PublishedCall &c = *(PublishedCall *)context;
    FitState *st = c.st;
    trace_header(st);
    if (build_working_data(st, c.cluster_id, c.y, c.n, c.X, c.beta, c.Z, c.alpha, c.eta) != SETUP_OK)
        return;
    trace_text(st, "\n[0]\n");
    /* A fit that the cancellation hook stopped in its first pass has no
     * iteration to report: it ends as one that was not made. */
    if (!run_newton(st) || (fit_stopped(st) && st->iter == 0)) return;
    write_published_results(st, c.beta, c.alpha, c.eta, c.logL, c.maxiter, c.tol, c.covariance);
    c.fitted = true;
    t_failures_last_pass = st->deconvolution_failures;
    t_failures_in_fit = deconvolution_failures_in_fit(st);
}

}  // namespace

}  // namespace qb

using namespace qb;

extern "C" void quibra(double *cluster_id, double *y, double *n, double *X, double *beta,
                       double *Z, double *alpha, int *model, double *eta, int *dims,
                       double *lambda, double *logL, int *maxiter, double *tol,
                       double *covariance, double *beta_aux) {
    (void)beta_aux; /* part of the calling convention; no result depends on it */
    if (maxiter == nullptr) {
        err_puts("quibra: maxiter is NULL; no fit is made.\n");
        return;
    }
    if (!scalars_present(model, dims, lambda, logL, tol, covariance)) {
        *maxiter = 0;
        return;
    }
    t_failures_last_pass = 0;
    t_failures_in_fit = 0;
    FitState *st = allocate_state();
    if (st == nullptr) {
        err_puts("quibra: cannot allocate the state of the fit.\n");
        *maxiter = 0;
        return;
    }
    if (!read_scalars(st, model, dims, lambda, maxiter, tol) ||
        !vectors_present(st, cluster_id, y, n, X, beta, Z, alpha, eta) ||
        !counts_are_binomial("quibra", st->nobs, y, n)) {
        qb_free(st);
        *maxiter = 0;
        return;
    }
    st->trace_on = st->trace_path != nullptr;
    st->threads = published_thread_count();
    st->settings.threads = st->threads;

    /* Every allocation of the fit is reachable from st, so a library error
     * of a toolkit call can release all of it.  The estimator's own
     * failures come back as values instead: a set-up that fails ends the
     * call as a rejected block does. */
    PublishedCall call{st, cluster_id, y, n, X, beta, Z, alpha, eta, logL, maxiter, tol,
                       covariance, false};
    const bool finished = run_with_recovery(fit_published, &call);
    release_working_data(st);
    qb_free(st);
    if (!finished || !call.fitted) *maxiter = 0;
}

extern "C" int quibra_set_trace(const char *path) {
    char *copy = nullptr;
    if (path != nullptr) {
        const size_t length = strlen(path) + 1;
        copy = (char *)qb_malloc(length);
        if (copy == nullptr) return -1;
        memcpy(copy, path, length);
    }
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    qb_free(g_trace_path);
    g_trace_path = copy;
    g_trace_off = path == nullptr;
    return 0;
}

extern "C" void quibra_last_failures(int *last_pass, long long *whole_fit) {
    if (last_pass != nullptr) *last_pass = t_failures_last_pass;
    if (whole_fit != nullptr) *whole_fit = t_failures_in_fit;
}
