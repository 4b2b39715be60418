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
    } vectors[] = {{"cluster_id", d->cluster_id == nullptr},
                   {"y", d->y == nullptr},
                   {"n", d->n == nullptr},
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
    return data_vectors_present(d) && counts_are_binomial("quibra_fit", d->nobs, d->y, d->n);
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
    st->safeguarded.fixed = o->fixed;
    st->trace_on = o->trace_path != nullptr;
    st->threads = o->threads;
}

/* The starting conditional intercepts from beta: the caller's (model 1,
 * where given), or the marginal logits. */
void fill_starting_eta(const qb_data *d, const qb_result *r, const double *beta, double *eta) {
    for (int i = 0; i < d->nobs; ++i) {
        if (r->eta != nullptr && d->model == MODEL_MARGINAL && isfinite(r->eta[i])) {
            eta[i] = r->eta[i];
            continue;
        }
        eta[i] = linear_predictor(Row{d->X + i, d->nobs}, beta, d->p,
                                  d->offset != nullptr ? d->offset + i : nullptr);
    }
}

/* beta from the logistic regression, unless that regression fails. */
void start_from_logistic(FitState *st) {
    const int p = st->p;
    double *beta = st->safeguarded.edge.kept, *grad = st->safeguarded.edge.beta, *info = st->safeguarded.edge.info,
           *factor = st->safeguarded.edge.factor;
    if (p == 0 || !logistic_start(st, beta, grad, info, factor)) return;
    memcpy(st->beta->data, beta, (size_t)p * sizeof(double));
}

/* The start of the SD (QB_START_LOGISTIC_SD).  A given SD far from the
 * estimate can start the iteration on a slope where the steps are tiny next
 * to the distance to go (large binomial totals with a small SD: an SD of 1
 * makes every cluster's integrand a narrow peak at the wrong place, and the
 * iteration crawls).  Where the data measure it, the SD starts from a
 * moment estimate: the between-cluster variance of the empirical logits
 * about the logistic fit, less their sampling variance.  An empirical logit
 * is close to the logit, with that variance, only with enough successes and
 * failures; where fewer than 9 in 10 observations have kMinCount of each
 * (binary data, small counts) the SD stays as given. */
const double kSmallestStartSd = 1e-4, kLargestStartSd = 10.0;
const double kMinCount = 5.0;

/* a with Z a = 1, so that alpha + c a moves every row's log SD by c;
 * false when no such a exists (the constant is not in Z's column space).
 * A and F are q x q scratch. */
bool common_log_sd_direction(const FitState *st, double *a, double *A, double *F) {
    const int q = st->q;
    const long long nobs = st->nobs;
    if (q == 0 || nobs == 0) return false;
    for (int s = 0; s < q; ++s) {
        double t = 0.0;
        for (long long i = 0; i < nobs; ++i) t += st->Z[s * nobs + i];
        a[s] = t;
        for (int u = 0; u <= s; ++u) {
            double c = 0.0;
            for (long long i = 0; i < nobs; ++i) c += st->Z[s * nobs + i] * st->Z[u * nobs + i];
            A[(long long)s * q + u] = A[(long long)u * q + s] = c;
        }
    }
    if (!cholesky(A, F, q)) return false;
    cholesky_solve(F, a, q);
    for (long long i = 0; i < nobs; ++i) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += st->Z[t * nobs + i] * a[t];
        if (!(fabs(s - 1.0) <= 1e-8)) return false;
    }
    return true;
}

/* The moment estimate of the random-intercept variance from the
 * empirical logits log((y + 1/2) / (n - y + 1/2)) less the logistic fit's
 * logits: each cluster's precision-weighted mean residual, their variance
 * across the clusters less the mean of their sampling variances.  0 where
 * that is not larger than the sampling variance (the data do not measure
 * it, or too few observations have the counts for it). */
double moment_variance(const FitState *st, const double *beta) {
    const long long nobs = st->nobs;
    double sum = 0.0, sum_sq = 0.0, noise = 0.0;
    int clusters = 0;
    long long with_trials = 0, measured = 0;
    for (long long row = 0; row < nobs; ++row) {
        if (!(st->n[row] > 0.0)) continue;
        ++with_trials;
        if (st->y[row] >= kMinCount && st->n[row] - st->y[row] >= kMinCount) ++measured;
    }
    if (!(measured >= 0.9 * (double)with_trials) || measured == 0) return 0.0;
    for (int i = 0; i < st->nclust; ++i) {
        double weight = 0.0, weighted = 0.0;
        for (long long row = st->cluster_begin[i]; row < st->cluster_begin[i + 1]; ++row) {
            const double y = st->y[row], n = st->n[row];
            if (!(y >= kMinCount && n - y >= kMinCount)) continue;
            const double eta = linear_predictor(st, beta, row);
            const double w = 1.0 / (1.0 / (y + 0.5) + 1.0 / (n - y + 0.5));
            weight += w;
            weighted += w * (log((y + 0.5) / (n - y + 0.5)) - eta);
        }
        if (!(weight > 0.0)) continue;
        const double mean = weighted / weight;
        sum += mean;
        sum_sq += mean * mean;
        noise += 1.0 / weight;
        ++clusters;
    }
    if (clusters < 2) return 0.0;
    const double centre = sum / clusters;
    const double spread = (sum_sq - clusters * centre * centre) / (clusters - 1);
    const double sampling = noise / clusters;
    const double between = spread - sampling;
    return between > sampling && isfinite(between) ? between : 0.0;
}

