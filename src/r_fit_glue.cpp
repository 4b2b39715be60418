/* R's door to the modern fitting entry point: R vectors in, a named list
 * out.  Every R object is made before the fit starts and only read back
 * after it; while the library runs, R is called only by the cancellation
 * hook, which cannot jump out of the library's frames.  Only the R build
 * compiles this file. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <signal.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>

#include "estimator/binomial.h"
#include "estimator/fit_state.h"
#include "estimator/quibra.h"
#include "estimator/quibra_fit.h"
#include "r_calls.h"
#include "r_host_vectors.h"

namespace {

/* The cancellation hook of a fit hosted by R.  It asks R whether an
 * interrupt (or a time limit of setTimeLimit()) is pending, inside
 * R_ToplevelExec so that whatever R does about it ends there, and keeps the
 * condition that R raised, so that the glue can raise it again once the
 * library has returned.  The library asks the hook from within its passes
 * at most every 10 ms, and between iterations, which may follow each other
 * much faster: R is asked at most every kAskInterval.  R notices a pending
 * time limit only when it is asked, so the interval bounds how late a
 * limit stops the fit.
 *
 * For the tests, countdown >= 0 makes the hook stop the fit at its
 * (countdown + 1)-th call: without asking R, or, with countdown_interrupts,
 * by an interrupt signal to the process that R is then asked about; it
 * holds for one fit. */
const auto kAskInterval = std::chrono::milliseconds(10);

struct InterruptWatch {
    SEXP condition = R_NilValue; /* preserved while held */
    bool stopped = false;
    std::chrono::steady_clock::time_point last;
    int countdown = -1;
    bool countdown_interrupts = false;
    long long calls = 0; /* of the hook by the library, in this fit */
};

InterruptWatch watch;

SEXP check_interrupt(void *) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP keep_condition(SEXP condition, void *) { return condition; }

void check_at_top_level(void *data) {
    InterruptWatch *w = static_cast<InterruptWatch *>(data);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
    SEXP caught = R_tryCatch(check_interrupt, nullptr, classes, keep_condition, nullptr, nullptr,
                             nullptr);
    if (caught != R_NilValue) {
        R_PreserveObject(caught);
        w->condition = caught;
        w->stopped = true;
    }
    UNPROTECT(1);
}

int r_cancel_hook(void *data) {
    InterruptWatch *w = static_cast<InterruptWatch *>(data);
    w->calls = w->calls + 1;
    if (w->stopped) return 1;
    bool ask_now = false;
    if (w->countdown > 0) {
        w->countdown = w->countdown - 1;
        return 0;
    }
    if (w->countdown == 0) {
        w->countdown = -1;
        if (!w->countdown_interrupts) {
            w->stopped = true;
            return 1;
        }
        /* The user's interrupt, as the terminal sends it; R sees it when
         * asked, at once. */
        raise(SIGINT);
        ask_now = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!ask_now && now - w->last < kAskInterval) return 0;
    w->last = now;
    if (!R_ToplevelExec(check_at_top_level, w)) w->stopped = true;
    return w->stopped ? 1 : 0;
}

void start_watch() {
    watch.condition = R_NilValue;
    watch.stopped = false;
    watch.calls = 0;
    watch.last = std::chrono::steady_clock::now();
    quibra_set_cancel_hook(r_cancel_hook, &watch);
}

/* Removes the hook; the condition caught, or NULL (or TRUE when R stopped
 * without one). */
SEXP end_watch() {
    quibra_set_cancel_hook(nullptr, nullptr);
    SEXP condition = watch.condition;
    const bool stopped = watch.stopped;
    watch.condition = R_NilValue;
    watch.stopped = false;
    watch.countdown = -1;
    if (condition != R_NilValue) {
        R_ReleaseObject(condition);
        return condition;
    }
    return stopped ? Rf_ScalarLogical(TRUE) : R_NilValue;
}

/* R's elements read only: a vector that R wraps (one whose attributes were
 * changed while another variable held it) hands over the wrapped
 * elements, where asking to write would copy them. */
