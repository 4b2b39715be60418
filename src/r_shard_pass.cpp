/* The working data of one shard of a sharded fit, kept on the R process
 * that holds the shard between the passes of the fit.
 *
 * A handle is an external pointer whose protected value keeps the shard's
 * vectors (cluster identifiers, counts, designs, offset) alive, and whose
 * address holds the library's fit core built on them for one rule:
 * clusters as runs, the rules, the conditional intercepts of the
 * marginalized model and the modes of the adaptive rule, which the passes
 * update and the next pass starts from.  The vectors are read as R holds
 * them, as a fit on one process reads them (r_host_vectors.h): int32
 * identifiers, successes and trials in place, one SD for every row and
 * all-one trials from the intercept of X.  The core keeps per row only
 * model 1's conditional intercepts, in the handle's own buffer; fitted
 * means and cluster scores per cluster only.
 * The master sends the parameters; a pass returns the shard's sums at them.
 * Every shard's pass adds its clusters in cluster order, on the threads the
 * handle was configured with, so a shard's sums are the same bits for any
 * number of threads.  Only the R build compiles this file. */
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <signal.h>
#include <string.h>

#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "estimator/fit_constants.h"
#include "estimator/fit_core.h"
#include "estimator/fit_state.h"
#include "estimator/quibra_fit.h"
#include "estimator/recovery_guard.h"
#include "host/host.h"
#include "r_calls.h"
#include "r_constant_vectors.h"
#include "r_host_vectors.h"

using namespace qb;