/* alpha moved along a (Z a = 1) so that the mean log SD over the rows is
 * that of the moment estimate, where there is one. */
void start_sd_from_moments(FitState *st) {
    const int q = st->q;
    if (q == 0 || st->nobs == 0) return;
    double *a = st->safeguarded.edge.kept, *A = st->safeguarded.edge.info, *F = st->safeguarded.edge.factor;
    if (!common_log_sd_direction(st, a, A, F)) return;
    const double variance = moment_variance(st, st->beta->data);
    if (!(variance > 0.0)) return;
    const double sd = fmin(fmax(sqrt(variance), kSmallestStartSd), kLargestStartSd);
    double mean_log_sd = 0.0;
    const long long nobs = st->nobs;
    for (long long row = 0; row < nobs; ++row) mean_log_sd += log_sd(st, st->alpha->data, row);
    const double shift = log(sd) - mean_log_sd / (double)nobs;
    for (int t = 0; t < q; ++t) st->alpha->data[t] += shift * a[t];
}

/* An interrupted fit returns the parameters of its last completed
 * iteration, which the line search left in the state, and no inference. */
void write_interrupted(FitState *st, qb_result *r) {
    const int np = st->npar;
    for (int k = 0; k < st->p; ++k) r->beta[k] = st->beta->data[k];
    for (int k = 0; k < st->q; ++k) r->alpha[k] = st->alpha->data[k];
    if (r->covariance != nullptr)
        for (long long e = 0; e < (long long)np * np; ++e) r->covariance[e] = NAN;
    r->logL = NAN;
    r->last_step = st->safeguarded.step_se;
    r->iterations = st->iter;
    r->deconvolution_failures = st->deconvolution_failures;
    r->mode_failures = st->mode_failures;
    r->information_positive_definite = 0;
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
    for (long long pos = begin; pos < end; ++pos) {
        double logit, prob;
        if (st->model == MODEL_CONDITIONAL) {
            marginal_mean(st, st->eta[pos], exp(log_sd(st, st->alpha->data, pos)), &logit, &prob);
        } else {
            logit = st->eta[pos];
            prob = st->fit[pos];
        }
        if (r->eta != nullptr) r->eta[pos] = logit;
        if (r->fitted != nullptr) r->fitted[pos] = prob;
        if (r->sd != nullptr) {
            r->sd[pos] = exp(log_sd(st, st->alpha->data, pos));
        }
    }
}

void write_fit_results(FitState *st, qb_result *r, int status) {
    const int np = st->npar, nc = st->nclust;
    if (r->diverging != nullptr)
        for (int k = 0; k < np; ++k) r->diverging[k] = st->safeguarded.diverging[k];
    if (status == QB_INTERRUPTED) return write_interrupted(st, r);
    r->information_positive_definite = modern_covariance(st, r->covariance) ? 1 : 0;
    if ((status == QB_BOUNDARY || st->safeguarded.vanished.on) && r->covariance != nullptr)
        boundary_covariance(st, r->covariance);
    for (int k = 0; k < st->p; ++k) r->beta[k] = st->beta->data[k];
    if (status == QB_BOUNDARY || st->safeguarded.vanished.on) boundary_alpha(st, r->alpha);
    else
        for (int k = 0; k < st->q; ++k) r->alpha[k] = st->alpha->data[k];
    ObservationResults each{st, r};
    run_index_ranges(st, st->nobs, kResultChunk, write_observation_results, &each);
    if (r->cluster_scores != nullptr)
        for (int i = 0; i < nc; ++i)
            for (int k = 0; k < np; ++k)
                r->cluster_scores[(long long)k * nc + i] = st->scores[(long long)i * np + k];
    if (r->ranef_mean != nullptr) memcpy(r->ranef_mean, st->post_mean, (size_t)nc * sizeof(double));
    if (r->ranef_sd != nullptr) memcpy(r->ranef_sd, st->post_sd, (size_t)nc * sizeof(double));
    r->logL = st->logL;
    r->last_step = st->safeguarded.step_se;
    r->iterations = st->iter;
    r->deconvolution_failures = st->deconvolution_failures;
    r->mode_failures = st->mode_failures;
}