/* The working arrays of a large fit, freed, go back to the system at once:
 * the allocator keeps freed blocks of up to tens of megabytes for reuse,
 * resident, beside the next call's own (the check of the rule, the fit
 * object).  Small fits leave that to the allocator. */
void release_freed_memory(R_xlen_t rows) {
#if defined(__GLIBC__)
    if (rows >= ((R_xlen_t)1 << 20)) malloc_trim(0);
#else
    (void)rows;
#endif
}

const double *optional_real(SEXP x) { return Rf_isNull(x) ? nullptr : REAL_RO(x); }

SEXP new_real(R_xlen_t n) { return Rf_allocVector(REALSXP, n); }

}  // namespace

/* fit(model, dims = c(p, q, nobs, nclust), cluster_id, y, n, X, Z, offset,
 *     beta, alpha, eta, options = c(rule, points, steps, maxiter,
 *     deconvolution_points, threads[, start[, summary_only[, sd_by_host[,
 *     means_by_host]]]]),
 *     reals = c(tol, lambda),
 *     trace_path, fixed = NULL or npar integer flags of the parameters held
 *     at their start).
 * The rows stand in cluster order; cluster_id is any integer or double
 * vector whose runs of equal values are the clusters, y and n integer or
 * double, read as they are (see r_host_vectors.h). */