namespace {

struct ShardHandle {
    int model, p, q, nobs, nclust;
    /* The data as the core reads them: an int32 view or doubles of each of
     * the identifiers, successes and trials; the designs and offset. */
    const double *cluster_id, *y, *n, *X, *Z, *offset;
    const int *cluster_id_int, *y_int, *n_int;
    /* Model 1's conditional intercepts (nobs; NULL for model 2), which the
     * cores of successive rules keep in place. */
    double *eta;
    qbr::HostDoubles host; /* where a vector is read as doubles from a copy */
    FitCore *core;         /* NULL until configured, after a library error or a stopped pass */
};

/* The core, with the partial sums of the logistic regression that the
 * start asks for: the core releases them with itself. */
void release_core(FitCore *core) {
    if (core != nullptr) release_fit_core(core);
}

/* What the building of a core needs and makes, for run_with_recovery. */
struct CoreBuild {
    FitData data;
    PassSettings settings;
    FitCore *core;
    int status;
};

void build_core(void *context) {
    CoreBuild &b = *static_cast<CoreBuild *>(context);
    b.status = build_fit_core(b.data, b.settings, &b.core);
    if (b.status == SETUP_OK && !allocate_logistic_partials(b.core->state())) b.status = SETUP_FAILED;
}

/* One pass of a core, for run_with_recovery. */
struct CorePass {
    FitCore *core;
    const double *theta;
    PassRequest request;
    PassSums sums;
    PassOutcome outcome;
};

void run_core_pass(void *context) {
    CorePass &c = *static_cast<CorePass *>(context);
    c.outcome = c.core->pass(c.theta, c.request, ClusterRange::all(), &c.sums, nullptr);
}

void finalize_handle(SEXP ptr) {
    ShardHandle *h = static_cast<ShardHandle *>(R_ExternalPtrAddr(ptr));
    if (h == nullptr) return;
    release_core(h->core);
    qb_free(h->eta);
    delete h;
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

FitCore *core_of(SEXP ptr) {
    ShardHandle *h = handle_of(ptr);
    if (h->core == nullptr) Rf_error("quibra: the shard's fit state has not been configured");
    return h->core;
}

/* theta = (beta, alpha) from R vectors of the model's lengths, into theta
 * (p + q doubles). */
void read_parameters(const ShardHandle *h, SEXP beta, SEXP alpha, double *theta) {
    if (TYPEOF(beta) != REALSXP || XLENGTH(beta) != h->p || TYPEOF(alpha) != REALSXP ||
        XLENGTH(alpha) != h->q)
        Rf_error("quibra: the shard was given parameters of the wrong lengths");
    if (h->p > 0) memcpy(theta, REAL(beta), (size_t)h->p * sizeof(double));
    if (h->q > 0) memcpy(theta + h->p, REAL(alpha), (size_t)h->q * sizeof(double));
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
 * identifiers (integer or double); y and n integer or double, n possibly
 * a constant vector, Z possibly the constant column of ones; the vectors
 * are kept, not copied, wherever the library can read them as they are. */
extern "C" SEXP qb_r_shard_new(SEXP model, SEXP dims, SEXP cluster_id, SEXP y, SEXP n, SEXP X,
                               SEXP Z, SEXP offset) {
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 4)
        Rf_error("quibra: the shard's dims must be four integers");
    const int *dm = INTEGER(dims);
    const int p = dm[0], q = dm[1], nobs = dm[2], nclust = dm[3];
    SEXP vectors[] = {cluster_id, y, n};
    for (SEXP v : vectors)
        if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP)
            Rf_error("quibra: the shard's identifiers and counts must be integers or doubles");
    if (TYPEOF(X) != REALSXP || TYPEOF(Z) != REALSXP)
        Rf_error("quibra: the shard's designs must be doubles");
    if (p < 1 || q < 1 || nobs < 1 || nclust < 1 || XLENGTH(cluster_id) != nobs ||
        XLENGTH(y) != nobs || XLENGTH(n) != nobs || XLENGTH(X) != (R_xlen_t)nobs * p ||
        XLENGTH(Z) != (R_xlen_t)nobs * q ||
        (!Rf_isNull(offset) && (TYPEOF(offset) != REALSXP || XLENGTH(offset) != nobs)))
        Rf_error("quibra: a vector of the shard does not have the length that dims says");
    ShardHandle *h = new (std::nothrow) ShardHandle{};
    if (h == nullptr) Rf_error("quibra: cannot allocate a shard handle");
    h->model = Rf_asInteger(model);
    h->p = p;
    h->q = q;
    h->nobs = nobs;
    h->nclust = nclust;
    /* R's designs are read-only here: a design whose dimnames R changed
     * is a wrapper of the matrix, which REAL() would copy for writing. */
    double constant = 0.0;
    h->X = qbr::constant_value(X, &constant) ? h->host.design(X, nullptr, 0, nobs) : REAL_RO(X);
    h->Z = qbr::constant_value(Z, &constant) ? h->host.design(Z, h->X, p, nobs) : REAL_RO(Z);
    h->cluster_id_int = qbr::host_ints(cluster_id);
    if (h->cluster_id_int == nullptr) h->cluster_id = h->host.run_numbers(cluster_id);
    h->y_int = qbr::host_ints(y);
    if (h->y_int == nullptr) h->y = h->host.values(y);
    h->n = h->host.ones_for_trials(n, h->X, p, h->Z, q);
    if (h->n == nullptr) h->n_int = qbr::host_ints(n);
    if (h->n == nullptr && h->n_int == nullptr) h->n = h->host.values(n);
    h->offset = Rf_isNull(offset) ? nullptr : REAL_RO(offset);
    if (h->model == MODEL_MARGINAL) h->eta = (double *)qb_malloc((size_t)nobs * sizeof(double));
    if (h->X == nullptr || h->Z == nullptr ||
        (h->cluster_id == nullptr && h->cluster_id_int == nullptr) ||
        (h->y == nullptr && h->y_int == nullptr) || (h->n == nullptr && h->n_int == nullptr) ||
        (h->model == MODEL_MARGINAL && h->eta == nullptr)) {
        qb_free(h->eta);
        delete h;
        Rf_error("quibra: there is no memory for the shard's working data");
    }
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
    release_core(h->core);
    h->core = nullptr;

    /* Model 1's conditional intercepts start at the marginal logits, in
     * the handle's buffer, which the core keeps them in. */
    if (h->eta != nullptr)
        for (long long row = 0; row < h->nobs; ++row)
            h->eta[row] = linear_predictor(Row{h->X + row, h->nobs}, REAL(beta), h->p,
                                           h->offset != nullptr ? h->offset + row : nullptr);
    CoreBuild b;
    b.data.model = h->model;
    b.data.p = h->p;
    b.data.q = h->q;
    b.data.nobs = h->nobs;
    b.data.nclust = h->nclust;
    b.data.cluster_id = h->cluster_id;
    b.data.y = h->y;
    b.data.n = h->n;
    b.data.X = h->X;
    b.data.Z = h->Z;
    b.data.offset = h->offset;
    b.data.cluster_id_int = h->cluster_id_int;
    b.data.y_int = h->y_int;
    b.data.n_int = h->n_int;
    b.data.lean_records = true;
    b.data.eta_record = h->eta;
    b.settings.rule = adaptive ? ClusterRule::Adaptive : ClusterRule::Fixed;
    b.settings.points = op[1];
    b.settings.deconvolution_points = deconvolution_points(op[0], op[1], op[2]);
    b.settings.threads = op[3];
    b.settings.caller = "quibra";
    b.core = nullptr;
    b.status = SETUP_FAILED;
    const bool finished = run_with_recovery(build_core, &b);
    if (!finished || b.status != SETUP_OK) {
        release_core(b.core);
        Rf_error("quibra: the shard's working data could not be built (see the message above)");
    }
    b.core->state()->lambda = Rf_asReal(lambda);
    h->core = b.core;
    return Rf_ScalarLogical(TRUE);
}

/* shard_pass(handle, beta, alpha, full): one pass over the shard's clusters
 * at (beta, alpha): list(logL, U, H, B, deconvolution_failures,
 * mode_failures), U, H (observed information) and B (the sum of the outer
 * products of the cluster scores) column-major; with full FALSE the
 * log-likelihood and failures only, as a line search needs them. */
namespace {

/* One pass of the handle's core at theta (p + q doubles).  Before it, the
 * core may be lent records to fill (the results' fitted means and
 * posterior moments), given in lent and taken back before anything can
 * end the call: the core must not keep or free them.  A pass that fails
 * or is stopped ends in an R error. */
struct LentRecords {
    double *fit = nullptr, *post_mean = nullptr, *post_sd = nullptr;
};

void pass_or_error(ShardHandle *h, const double *theta, bool derivatives, CorePass *c,
                   const LentRecords &lent = LentRecords{}) {
    FitState *st = h->core->state();
    c->core = h->core;
    c->theta = theta;
    c->request.information = derivatives ? Information::Observed : Information::None;
    c->request.outer_product_too = derivatives;
    c->outcome = PassOutcome::Failed;
    st->fit = lent.fit;
    st->post_mean = lent.post_mean;
    st->post_sd = lent.post_sd;
    bool stopped = false;
    quibra_set_cancel_hook(pass_interrupted, &stopped);
    const bool finished = run_with_recovery(run_core_pass, c);
    quibra_set_cancel_hook(nullptr, nullptr);
    st->fit = nullptr;
    st->post_mean = nullptr;
    st->post_sd = nullptr;
    if (!finished || c->outcome == PassOutcome::Failed) {
        release_core(h->core);
        h->core = nullptr;
        Rf_error("quibra: a pass over the shard met a library error (see the message above)");
    }
    if (stopped || c->outcome == PassOutcome::Stopped) {
        /* A stopped pass leaves partial sums and a core that stops every
         * later pass: the core goes, and the next fit configures it anew.
         * The interrupt that R took in the hook is raised again, so that
         * the worker answers nothing. */
        release_core(h->core);
        h->core = nullptr;
        raise(SIGINT);
        R_CheckUserInterrupt();
        Rf_error("quibra: the pass over the shard was interrupted");
    }
}

}  // namespace

extern "C" SEXP qb_r_shard_pass(SEXP handle, SEXP beta, SEXP alpha, SEXP full) {
    ShardHandle *h = handle_of(handle);
    core_of(handle);
    const int np = h->p + h->q;
    SEXP theta = PROTECT(Rf_allocVector(REALSXP, np + 1));
    read_parameters(h, beta, alpha, REAL(theta));
    const bool derivatives = Rf_asLogical(full) == TRUE;
    CorePass c;
    pass_or_error(h, REAL(theta), derivatives, &c);

    const char *names[] = {"logL", "U", "H", "B", "deconvolution_failures", "mode_failures", ""};
    SEXP out = PROTECT(named_list(names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(c.sums.logL));
    if (derivatives) {
        SET_VECTOR_ELT(out, 1, real_copy(c.sums.score, np));
        SET_VECTOR_ELT(out, 2, real_copy(c.sums.information, (R_xlen_t)np * np));
        SET_VECTOR_ELT(out, 3, real_copy(c.sums.outer_product, (R_xlen_t)np * np));
    }
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger((int)c.sums.deconvolution_failures));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger((int)c.sums.mode_failures));
    UNPROTECT(2);
    return out;
}

