/* The modern fitting entry point quibra_fit: checks its records, builds the
 * working data, runs the safeguarded iteration and writes the results, all
 * evaluated at the returned estimates. */
#include <math.h>
#include <setjmp.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "../error/recovery.h"
#include "../host/host.h"
#include "../matrix/dense_solve.h"
#include "../matrix/matrix.h"
#include "../quadrature/rule_average.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "argument_checks.h"
#include "fit_constants.h"
#include "fit_state.h"
#include "recovery_guard.h"
#include "safeguarded_newton.h"
#include "nested_fit.h"
#include "quibra_fit.h"

namespace qb {

/* The marginal mean of one observation with conditional logit eta and SD
 * sigma, by the deconvolution rule, as its logit and its probability:
 * log A - log B and A / (A + B) from the averages of p and of 1 - p, each
 * with full relative accuracy in its tail. */
void marginal_mean(const FitState *st, double eta, double sigma, double *logit, double *prob) {
    const RuleSums s = rule_sums<TailNodes>(eta, sigma, st->dec_z, st->dec_w, st->dec_n,
                                            RuleSumsWanted::kAverages);
    *logit = log(s.A) - log(s.B);
    *prob = s.A / (s.A + s.B);
}

namespace {

bool stored_rule_size(int n) { return n == 3 || n == 5 || n == 10 || n == 20 || n == 50; }

bool reject(const char *why) {
    err_printf("quibra_fit: %s\n", why);
    return false;
}

/* The data vectors that the sizes call for: X with p > 0, Z with q > 0;
 * the offset is optional. */
bool data_vectors_present(const qb_data *d) {
    const struct {
        const char *name;
        bool missing;
    } vectors[] = {{"cluster_id", d->cluster_id == nullptr && d->cluster_id_int == nullptr},
                   {"y", d->y == nullptr && d->y_int == nullptr},
                   {"n", d->n == nullptr && d->n_int == nullptr},
                   {"X", d->p > 0 && d->X == nullptr},
                   {"Z", d->q > 0 && d->Z == nullptr}};
    for (const auto &v : vectors)
        if (v.missing) {
            err_printf("quibra_fit: the data vector %s is NULL.\n", v.name);
            return false;
        }
    return true;
}

bool check_data(const qb_data *d) {
    if (d->model != MODEL_MARGINAL && d->model != MODEL_CONDITIONAL)
        return reject("model must be 1 (marginalized) or 2 (conditional).");
    if (d->p < 0 || d->q < 0 || d->nobs < 0 || d->nclust < 0)
        return reject("p, q, nobs and nclust must not be negative.");
    if (d->p + d->q == 0) return reject("the model has no parameters (p + q = 0).");
    if ((long long)d->p + d->q > 46340) return reject("the model has too many parameters.");
    if (d->nobs == 0) return reject("nobs is 0: there are no observations to fit.");
    return data_vectors_present(d) && counts_are_binomial("quibra_fit", d->nobs, CountView(d->y, d->y_int),
                                                         CountView(d->n, d->n_int));
}

bool check_options(const qb_options *o) {
    if (o->rule != QB_RULE_ADAPTIVE && o->rule != QB_RULE_FIXED)
        return reject("rule must be 0 (adaptive) or 1 (fixed).");
    if (o->rule == QB_RULE_ADAPTIVE && (o->points < 1 || o->points > kMaxComputedPoints))
        return reject("the adaptive rule takes 1 to 100 points.");
    if (o->rule == QB_RULE_FIXED && !stored_rule_size(o->points))
        return reject("the fixed rule takes 3, 5, 10, 20 or 50 points.");
    if (o->deconvolution_points < 0 || o->deconvolution_points > kMaxComputedPoints)
        return reject("deconvolution_points must be 0 (the default) or 1 to 100.");
    if (o->steps != QB_STEPS_NEWTON && o->steps != QB_STEPS_HALF)
        return reject("steps must be 0 (Newton) or 1 (half steps).");
    if (o->maxiter < 0) return reject("maxiter must not be negative.");
    if (!(o->tol > 0.0) || !isfinite(o->tol)) return reject("tol must be a positive number.");
    if (!(o->lambda >= 0.0) || !isfinite(o->lambda))
        return reject("lambda must be a finite number >= 0.");
    if (o->threads < 0) return reject("threads must not be negative.");
    if (o->start != QB_START_GIVEN && o->start != QB_START_LOGISTIC &&
        o->start != QB_START_LOGISTIC_SD)
        return reject("start must be 0 (the given values), 1 (the logistic regression) or 2 "
                      "(the logistic regression and a moment estimate of the SD).");
    return true;
}

/* The starting values in v[0 .. count - 1], named for the first that is
 * not finite. */
bool starts_finite(const char *name, const double *v, int count) {
    for (int k = 0; k < count; ++k)
        if (!isfinite(v[k])) {
            err_printf("quibra_fit: the starting value %s[%d] = %g is not finite.\n", name, k, v[k]);
            return false;
        }
    return true;
}

bool check_result(const qb_data *d, const qb_result *r) {
    if ((d->p > 0 && r->beta == nullptr) || (d->q > 0 && r->alpha == nullptr))
        return reject("the result record needs beta and alpha with the starting values.");
    return starts_finite("beta", r->beta, d->p) && starts_finite("alpha", r->alpha, d->q);
}

void configure(FitState *st, const qb_data *d, const qb_options *o) {
    st->model = d->model;
    st->p = d->p;
    st->q = d->q;
    st->npar = d->p + d->q;
    st->nobs = d->nobs;
    st->nclust = d->nclust;
    st->nquad = o->points;
    st->tol_in = o->tol;
    st->lambda = o->lambda;
    st->maxiter_in = o->maxiter;
    st->adaptive = o->rule == QB_RULE_ADAPTIVE;
    st->dec_n = deconvolution_points(o->rule, o->points, o->deconvolution_points);
    st->settings = PassSettings{};
    st->settings.rule = st->adaptive ? ClusterRule::Adaptive : ClusterRule::Fixed;
    st->settings.points = st->nquad;
    st->settings.deconvolution_points = st->dec_n;
    st->settings.threads = o->threads;
    st->trace_path = o->trace_path;
    st->trace_on = o->trace_path != nullptr;
    st->threads = o->threads;
}

/* The starting conditional intercepts from beta: the caller's (model 1,
 * where given), or the marginal logits. */
void fill_starting_eta(const qb_data *d, const qb_result *r, const double *beta, double *eta) {
    if (eta == nullptr) return; /* model 2 forms them in each pass */
    for (int i = 0; i < d->nobs; ++i) {
        if (r->eta != nullptr && d->model == MODEL_MARGINAL && isfinite(r->eta[i])) {
            eta[i] = r->eta[i];
            continue;
        }
        eta[i] = linear_predictor(Row{d->X + i, d->nobs}, beta, d->p,
                                  d->offset != nullptr ? d->offset + i : nullptr);
    }
}

/* The per-observation results: model 2's marginal means, each by the
 * deconvolution rule from its conditional logit, and model 1's conditional
 * intercepts and marginal means as the last pass left them. */
struct ObservationResults {
    const FitState *st;
    qb_result *r;
};

const long long kResultChunk = 512;

void write_observation_results(void *context, long long begin, long long end) {
    const ObservationResults *c = static_cast<const ObservationResults *>(context);
    const FitState *st = c->st;
    qb_result *r = c->r;
    /* Without them model 2 keeps no per-row intercepts (st->eta NULL). */
    const bool means = r->eta != nullptr || r->fitted != nullptr;
    for (long long pos = begin; pos < end; ++pos) {
        double logit = NAN, prob = NAN;
        if (means && st->model == MODEL_CONDITIONAL) {
            marginal_mean(st, st->eta[pos], exp(log_sd(st, st->alpha->data, pos)), &logit, &prob);
        } else if (means) {
            logit = st->eta[pos];
            prob = st->fit != nullptr ? st->fit[pos] : NAN;
        }
        if (r->eta != nullptr) r->eta[pos] = logit;
        if (r->fitted != nullptr) r->fitted[pos] = prob;
        if (r->sd != nullptr) {
            r->sd[pos] = exp(log_sd(st, st->alpha->data, pos));
        }
    }
}

/* The estimates into the core's parameters, for the per-observation
 * results. */
void set_state_parameters(FitState *st, const SafeguardedFit &fit) {
    for (int k = 0; k < fit.p; ++k) st->beta->data[k] = fit.theta[k];
    for (int k = 0; k < fit.q; ++k) st->alpha->data[k] = fit.theta[fit.p + k];
}

/* The results at the estimates: the iteration's own (theta, covariance,
 * edges) and those the core's last pass left per cluster and observation. */
void write_fit_results(FitState *st, SafeguardedFit &fit, qb_result *r, int status) {
    const int np = fit.npar, nc = st->nclust;
    if (r->diverging != nullptr)
        for (int k = 0; k < np; ++k) r->diverging[k] = fit.diverging[k];
    if (status == QB_INTERRUPTED) return write_interrupted(fit, r);
    write_estimates(fit, status, r);
    set_state_parameters(st, fit);
    ObservationResults each{st, r};
    run_index_ranges(st, st->nobs, kResultChunk, write_observation_results, &each);
    /* The working data keeps these in the caller's vectors where given. */
    auto copy_out = [](double *to, const double *from, size_t count) {
        if (to != nullptr && to != from) memcpy(to, from, count * sizeof(double));
    };
    copy_out(r->cluster_scores, st->scores, (size_t)nc * (size_t)np);
    if (r->score_sum != nullptr) memcpy(r->score_sum, fit.U, (size_t)np * sizeof(double));
    copy_out(r->ranef_mean, st->post_mean, (size_t)nc);
    copy_out(r->ranef_sd, st->post_sd, (size_t)nc);
    r->logL = fit.logL;
    r->last_step = fit.step_se;
    r->iterations = fit.iter;
    r->deconvolution_failures = (int)fit.deconvolution_failures;
    r->mode_failures = (int)fit.mode_failures;
}

/* The iteration's progress into the trace, through the state's fields
 * that the trace reads. */
class TraceListener final : public SafeguardedListener {
public:
    explicit TraceListener(FitState *st) : st_(st) {}
    void iteration(const SafeguardedFit &fit, const char *information, double step_length,
                   int halvings) override {
        if (!st_->trace_on) return;
        sync(fit);
        trace_modern_iteration(st_, information, step_length, halvings);
    }
    void sync(const SafeguardedFit &fit) {
        st_->iter = fit.iter;
        st_->logL = fit.logL;
        st_->dmax = fit.dmax;
        st_->deconvolution_failures = (int)fit.deconvolution_failures;
        st_->mode_failures = (int)fit.mode_failures;
        set_state_parameters(st_, fit);
    }

private:
    FitState *st_;
};

void release(FitState *st, SafeguardedFit *fit) {
    release_safeguarded_fit(fit);
    release_data_facts(st);
    release_working_data(st);
    qb_free(st);
}

SafeguardedSettings iteration_settings(const qb_data *d, const qb_options *o) {
    SafeguardedSettings s;
    s.model = d->model;
    s.lambda = o->lambda;
    s.tol = o->tol;
    s.maxiter = o->maxiter;
    s.fixed = o->fixed;
    s.adaptive = o->rule == QB_RULE_ADAPTIVE;
    s.points = o->points;
    return s;
}

/* The records of one call, and how it ended. */
struct FitCall {
    FitState *st;
    SafeguardedFit fit;
    const qb_data *d;
    const qb_options *o;
    qb_result *r;
    int status;
};

void fit_default(void *context) {
    FitCall &c = *(FitCall *)context;
    FitState *st = c.st;
    const qb_data *d = c.d;
    const qb_options *o = c.o;
    qb_result *r = c.r;
    st->host = HostViews{d->cluster_id_int, d->y_int, d->n_int, true, r->eta, r->fitted,
                         r->ranef_mean, r->ranef_sd, r->cluster_scores};
    const SetupStatus setup = build_working_data(st, d->cluster_id, d->y, d->n, d->X, r->beta,
                                                 d->Z, r->alpha, nullptr, d->offset);
    if (setup != SETUP_OK) {
        c.status = setup == SETUP_REJECTED ? QB_REJECTED : QB_LIBRARY_ERROR;
        return;
    }
    st->U = create_matrix(st->npar, 1, MAT_KEEP);
    st->H = create_matrix(st->npar, st->npar, MAT_KEEP);
    FitCore core(st);
    /* The facts the edge handling and the start ask the core for, made
     * now: storage that cannot be had ends the fit here, not an edge test
     * later. */
    SdDesign design;
    if (!allocate_logistic_partials(st) || !core.sd_design(&design)) {
        c.status = QB_LIBRARY_ERROR;
        return;
    }
    TraceListener trace(st);
    SafeguardedFit &fit = c.fit;
    if (!allocate_safeguarded_fit(core, iteration_settings(d, o), &trace, &fit, "quibra_fit")) {
        c.status = QB_LIBRARY_ERROR;
        return;
    }
    for (int k = 0; k < fit.p; ++k) fit.theta[k] = r->beta[k];
    for (int k = 0; k < fit.q; ++k) fit.theta[fit.p + k] = r->alpha[k];
    if (o->start == QB_START_LOGISTIC || o->start == QB_START_LOGISTIC_SD)
        start_from_logistic(fit, o->start == QB_START_LOGISTIC_SD);
    fill_starting_eta(d, r, fit.theta, st->eta);
    if (r->start_beta != nullptr) memcpy(r->start_beta, fit.theta, (size_t)fit.p * sizeof(double));
    trace_modern_header(st, o->steps);
    const int status = run_safeguarded_fit(fit, o->steps);
    trace.sync(fit);
    trace_modern_end(st, status);
    write_fit_results(st, fit, r, status);
    c.status = status;
}

}  // namespace

}  // namespace qb