extern "C" SEXP qb_r_fit(SEXP model, SEXP dims, SEXP cluster_id, SEXP y, SEXP n, SEXP X, SEXP Z,
                         SEXP offset, SEXP beta, SEXP alpha, SEXP eta, SEXP options, SEXP reals,
                         SEXP trace_path, SEXP fixed) {
    const int *dm = INTEGER(dims), *op = INTEGER(options);
    const int p = dm[0], q = dm[1], nobs = dm[2], nclust = dm[3], npar = p + q;
    if (XLENGTH(cluster_id) != nobs || XLENGTH(y) != nobs || XLENGTH(n) != nobs ||
        XLENGTH(X) != (R_xlen_t)nobs * p || XLENGTH(Z) != (R_xlen_t)nobs * q ||
        XLENGTH(beta) != p || XLENGTH(alpha) != q ||
        (!Rf_isNull(offset) && XLENGTH(offset) != nobs) ||
        (!Rf_isNull(eta) && XLENGTH(eta) != nobs) ||
        (!Rf_isNull(fixed) && XLENGTH(fixed) != npar))
        Rf_error("quibra: a vector passed to the fit does not have the length that dims says");

    qb_data d;
    memset(&d, 0, sizeof d);
    d.model = Rf_asInteger(model);
    d.p = p;
    d.q = q;
    d.nobs = nobs;
    d.nclust = nclust;
    d.offset = optional_real(offset);

    qb_options o;
    qb_default_options(&o);
    o.rule = op[0];
    o.points = op[1];
    o.steps = op[2];
    o.maxiter = op[3];
    o.deconvolution_points = op[4];
    o.threads = op[5];
    if (XLENGTH(options) > 6) o.start = op[6];
    o.tol = REAL(reals)[0];
    o.lambda = REAL(reals)[1];
    o.trace_path = Rf_isNull(trace_path) ? nullptr : CHAR(STRING_ELT(trace_path, 0));
    o.fixed = Rf_isNull(fixed) ? nullptr : INTEGER(fixed);

    const char *names[] = {"beta", "alpha", "eta", "fitted", "covariance", "cluster_scores",
                           "ranef_mean", "ranef_sd", "logL", "last_step", "status",
                           "iterations", "deconvolution_failures", "mode_failures",
                           "information_pd", "diverging", "interrupt", "start_beta", "sd",
                           "score_sum", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    auto slot = [out](int i, R_xlen_t len) {
        SEXP v = new_real(len);
        SET_VECTOR_ELT(out, i, v);
        return v;
    };
    /* summary_only: no per-row or per-cluster results (the linear
     * predictors, fitted probabilities, SDs, random effects, the clusters'
     * scores: their sum instead, in score_sum), for a call
     * that only evaluates the likelihood at given estimates.  Starting
     * intercepts go to the library in a buffer of the call, which it works
     * in, gone when it returns, where an R vector would stay until R's next
     * garbage collection. */
    const bool summary_only = XLENGTH(options) > 7 && op[7] != 0;
    const R_xlen_t per_row = summary_only ? 0 : nobs, per_cluster = summary_only ? 0 : nclust;
    const bool no_eta = summary_only;
    /* sd_by_host: the per-row SDs are left to the host, which has them from
     * alpha alone (one SD for every row). */
    const bool sd_by_host = XLENGTH(options) > 8 && op[8] != 0;
    /* means_by_host: model 1's marginal means are left to the host, which
     * makes them from the linear predictors (qb_r_marginal_means); the
     * passes keep them per cluster. */
    const bool means_by_host = d.model == 1 && XLENGTH(options) > 9 && op[9] != 0;
    SEXP b = slot(0, p), a = slot(1, q), e = slot(2, no_eta ? 0 : nobs);
    SEXP f = slot(3, means_by_host ? 0 : per_row);
    SEXP cov = slot(4, (R_xlen_t)npar * npar), sc = slot(5, (R_xlen_t)per_cluster * npar);
    if (per_cluster > 0) {
        /* Per cluster by parameter, as the fit object holds them. */
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = (int)nclust;
        INTEGER(dim)[1] = npar;
        Rf_setAttrib(sc, R_DimSymbol, dim);
        UNPROTECT(1);
    }
    SEXP ss = slot(19, summary_only ? npar : 0);
    for (R_xlen_t k = 0; k < XLENGTH(ss); ++k) REAL(ss)[k] = NA_REAL;
    SEXP rm = slot(6, per_cluster), rs = slot(7, per_cluster);
    SEXP dv = Rf_allocVector(INTSXP, npar);
    SET_VECTOR_ELT(out, 15, dv);
    SEXP sb = slot(17, p), sd = slot(18, sd_by_host ? 0 : per_row);
    memcpy(REAL(b), REAL(beta), (size_t)p * sizeof(double));
    memcpy(REAL(a), REAL(alpha), (size_t)q * sizeof(double));
    memcpy(REAL(sb), REAL(beta), (size_t)p * sizeof(double));
    if (!Rf_isNull(eta) && !no_eta) memcpy(REAL(e), REAL(eta), (size_t)nobs * sizeof(double));

    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = REAL(b);
    r.alpha = REAL(a);
    r.eta = no_eta ? nullptr : REAL(e);
    r.fitted = summary_only || means_by_host ? nullptr : REAL(f);
    r.covariance = REAL(cov);
    r.cluster_scores = summary_only ? nullptr : REAL(sc);
    r.score_sum = summary_only ? REAL(ss) : nullptr;
    r.ranef_mean = summary_only ? nullptr : REAL(rm);
    r.ranef_sd = summary_only ? nullptr : REAL(rs);
    r.diverging = INTEGER(dv);
    r.start_beta = REAL(sb);
    r.sd = summary_only || sd_by_host ? nullptr : REAL(sd);
    if (Rf_isNull(eta) && !no_eta)
        for (int i = 0; i < nobs; ++i) r.eta[i] = NA_REAL;

    /* Integer identifiers, counts and trials are read as they are; the
     * others as doubles, in buffers of this call only where R does not hold
     * them so (the last R allocations are above, so no error of R can leave
     * them behind). */
    qbr::HostDoubles host;
    if (no_eta && !Rf_isNull(eta)) {
        r.eta = host.copy_of(eta);
        if (r.eta == nullptr) Rf_error("quibra: there is no memory for the starting intercepts");
    }
    d.X = host.design(X, nullptr, 0, nobs);
    d.Z = host.design(Z, d.X, p, nobs);
    d.cluster_id_int = qbr::host_ints(cluster_id);
    if (d.cluster_id_int == nullptr) d.cluster_id = host.run_numbers(cluster_id);
    d.y_int = qbr::host_ints(y);
    if (d.y_int == nullptr) d.y = host.values(y);
    d.n = host.ones_for_trials(n, d.X, p, d.Z, q);
    if (d.n == nullptr) d.n_int = qbr::host_ints(n);
    if (d.n == nullptr && d.n_int == nullptr) d.n = host.values(n);
    if (d.X == nullptr || d.Z == nullptr || (d.cluster_id == nullptr && d.cluster_id_int == nullptr) ||
        (d.y == nullptr && d.y_int == nullptr) || (d.n == nullptr && d.n_int == nullptr)) {
        host.release();
        Rf_error("quibra: the designs, cluster identifiers, counts or trials are not "
                 "numbers, or there is no memory for them as doubles");
    }
    start_watch();
    quibra_fit(&d, &o, &r);
    host.release();
    release_freed_memory(nobs);
    SET_VECTOR_ELT(out, 16, end_watch());

    qb_r_set_fit_scalars(out, 8, &r);
    UNPROTECT(1);
    return out;
}

/* marginal_logits(X, beta, offset, order): X beta + offset for every row of the
 * design matrix X (nobs x p, doubles), each accumulated from 0 in column order
 * and the offset added last, as the library's passes form the linear
 * predictor (and as the reference BLAS forms X %*% beta). */
extern "C" SEXP qb_r_marginal_logits(SEXP X, SEXP beta, SEXP offset, SEXP order) {
    if (TYPEOF(X) != REALSXP || TYPEOF(beta) != REALSXP ||
        (!Rf_isNull(offset) && TYPEOF(offset) != REALSXP))
        Rf_error("quibra: the design, coefficients and offset must be doubles");
    if (!Rf_isMatrix(X) || Rf_ncols(X) != XLENGTH(beta) ||
        (!Rf_isNull(offset) && XLENGTH(offset) != Rf_nrows(X)))
        Rf_error("quibra: the design, coefficients and offset do not match");
    const int p = Rf_ncols(X);
    const R_xlen_t nobs = Rf_nrows(X);
    /* order (NULL: the rows' own): row i of X is row order[i] (1-based)
     * of the result. */
    const bool reorder = !Rf_isNull(order);
    if (reorder && (TYPEOF(order) != INTSXP || XLENGTH(order) != nobs))
        Rf_error("quibra: the order of the rows must be one integer per row");
    const int *to = reorder ? INTEGER(order) : nullptr;
    for (R_xlen_t i = 0; reorder && i < nobs; ++i)
        if (to[i] < 1 || to[i] > nobs) Rf_error("quibra: the order of the rows is not a permutation");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, nobs));
    const double *x = REAL_RO(X), *b = REAL_RO(beta);
    const double *off = Rf_isNull(offset) ? nullptr : REAL_RO(offset);
    double *lp = REAL(out);
    if (reorder)
        for (R_xlen_t i = 0; i < nobs; ++i) lp[i] = NA_REAL;
    for (R_xlen_t i = 0; i < nobs; ++i)
        lp[reorder ? to[i] - 1 : i] = qb::linear_predictor(qb::Row{x + i, (long long)nobs}, b, p,
                                                           off != nullptr ? off + i : nullptr);
    UNPROTECT(1);
    return out;
}