namespace {

/* One fact of the shard's data, for run_with_recovery. */
struct ShardFact {
    FitCore *core;
    int what;
    const double *arg;
    SEXP out; /* allocated by the caller, filled here */
    bool available;
};

void form_fact(void *context) {
    ShardFact &f = *static_cast<ShardFact *>(context);
    FitCore *core = f.core;
    switch (f.what) {
    case 0: {
        double logL = 0.0;
        f.available = core->logistic_sums(f.arg, &logL, REAL(VECTOR_ELT(f.out, 1)),
                                          REAL(VECTOR_ELT(f.out, 2)));
        REAL(VECTOR_ELT(f.out, 0))[0] = logL;
        break;
    }
    case 2: {
        PredictorSpread s;
        f.available = core->predictor_spread(f.arg, &s);
        double *v = REAL(f.out);
        v[0] = s.least_log_sd;
        v[1] = s.largest_log_sd;
        v[2] = s.sum;
        v[3] = s.sum_of_squares;
        v[4] = (double)s.count;
        break;
    }
    case 3: {
        long long count = 0;
        f.available = core->saturated_clusters(f.arg, &count);
        REAL(f.out)[0] = (double)count;
        break;
    }
    case 4: {
        MomentSums m;
        f.available = core->moment_sums(f.arg, &m);
        double *v = REAL(f.out);
        v[0] = (double)m.with_trials;
        v[1] = (double)m.measured;
        v[2] = m.sum;
        v[3] = m.sum_of_squares;
        v[4] = m.noise;
        v[5] = (double)m.clusters;
        break;
    }
    default:
        f.available = false;
    }
}

/* The runs of the SD design, copied out of the core into R vectors. */
struct ShardDesign {
    FitCore *core;
    SdDesign design;
    bool available;
};

void form_design(void *context) {
    ShardDesign &d = *static_cast<ShardDesign *>(context);
    d.available = d.core->sd_design(&d.design);
}

SEXP design_of(FitCore *core) {
    ShardDesign d{core, SdDesign{}, false};
    if (!run_with_recovery(form_design, &d) || !d.available) return R_NilValue;
    const SdDesign &z = d.design;
    const char *names[] = {"rows", "counts", "informative", ""};
    SEXP out = PROTECT(named_list(names));
    SET_VECTOR_ELT(out, 0, real_copy(z.rows, (R_xlen_t)z.runs * z.q));
    SEXP counts = Rf_allocVector(REALSXP, (R_xlen_t)z.runs);
    SET_VECTOR_ELT(out, 1, counts);
    SEXP informative = Rf_allocVector(INTSXP, (R_xlen_t)z.runs);
    SET_VECTOR_ELT(out, 2, informative);
    for (long long r = 0; r < z.runs; ++r) {
        REAL(counts)[r] = (double)z.counts[r];
        INTEGER(informative)[r] = z.informative[r] != 0 ? 1 : 0;
    }
    UNPROTECT(1);
    return out;
}

}  // namespace

