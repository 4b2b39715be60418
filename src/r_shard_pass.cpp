/* The working data of one shard of a sharded fit, kept on the R process
 * that holds the shard between the passes of the fit.
 *
 * A handle is an external pointer whose protected value keeps the shard's
 * vectors (cluster identifiers, counts, designs, offset) alive, and whose
 * address is the fit state built on them: clusters as runs, the rules, the
 * conditional intercepts of the marginalized model and the modes of the
 * adaptive rule, which the passes update and the next pass starts from.
 * The master sends the parameters; a pass returns the shard's sums at them.
 * Every shard's pass adds its clusters in cluster order, on the threads the
 * handle was configured with, so a shard's sums are the same bits for any
 * number of threads.  Only the R build compiles this file. */
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#include "error/recovery.h"
#include "estimator/fit_constants.h"
#include "estimator/fit_state.h"
#include "estimator/quibra_fit.h"
#include "host/host.h"
#include "r_calls.h"

using namespace qb;

namespace {

struct ShardHandle {
    int model, p, q, nobs, nclust;
    const double *cluster_id, *y, *n, *X, *Z, *offset;
    FitState *st; /* NULL until configured, and after a library error */
};

/* The state's storage beyond the working data: the score and information,
 * the scratch of the boundary code (which the passes read) and the partial
 * sums of the logistic regression. */
bool allocate_state_extras(FitState *st) {
    const long long np = st->npar;
    st->U = create_matrix(st->npar, 1, MAT_KEEP);
    st->H = create_matrix(st->npar, st->npar, MAT_KEEP);
    st->limit_work = (double *)zeroed_array((size_t)(4 * np + 3 * np * np), sizeof(double));
    st->diverging = (int *)zeroed_array((size_t)np, sizeof(int));
    st->held_rows = (bool *)zeroed_array((size_t)st->nobs + 1, sizeof(bool));
    if (st->limit_work == nullptr || st->diverging == nullptr || st->held_rows == nullptr)
        return false;
    return allocate_logistic_partials(st);
}

void release_state(FitState *st) {
    if (st == nullptr) return;
    qb_free(st->held_rows);
    qb_free(st->limit_work);
    qb_free(st->logistic_partials);
    qb_free(st->diverging);
    release_working_data(st);
    qb_free(st);
}

void finalize_handle(SEXP ptr) {
    ShardHandle *h = static_cast<ShardHandle *>(R_ExternalPtrAddr(ptr));
    if (h == nullptr) return;
    release_state(h->st);
    qb_free(h);
    R_ClearExternalPtr(ptr);
}

ShardHandle *handle_of(SEXP ptr) {
    if (TYPEOF(ptr) != EXTPTRSXP) Rf_error("quibra: not a shard handle");
    ShardHandle *h = static_cast<ShardHandle *>(R_ExternalPtrAddr(ptr));
    if (h == nullptr)
        Rf_error("quibra: the shard's working data are gone (the handle was saved and "
                 "restored, or its process restarted); build the shards again");
    return h;
}

FitState *state_of(SEXP ptr) {
    ShardHandle *h = handle_of(ptr);
    if (h->st == nullptr) Rf_error("quibra: the shard's fit state has not been configured");
    return h->st;
}

/* The state's parameters from R vectors of the model's lengths. */
void set_parameters(FitState *st, SEXP beta, SEXP alpha) {
    if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != st->p || TYPEOF(alpha) != REALSXP ||
        XLENGTH(alpha) != st->q)
        Rf_error("quibra: the shard was given parameters of the wrong lengths");
    if (st->p > 0) memcpy(st->beta->data, REAL(beta), (size_t)st->p * sizeof(double));
    if (st->q > 0) memcpy(st->alpha->data, REAL(alpha), (size_t)st->q * sizeof(double));
}

SEXP real_copy(const double *v, R_xlen_t n) {
    SEXP out = Rf_allocVector(REALSXP, n);
    if (n > 0) memcpy(REAL(out), v, (size_t)n * sizeof(double));
    return out;
}

/* A list with the given names, each element set by the caller. */
SEXP named_list(const char **names) { return Rf_mkNamed(VECSXP, names); }