/* marginal_means(logits): the success probability at each marginal logit,
 * by the library's antilogit, as model 1's passes form the marginal means. */
extern "C" SEXP qb_r_marginal_means(SEXP logits) {
    if (TYPEOF(logits) != REALSXP) Rf_error("quibra: the logits must be doubles");
    const R_xlen_t n = XLENGTH(logits);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *l = REAL_RO(logits);
    double *mu = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) mu[i] = qb::probability(l[i]);
    UNPROTECT(1);
    return out;
}

/* cross_product(M): M'M for a double matrix M, each element summed over the
 * rows in their order, as the reference BLAS sums it, without asking for
 * M's elements to write (which copies a wrapped matrix, as crossprod()
 * does). */
extern "C" SEXP qb_r_cross_product(SEXP M) {
    if (TYPEOF(M) != REALSXP || !Rf_isMatrix(M)) Rf_error("quibra: a cross-product needs a double matrix");
    const R_xlen_t rows = Rf_nrows(M);
    const int cols = Rf_ncols(M);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, cols, cols));
    const double *m = REAL_RO(M);
    double *c = REAL(out);
    for (int j = 0; j < cols; ++j)
        for (int k = 0; k <= j; ++k) {
            const double *a = m + (R_xlen_t)k * rows, *b = m + (R_xlen_t)j * rows;
            double sum = 0.0;
            for (R_xlen_t i = 0; i < rows; ++i) sum += a[i] * b[i];
            c[k + (R_xlen_t)j * cols] = sum;
            c[j + (R_xlen_t)k * cols] = sum;
        }
    UNPROTECT(1);
    return out;
}