/* The scratch of the boundary and separation handling and of the logistic
 * fit; false when it cannot be had. */
/* The q-sized scratch of the boundary tests, carved from one block. */
bool allocate_sd_space(FitState *st) {
    const size_t q = (size_t)st->q, qq = q * q;
    const size_t count = 7 * qq + 8 * q + 1;
    double *at = (double *)qb_malloc(count * sizeof(double));
    if (at == nullptr) return false;
    memset(at, 0, count * sizeof(double));
    st->safeguarded.sd_block = at;
    auto take = [&at](size_t n) {
        double *a = at;
        at += n;
        return a;
    };
    SdSpaceWork &w = st->safeguarded.sd_space;
    w.gram = take(qq);
    w.vectors = take(qq);
    w.values = take(q);
    w.basis = take(qq);
    w.normal = take(qq);
    w.factor = take(qq);
    w.rhs = take(q);
    w.coords = take(q);
    w.combination = take(q);
    w.null = take(qq);
    w.sum = take(q);
    w.column = take(q);
    st->safeguarded.vanished.basis = take(qq);
    st->safeguarded.vanished.drift = take(q);
    st->safeguarded.constant_combination = take(q);
    return true;
}

bool allocate_limit_work(FitState *st) {
    const long long np = st->npar;
    st->safeguarded.limit_work = (double *)qb_malloc((size_t)(4 * np + 3 * np * np) * sizeof(double));
    st->safeguarded.work = (double *)qb_malloc((size_t)(3 * np + 3 * np * np) * sizeof(double));
    st->safeguarded.diverging = (int *)qb_malloc((size_t)np * sizeof(int));
    st->safeguarded.held_rows = (bool *)qb_malloc(((size_t)st->nobs + 1) * sizeof(bool));
    if (st->safeguarded.limit_work == nullptr || st->safeguarded.work == nullptr || st->safeguarded.diverging == nullptr ||
        st->safeguarded.held_rows == nullptr) {
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        return false;
    }
    memset(st->safeguarded.diverging, 0, (size_t)np * sizeof(int));
    EdgeWork &w = st->safeguarded.edge;
    double *at = st->safeguarded.limit_work;
    for (double **v : {&w.kept, &w.beta, &w.grad, &w.trial}) {
        *v = at;
        at += np;
    }
    for (double **m : {&w.info, &w.factor, &w.reduced_factor}) {
        *m = at;
        at += np * np;
    }
    NewtonWork &nw = st->safeguarded.newton;
    at = st->safeguarded.work;
    for (double **v : {&nw.theta0, &nw.step, &nw.score0}) {
        *v = at;
        at += np;
    }
    for (double **m : {&nw.A, &nw.F, &nw.G}) {
        *m = at;
        at += np * np;
    }
    if (!allocate_sd_space(st)) {
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        return false;
    }
    return allocate_logistic_partials(st);
}

void release(FitState *st) {
    qb_free(st->safeguarded.sd_block);
    qb_free(st->safeguarded.held_rows);
    qb_free(st->safeguarded.limit_work);
    qb_free(st->safeguarded.work);
    qb_free(st->safeguarded.logistic_partials);
    qb_free(st->safeguarded.diverging);
    release_working_data(st);
    qb_free(st);
}

/* The records of one call, and how it ended. */
struct FitCall {
    FitState *st;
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
    const SetupStatus setup = build_working_data(st, d->cluster_id, d->y, d->n, d->X, r->beta,
                                                 d->Z, r->alpha, nullptr, d->offset);
    if (setup != SETUP_OK) {
        c.status = setup == SETUP_REJECTED ? QB_REJECTED : QB_LIBRARY_ERROR;
        return;
    }
    st->U = create_matrix(st->npar, 1, MAT_KEEP);
    st->H = create_matrix(st->npar, st->npar, MAT_KEEP);
    if (!allocate_limit_work(st)) {
        c.status = QB_LIBRARY_ERROR;
        return;
    }
    if (o->start == QB_START_LOGISTIC || o->start == QB_START_LOGISTIC_SD) start_from_logistic(st);
    fill_starting_eta(d, r, st->beta->data, st->eta);
    if (o->start == QB_START_LOGISTIC_SD) start_sd_from_moments(st);
    if (r->start_beta != nullptr)
        memcpy(r->start_beta, st->beta->data, (size_t)st->p * sizeof(double));
    trace_modern_header(st, o->steps);
    const int status = run_modern_newton(st, o->steps);
    trace_modern_end(st, status);
    write_fit_results(st, r, status);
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
    FitCall call{st, d, o, r, QB_LIBRARY_ERROR};
    const bool finished = run_with_recovery(fit_default, &call);
    release(st);
    return r->status = finished ? call.status : QB_LIBRARY_ERROR;
}