/* A pass on a worker stops when the worker is interrupted (the master
 * interrupts its local workers when it is itself interrupted, or stops
 * waiting for them): the library asks this hook between blocks of
 * clusters, and it asks R, inside R_ToplevelExec, whether an interrupt is
 * pending.  The library asks at most every 10 ms. */
void check_interrupt(void *) { R_CheckUserInterrupt(); }

int pass_interrupted(void *data) {
    bool *stopped = static_cast<bool *>(data);
    if (!*stopped && !R_ToplevelExec(check_interrupt, nullptr)) *stopped = true;
    return *stopped ? 1 : 0;
}

}  // namespace

/* shard_new(model, dims = c(p, q, nobs, nclust), cluster_id, y, n, X, Z,
 * offset): the handle of a shard's data, every cluster one run of equal
 * whole-number identifiers; the vectors are kept, not copied. */
extern "C" SEXP qb_r_shard_new(SEXP model, SEXP dims, SEXP cluster_id, SEXP y, SEXP n, SEXP X,
                               SEXP Z, SEXP offset) {
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 4)
        Rf_error("quibra: the shard's dims must be four integers");
    const int *dm = INTEGER(dims);
    const int p = dm[0], q = dm[1], nobs = dm[2], nclust = dm[3];
    SEXP vectors[] = {cluster_id, y, n, X, Z};
    for (SEXP v : vectors)
        if (TYPEOF(v) != REALSXP) Rf_error("quibra: the shard's vectors must be doubles");
    if (p < 0 || q < 0 || nobs < 1 || nclust < 1 || XLENGTH(cluster_id) != nobs ||
        XLENGTH(y) != nobs || XLENGTH(n) != nobs || XLENGTH(X) != (R_xlen_t)nobs * p ||
        XLENGTH(Z) != (R_xlen_t)nobs * q ||
        (!Rf_isNull(offset) && (TYPEOF(offset) != REALSXP || XLENGTH(offset) != nobs)))
        Rf_error("quibra: a vector of the shard does not have the length that dims says");
    ShardHandle *h = (ShardHandle *)qb_malloc(sizeof(ShardHandle));
    if (h == nullptr) Rf_error("quibra: cannot allocate a shard handle");
    memset(h, 0, sizeof *h);
    h->model = Rf_asInteger(model);
    h->p = p;
    h->q = q;
    h->nobs = nobs;
    h->nclust = nclust;
    h->cluster_id = REAL(cluster_id);
    h->y = REAL(y);
    h->n = REAL(n);
    h->X = REAL(X);
    h->Z = REAL(Z);
    h->offset = Rf_isNull(offset) ? nullptr : REAL(offset);
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 6));
    SET_VECTOR_ELT(keep, 0, cluster_id);
    SET_VECTOR_ELT(keep, 1, y);
    SET_VECTOR_ELT(keep, 2, n);
    SET_VECTOR_ELT(keep, 3, X);
    SET_VECTOR_ELT(keep, 4, Z);
    SET_VECTOR_ELT(keep, 5, offset);
    SEXP ptr = PROTECT(R_MakeExternalPtr(h, Rf_install("quibra_shard"), keep));
    R_RegisterCFinalizerEx(ptr, finalize_handle, TRUE);
    UNPROTECT(2);
    return ptr;
}

/* shard_configure(handle, options = c(rule, points, deconvolution_points,
 * threads), lambda, beta): the fit state for this rule, built anew (its
 * conditional intercepts start at the marginal logits at beta, its modes
 * unknown).  Returns TRUE, or an R error after the library's message. */