/* quibra_fit with R's interrupts and time limits watched; the condition
 * caught, or NULL (see end_watch). */
SEXP qb_r_run_watched_fit(const qb_data *d, const qb_options *o, qb_result *r) {
    start_watch();
    quibra_fit(d, o, r);
    return end_watch();
}

/* The scalar results of a fit into the list out, in the slots from first
 * on: logL, last_step, status, iterations, deconvolution_failures,
 * mode_failures, information_pd. */
void qb_r_set_fit_scalars(SEXP out, int first, const qb_result *r) {
    SET_VECTOR_ELT(out, first, Rf_ScalarReal(r->logL));
    SET_VECTOR_ELT(out, first + 1, Rf_ScalarReal(r->last_step));
    SET_VECTOR_ELT(out, first + 2, Rf_ScalarInteger(r->status));
    SET_VECTOR_ELT(out, first + 3, Rf_ScalarInteger(r->iterations));
    SET_VECTOR_ELT(out, first + 4, Rf_ScalarInteger(r->deconvolution_failures));
    SET_VECTOR_ELT(out, first + 5, Rf_ScalarInteger(r->mode_failures));
    SET_VECTOR_ELT(out, first + 6, Rf_ScalarLogical(r->information_positive_definite));
}

/* The hook for the published entry point, which R calls through .C:
 * watch(TRUE) sets it, watch(FALSE) removes it and returns what it caught
 * (NULL when nothing). */
extern "C" SEXP qb_r_watch_interrupts(SEXP on) {
    if (Rf_asLogical(on) == TRUE) {
        start_watch();
        return R_NilValue;
    }
    return end_watch();
}

/* set_threads(n): the thread count of later published fits (0: every core
 * the process may run on); returns the previous one, for R to put back. */
extern "C" SEXP qb_r_set_threads(SEXP n) {
    return Rf_ScalarInteger(quibra_set_threads(Rf_asInteger(n)));
}

/* set_trace(path): the published entry point's trace file for later fits,
 * or NULL for none. */
extern "C" SEXP qb_r_set_trace(SEXP path) {
    if (!Rf_isNull(path) && (!Rf_isString(path) || XLENGTH(path) != 1 ||
                             STRING_ELT(path, 0) == NA_STRING))
        Rf_error("quibra: the trace path must be one string or NULL");
    const char *p = Rf_isNull(path) ? nullptr : Rf_translateChar(STRING_ELT(path, 0));
    if (quibra_set_trace(p) != 0) Rf_error("quibra: cannot allocate the trace path");
    return R_NilValue;
}

/* last_failures(): the failed deconvolutions of the last published fit, in
 * its last pass and in all its passes. */
extern "C" SEXP qb_r_last_failures(void) {
    int last = 0;
    long long all = 0;
    quibra_last_failures(&last, &all);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = (double)last;
    REAL(out)[1] = (double)all;
    UNPROTECT(1);
    return out;
}

/* For the tests: cancel_after(n, interrupt) makes the next fit's
 * cancellation hook stop it at its (n + 1)-th call, by an interrupt signal
 * when interrupt is TRUE (n < 0: ask R as usual); returns the number of
 * times the hook was called in the last fit. */
extern "C" SEXP qb_r_cancel_after(SEXP n, SEXP interrupt) {
    const double calls = (double)watch.calls;
    watch.countdown = Rf_asInteger(n) == NA_INTEGER ? -1 : Rf_asInteger(n);
    watch.countdown_interrupts = Rf_asLogical(interrupt) == TRUE;
    return Rf_ScalarReal(calls);
}