using namespace qb;

extern "C" void qb_default_options(qb_options *o) {
    memset(o, 0, sizeof *o);
    o->rule = QB_RULE_ADAPTIVE;
    o->points = 20;
    o->steps = QB_STEPS_NEWTON;
    o->maxiter = 200;
    o->tol = 1e-6;
    o->lambda = 0.0;
    o->deconvolution_points = 0;
    o->trace_path = nullptr;
    o->threads = 1;
    o->start = QB_START_GIVEN;
}

extern "C" int quibra_fit(const qb_data *d, const qb_options *o, qb_result *r) {
    if (r == nullptr) {
        err_puts("quibra_fit: the result record is missing.\n");
        return QB_REJECTED;
    }
    r->status = QB_REJECTED;
    if (d == nullptr || o == nullptr) {
        err_puts("quibra_fit: the data or the options record is missing.\n");
        return QB_REJECTED;
    }
    if (!check_data(d) || !check_options(o) || !check_result(d, r)) return QB_REJECTED;
    if (d->unit_id != nullptr) return nested_fit(d, o, r);

    FitState *st = (FitState *)qb_malloc(sizeof(FitState));
    if (st == nullptr) {
        err_puts("quibra_fit: cannot allocate the state of the fit.\n");
        return r->status = QB_LIBRARY_ERROR;
    }
    new (st) FitState{};
    configure(st, d, o);

    /* A library error of a toolkit call ends the fit with its status; the
     * estimator's own failures come back as values. */
    FitCall call{st, SafeguardedFit{}, d, o, r, QB_LIBRARY_ERROR};
    const bool finished = run_with_recovery(fit_default, &call);
    release(st, &call.fit);
    return r->status = finished ? call.status : QB_LIBRARY_ERROR;
}