extern "C" SEXP qb_r_shard_configure(SEXP handle, SEXP options, SEXP lambda, SEXP beta) {
    ShardHandle *h = handle_of(handle);
    if (TYPEOF(options) != INTSXP || XLENGTH(options) != 4)
        Rf_error("quibra: the shard's options must be four integers");
    if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != h->p)
        Rf_error("quibra: the shard was given parameters of the wrong lengths");
    const int *op = INTEGER(options);
    const bool adaptive = op[0] == QB_RULE_ADAPTIVE;
    if (adaptive ? op[1] < 1 || op[1] > kMaxComputedPoints
                 : !(op[1] == 3 || op[1] == 5 || op[1] == 10 || op[1] == 20 || op[1] == 50))
        Rf_error("quibra: the shard was given a rule of %d points that the library lacks", op[1]);
    release_state(h->st);
    h->st = nullptr;

    FitState *st = (FitState *)qb_malloc(sizeof(FitState));
    if (st == nullptr) Rf_error("quibra: cannot allocate the shard's fit state");
    memset(st, 0, sizeof *st);
    st->model = h->model;
    st->p = h->p;
    st->q = h->q;
    st->npar = h->p + h->q;
    st->nobs = h->nobs;
    st->nclust = h->nclust;
    st->nquad = op[1];
    st->tol_in = 1e-6;
    st->lambda = Rf_asReal(lambda);
    st->modern = true;
    st->adaptive = adaptive;
    st->dec_n = deconvolution_points(op[0], op[1], op[2]);
    st->threads = op[3];
    st->observed_always = true;

    double *zero_alpha = (double *)zeroed_array((size_t)h->q + 1, sizeof(double));
    if (zero_alpha == nullptr) {
        qb_free(st);
        Rf_error("quibra: cannot allocate the shard's fit state");
    }
    jmp_buf recovery;
    jmp_buf *previous = mat_set_recovery_point(&recovery);
    if (setjmp(recovery) != 0) {
        mat_set_recovery_point(previous);
        qb_free(zero_alpha);
        release_state(st);
        Rf_error("quibra: the shard's working data could not be built (see the message above)");
    }
    const SetupStatus setup = build_working_data(st, h->cluster_id, h->y, h->n, h->X, REAL(beta),
                                                 h->Z, zero_alpha, nullptr, h->offset);
    const bool made = setup == SETUP_OK && allocate_state_extras(st);
    mat_set_recovery_point(previous);
    qb_free(zero_alpha);
    if (!made) {
        release_state(st);
        Rf_error("quibra: the shard's working data could not be built (see the message above)");
    }
    for (long long row = 0; row < st->nobs; ++row)
        st->eta[row] = linear_predictor(st, REAL(beta), row);
    h->st = st;
    return Rf_ScalarLogical(TRUE);
}

/* shard_pass(handle, beta, alpha, full): one pass over the shard's clusters
 * at (beta, alpha): list(logL, U, H, B, deconvolution_failures,
 * mode_failures), U, H (observed information) and B (the sum of the outer
 * products of the cluster scores) column-major; with full FALSE the
 * log-likelihood and failures only, as a line search needs them. */
extern "C" SEXP qb_r_shard_pass(SEXP handle, SEXP beta, SEXP alpha, SEXP full) {
    FitState *st = state_of(handle);
    set_parameters(st, beta, alpha);
    const bool derivatives = Rf_asLogical(full) == TRUE;
    st->value_only = !derivatives;
    jmp_buf recovery;
    jmp_buf *previous = mat_set_recovery_point(&recovery);
    if (setjmp(recovery) != 0) {
        mat_set_recovery_point(previous);
        ShardHandle *h = handle_of(handle);
        release_state(h->st);
        h->st = nullptr;
        Rf_error("quibra: a pass over the shard met a library error (see the message above)");
    }
    bool stopped = false;
    quibra_set_cancel_hook(pass_interrupted, &stopped);
    run_all_clusters(st);
    quibra_set_cancel_hook(nullptr, nullptr);
    mat_set_recovery_point(previous);
    st->value_only = false;
    if (stopped || fit_stopped(st)) {
        /* A stopped pass leaves partial sums and a state that stops every
         * later pass: the state goes, and the next fit configures it anew.
         * The interrupt that R took in the hook is raised again, so that
         * the worker answers nothing. */
        ShardHandle *h = handle_of(handle);
        release_state(h->st);
        h->st = nullptr;
        raise(SIGINT);
        R_CheckUserInterrupt();
        Rf_error("quibra: the pass over the shard was interrupted");
    }

    const char *names[] = {"logL", "U", "H", "B", "deconvolution_failures", "mode_failures", ""};
    SEXP out = PROTECT(named_list(names));
    const int np = st->npar;
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(st->logL));
    if (derivatives) {
        SET_VECTOR_ELT(out, 1, real_copy(st->U->data, np));
        /* H and B are symmetric: their row-major storage is their
         * column-major one. */
        SET_VECTOR_ELT(out, 2, real_copy(st->H->data, (R_xlen_t)np * np));
        SET_VECTOR_ELT(out, 3, real_copy(st->B, (R_xlen_t)np * np));
    }
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(st->deconvolution_failures));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(st->mode_failures));
    UNPROTECT(1);
    return out;
}