/* shard_fact(handle, what, arg): the shard's part of one fact of the data
 * that the iteration's start and edge tests ask for, or NULL where the
 * shard cannot form it.  what: 0 the logistic regression's sums at beta
 * (arg, or NULL for glm.fit's first least-squares problem):
 * list(logL, score, information); 1 the SD design's runs: list(rows,
 * counts, informative); 2 the predictor's spread at theta: c(least log SD,
 * largest log SD, sum, sum of squares, count); 3 the saturated clusters at
 * theta; 4 the moment sums at beta: c(with trials, measured, sum, sum of
 * squares, noise, clusters).  The master adds the shards' parts in shard
 * order. */
extern "C" SEXP qb_r_shard_fact(SEXP handle, SEXP what, SEXP arg) {
    FitCore *core = core_of(handle);
    const FitState *st = core->state();
    const int kind = Rf_asInteger(what), p = st->p, np = st->p + st->q;
    if (kind == 1) return design_of(core);
    if (kind < 0 || kind > 4) Rf_error("quibra: no such fact of the shard's data");
    const R_xlen_t length = kind == 2 || kind == 3 ? np : p;
    if (!(kind == 0 && Rf_isNull(arg)) && (TYPEOF(arg) != REALSXP || XLENGTH(arg) != length))
        Rf_error("quibra: the shard was given parameters of the wrong lengths");
    SEXP out;
    if (kind == 0) {
        const char *names[] = {"logL", "score", "information", ""};
        out = PROTECT(named_list(names));
        SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, 1));
        SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, p));
        SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, (R_xlen_t)p * p));
    } else {
        out = PROTECT(Rf_allocVector(REALSXP, kind == 2 ? 5 : kind == 3 ? 1 : 6));
    }
    ShardFact f{core, kind, Rf_isNull(arg) ? nullptr : REAL(arg), out, false};
    const bool finished = run_with_recovery(form_fact, &f);
    UNPROTECT(1);
    return finished && f.available ? out : R_NilValue;
}