/* shard_logistic(handle, beta): the shard's sums of the ordinary logistic
 * regression, clusters ignored: list(logL, score, information) at beta, or
 * with beta NULL the first weighted least-squares problem of glm.fit's
 * iteration (its "logL" the saturated log-likelihood). */
extern "C" SEXP qb_r_shard_logistic(SEXP handle, SEXP beta) {
    FitState *st = state_of(handle);
    const int p = st->p;
    if (!Rf_isNull(beta) && (TYPEOF(beta) != REALSXP || XLENGTH(beta) != p))
        Rf_error("quibra: the shard was given parameters of the wrong lengths");
    const char *names[] = {"logL", "score", "information", ""};
    SEXP out = PROTECT(named_list(names));
    SEXP grad = Rf_allocVector(REALSXP, p);
    SET_VECTOR_ELT(out, 1, grad);
    SEXP info = Rf_allocVector(REALSXP, (R_xlen_t)p * p);
    SET_VECTOR_ELT(out, 2, info);
    const double ll =
        logistic_pass(st, Rf_isNull(beta) ? nullptr : REAL(beta), REAL(grad), REAL(info));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(ll));
    UNPROTECT(1);
    return out;
}

namespace {

struct ShardResults {
    const FitState *st;
    double *logit, *prob, *sd;
};

/* The per-row results at the state's pass: the marginal logit and
 * probability of each row (model 2's by the deconvolution rule from its
 * conditional logit, model 1's as the pass left them) and its SD. */
void shard_row_results(void *context, long long begin, long long end) {
    const ShardResults *c = static_cast<const ShardResults *>(context);
    const FitState *st = c->st;
    for (long long row = begin; row < end; ++row) {
        const double sigma = exp(log_sd(st, st->alpha->data, row));
        double logit, prob;
        if (st->model == MODEL_CONDITIONAL) {
            marginal_mean(st, st->eta[row], sigma, &logit, &prob);
        } else {
            logit = st->eta[row];
            prob = st->fit[row];
        }
        c->logit[row] = logit;
        c->prob[row] = prob;
        c->sd[row] = sigma;
    }
}

}  // namespace

/* shard_results(handle, beta, alpha): a full pass at (beta, alpha) and the
 * per-row and per-cluster results it leaves, in the shard's (cluster)
 * order: list(eta, fitted, sd, ranef_mean, ranef_sd, cluster_scores), eta
 * model 1's conditional intercepts and model 2's marginal logits, the
 * cluster scores nclust x npar column-major. */
extern "C" SEXP qb_r_shard_results(SEXP handle, SEXP beta, SEXP alpha) {
    FitState *st = state_of(handle);
    SEXP pass = PROTECT(qb_r_shard_pass(handle, beta, alpha, Rf_ScalarLogical(TRUE)));
    const char *names[] = {"eta", "fitted", "sd", "ranef_mean", "ranef_sd", "cluster_scores",
                           "logL", ""};
    SEXP out = PROTECT(named_list(names));
    const long long nobs = st->nobs;
    const int nc = st->nclust, np = st->npar;
    SEXP eta = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 0, eta);
    SEXP fitted = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 1, fitted);
    SEXP sd = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 2, sd);
    ShardResults each{st, REAL(eta), REAL(fitted), REAL(sd)};
    run_index_ranges(st, nobs, 512, shard_row_results, &each);
    SET_VECTOR_ELT(out, 3, real_copy(st->post_mean, nc));
    SET_VECTOR_ELT(out, 4, real_copy(st->post_sd, nc));
    SEXP scores = Rf_allocVector(REALSXP, (R_xlen_t)nc * np);
    SET_VECTOR_ELT(out, 5, scores);
    for (int i = 0; i < nc; ++i)
        for (int k = 0; k < np; ++k)
            REAL(scores)[(long long)k * nc + i] = st->scores[(long long)i * np + k];
    SET_VECTOR_ELT(out, 6, VECTOR_ELT(pass, 0));
    UNPROTECT(2);
    return out;
}