namespace {

struct ShardResults {
    const FitState *st;
    const double *theta, *fit;
    double *logit, *prob, *sd;
};

/* The per-row results at the state's pass: the marginal logit and
 * probability of each row (model 2's by the deconvolution rule from its
 * conditional logit X beta + offset, model 1's its conditional intercept
 * and the fitted mean the pass wrote) and its SD. */
void shard_row_results(void *context, long long begin, long long end) {
    const ShardResults *c = static_cast<const ShardResults *>(context);
    const FitState *st = c->st;
    for (long long row = begin; row < end; ++row) {
        const double sigma = exp(log_sd(st, c->theta + st->p, row));
        double logit, prob;
        if (st->model == MODEL_CONDITIONAL) {
            marginal_mean(st, linear_predictor(st, c->theta, row), sigma, &logit, &prob);
        } else {
            logit = st->eta[row];
            prob = c->fit[row];
        }
        c->logit[row] = logit;
        c->prob[row] = prob;
        c->sd[row] = sigma;
    }
}

}  // namespace

/* shard_results(handle, beta, alpha): a full pass at (beta, alpha) and the
 * per-row and per-cluster results it leaves, in the shard's (cluster)
 * order: list(eta, fitted, sd, ranef_mean, ranef_sd, logL), eta model 1's
 * conditional intercepts and model 2's marginal logits. */
extern "C" SEXP qb_r_shard_results(SEXP handle, SEXP beta, SEXP alpha) {
    ShardHandle *h = handle_of(handle);
    core_of(handle);
    const long long nobs = h->nobs;
    const int nc = h->nclust, np = h->p + h->q;
    const char *names[] = {"eta", "fitted", "sd", "ranef_mean", "ranef_sd", "logL", ""};
    SEXP out = PROTECT(named_list(names));
    SEXP theta = PROTECT(Rf_allocVector(REALSXP, np + 1));
    read_parameters(h, beta, alpha, REAL(theta));
    SEXP eta = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 0, eta);
    SEXP fitted = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 1, fitted);
    SEXP sd = Rf_allocVector(REALSXP, nobs);
    SET_VECTOR_ELT(out, 2, sd);
    SEXP post_mean = Rf_allocVector(REALSXP, nc);
    SET_VECTOR_ELT(out, 3, post_mean);
    SEXP post_sd = Rf_allocVector(REALSXP, nc);
    SET_VECTOR_ELT(out, 4, post_sd);
    /* Model 1's fitted means go straight into the vector returned; model
     * 2's are made from its logits below. */
    LentRecords lent;
    lent.fit = h->model == MODEL_MARGINAL ? REAL(fitted) : nullptr;
    lent.post_mean = REAL(post_mean);
    lent.post_sd = REAL(post_sd);
    CorePass c;
    pass_or_error(h, REAL(theta), true, &c, lent);
    FitState *st = h->core->state();
    ShardResults each{st, REAL(theta), REAL(fitted), REAL(eta), REAL(fitted), REAL(sd)};
    run_index_ranges(st, nobs, 512, shard_row_results, &each);
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(c.sums.logL));
    UNPROTECT(2);
    return out;
}

/* shard_return_memory(): the heap's free memory given back to the system.
 * A worker frees its shards' data frames once their designs are built; the
 * C library keeps what they held for later requests, which the worker's
 * working data, smaller, do not need: the worker's footprint is what it
 * holds.  TRUE where the C library can give it back. */
extern "C" SEXP qb_r_shard_return_memory(void) {
#ifdef __GLIBC__
    malloc_trim(0);
    return Rf_ScalarLogical(TRUE);
#else
    return Rf_ScalarLogical(FALSE);
#endif
}
