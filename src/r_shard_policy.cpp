/* The library's safeguarded iteration run on sharded data: a pass provider
 * whose passes and facts of the data call back into R, where the master
 * sends theta to the workers.  R adds the passes' sums in shard order; the
 * facts come back as the shards' parts, in shard order, and are added
 * here in that order, from zero, so that the fit is the same bits for any
 * number of workers.  The callbacks run on R's main thread, the thread of
 * the .Call; an R error or interrupt inside one is caught there
 * (R_tryCatch), never unwinds through the policy's frames, and ends the
 * fit as failed; the condition is handed back to R, which raises it again
 * once the policy has returned.  Only the R build compiles this file. */
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <string.h>

#include "estimator/quibra_fit.h"
#include "estimator/safeguarded_newton.h"
#include "estimator/pass_provider.h"
#include "estimator/recovery_guard.h"
#include "r_calls.h"

using namespace qb;

namespace {

struct CallbackCall {
    SEXP call;
};

SEXP evaluate_callback(void *data) {
    return Rf_eval(static_cast<CallbackCall *>(data)->call, R_GlobalEnv);
}

SEXP keep_condition(SEXP condition, void *) { return condition; }

/* A list's element of type REALSXP and the given length, or NULL. */
const double *reals_of(SEXP list, int k, R_xlen_t length) {
    if (TYPEOF(list) != VECSXP || XLENGTH(list) <= k) return nullptr;
    SEXP e = VECTOR_ELT(list, k);
    return TYPEOF(e) == REALSXP && XLENGTH(e) == length ? REAL(e) : nullptr;
}

const double *reals(SEXP v, R_xlen_t length) {
    return TYPEOF(v) == REALSXP && XLENGTH(v) == length ? REAL(v) : nullptr;
}

/* The passes call evaluate(theta, information, outer_product_too) in R: a
 * list of logL, score, information, outer_product and the two failure
 * counts.  The facts call fact(what, argument) (what as the workers'
 * shard_fact numbers it): a list of every shard's part in shard order,
 * NULL for a shard that cannot form it.  Its destructor is trivial, as a
 * library error may jump over it: release() lets go of the R objects it
 * keeps. */
class RemotePassProvider final : public PassProvider {
public:
    RemotePassProvider(SEXP evaluate, SEXP fact, int p, int q, long long nclust)
        : evaluate_(evaluate), fact_(fact), p_(p), q_(q), nclust_(nclust) {}

    void release() {
        SEXP *kept[] = {&answer_, &condition_, &design_};
        for (SEXP *k : kept) {
            if (*k != R_NilValue) R_ReleaseObject(*k);
            *k = R_NilValue;
        }
    }

    int fixed_effect_count() const override { return p_; }
    int sd_coefficient_count() const override { return q_; }
    long long cluster_count() const override { return nclust_; }
    bool cancelled() override { return condition_ != R_NilValue; }

    PassOutcome evaluate(const double *theta, const PassRequest &request,
                         PassSums *sums) override {
        *sums = PassSums{};
        if (condition_ != R_NilValue) return PassOutcome::Failed;
        const int np = p_ + q_;
        SEXP t = PROTECT(Rf_allocVector(REALSXP, np));
        memcpy(REAL(t), theta, (size_t)np * sizeof(double));
        const int code = request.information == Information::None       ? 0
                         : request.information == Information::Observed ? 1
                                                                        : 2;
        SEXP call = PROTECT(Rf_lang4(evaluate_, t, Rf_ScalarInteger(code),
                                     Rf_ScalarLogical(request.outer_product_too ? TRUE : FALSE)));
        SEXP value = PROTECT(call_r(call));
        if (value == R_NilValue || !answer_is_sound(value, np, code != 0, request.outer_product_too)) {
            UNPROTECT(3);
            return PassOutcome::Failed;
        }
        if (answer_ != R_NilValue) R_ReleaseObject(answer_);
        answer_ = value;
        R_PreserveObject(answer_);
        UNPROTECT(3);
        sums->logL = Rf_asReal(VECTOR_ELT(answer_, 0));
        if (code != 0) {
            sums->score = REAL(VECTOR_ELT(answer_, 1));
            sums->information = REAL(VECTOR_ELT(answer_, 2));
            if (request.outer_product_too) sums->outer_product = REAL(VECTOR_ELT(answer_, 3));
        }
        sums->deconvolution_failures = (long long)Rf_asInteger(VECTOR_ELT(answer_, 4));
        sums->mode_failures = (long long)Rf_asInteger(VECTOR_ELT(answer_, 5));
        return PassOutcome::Done;
    }

    bool logistic_sums(const double *beta, double *logL, double *score, double *information) override {
        SEXP parts = PROTECT(ask(0, beta, p_));
        const R_xlen_t pp = (R_xlen_t)p_ * p_;
        bool sound = parts != R_NilValue;
        for (R_xlen_t s = 0; sound && s < XLENGTH(parts); ++s) {
            SEXP part = VECTOR_ELT(parts, s);
            sound = reals_of(part, 0, 1) && reals_of(part, 1, p_) && reals_of(part, 2, pp);
        }
        if (sound) {
            *logL = 0.0;
            if (score != nullptr) {
                for (int k = 0; k < p_; ++k) score[k] = 0.0;
                for (R_xlen_t e = 0; e < pp; ++e) information[e] = 0.0;
            }
            for (R_xlen_t s = 0; s < XLENGTH(parts); ++s) {
                SEXP part = VECTOR_ELT(parts, s);
                *logL += reals_of(part, 0, 1)[0];
                if (score == nullptr) continue;
                const double *g = reals_of(part, 1, p_), *h = reals_of(part, 2, pp);
                for (int k = 0; k < p_; ++k) score[k] += g[k];
                for (R_xlen_t e = 0; e < pp; ++e) information[e] += h[e];
            }
        }
        UNPROTECT(1);
        return sound;
    }

    /* The shards' runs concatenated in shard order, kept until release(). */
    bool sd_design(SdDesign *design) override {
        if (design_ == R_NilValue && !gather_design()) return false;
        design->q = q_;
        design->runs = (long long)XLENGTH(VECTOR_ELT(design_, 1)) / (long long)sizeof(long long);
        design->rows = REAL(VECTOR_ELT(design_, 0));
        design->counts = reinterpret_cast<const long long *>(RAW(VECTOR_ELT(design_, 1)));
        design->informative = RAW(VECTOR_ELT(design_, 2));
        return true;
    }

    bool predictor_spread(const double *theta, PredictorSpread *spread) override {
        SEXP parts = PROTECT(ask(2, theta, p_ + q_));
        bool sound = all_parts(parts, 5);
        if (sound) {
            PredictorSpread total;
            total.least_log_sd = INFINITY;
            total.largest_log_sd = -INFINITY;
            for (R_xlen_t s = 0; s < XLENGTH(parts); ++s) {
                const double *v = REAL(VECTOR_ELT(parts, s));
                total.least_log_sd = fmin(total.least_log_sd, v[0]);
                total.largest_log_sd = fmax(total.largest_log_sd, v[1]);
                total.sum += v[2];
                total.sum_of_squares += v[3];
                total.count += (long long)v[4];
            }
            *spread = total;
        }
        UNPROTECT(1);
        return sound;
    }

    bool saturated_clusters(const double *theta, long long *count) override {
        SEXP parts = PROTECT(ask(3, theta, p_ + q_));
        const bool sound = all_parts(parts, 1);
        if (sound) {
            long long total = 0;
            for (R_xlen_t s = 0; s < XLENGTH(parts); ++s)
                total += (long long)REAL(VECTOR_ELT(parts, s))[0];
            *count = total;
        }
        UNPROTECT(1);
        return sound;
    }

    bool moment_sums(const double *beta, MomentSums *sums) override {
        SEXP parts = PROTECT(ask(4, beta, p_));
        const bool sound = all_parts(parts, 6);
        if (sound) {
            MomentSums total;
            for (R_xlen_t s = 0; s < XLENGTH(parts); ++s) {
                const double *v = REAL(VECTOR_ELT(parts, s));
                total.with_trials += (long long)v[0];
                total.measured += (long long)v[1];
                total.sum += v[2];
                total.sum_of_squares += v[3];
                total.noise += v[4];
                total.clusters += (long long)v[5];
            }
            *sums = total;
        }
        UNPROTECT(1);
        return sound;
    }

    SEXP condition() const { return condition_; }

    /* A list of six: logL, then (with derivatives) the score, the
     * information and (when asked for) the outer product as doubles of
     * their lengths, then the two failure counts. */
    static bool answer_is_sound(SEXP v, int np, bool derivatives, bool outer) {
        if (TYPEOF(v) != VECSXP || XLENGTH(v) != 6) return false;
        const R_xlen_t lengths[] = {1, np, (R_xlen_t)np * np, (R_xlen_t)np * np};
        for (int k = 0; k < 4; ++k) {
            if (k > 0 && !derivatives) break;
            if (k == 3 && !outer) break;
            if (reals_of(v, k, lengths[k]) == nullptr) return false;
        }
        return XLENGTH(VECTOR_ELT(v, 4)) == 1 && XLENGTH(VECTOR_ELT(v, 5)) == 1;
    }

private:
    /* The value of call, or R_NilValue after keeping the condition that
     * an R error or interrupt raised in it (the fit then ends). */
    SEXP call_r(SEXP call) {
        if (condition_ != R_NilValue) return R_NilValue;
        SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
        SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
        CallbackCall data{call};
        SEXP value = PROTECT(R_tryCatch(evaluate_callback, &data, classes, keep_condition,
                                        nullptr, nullptr, nullptr));
        if (Rf_inherits(value, "condition")) {
            R_PreserveObject(value);
            condition_ = value;
            UNPROTECT(2);
            return R_NilValue;
        }
        UNPROTECT(2);
        return value;
    }

    /* The shards' parts of fact `what` at the argument (n doubles, or
     * NULL), as a list, or R_NilValue. */
    SEXP ask(int what, const double *argument, int n) {
        SEXP arg = R_NilValue;
        if (argument != nullptr) {
            arg = Rf_allocVector(REALSXP, n);
            memcpy(REAL(arg), argument, (size_t)n * sizeof(double));
        }
        PROTECT(arg);
        SEXP call = PROTECT(Rf_lang3(fact_, Rf_ScalarInteger(what), arg));
        SEXP parts = call_r(call);
        UNPROTECT(2);
        return TYPEOF(parts) == VECSXP && XLENGTH(parts) > 0 ? parts : R_NilValue;
    }

    /* Whether every shard gave its part, doubles of the given length. */
    static bool all_parts(SEXP parts, R_xlen_t length) {
        if (parts == R_NilValue) return false;
        for (R_xlen_t s = 0; s < XLENGTH(parts); ++s)
            if (reals(VECTOR_ELT(parts, s), length) == nullptr) return false;
        return true;
    }

    bool gather_design() {
        SEXP parts = PROTECT(ask(1, nullptr, 0));
        bool sound = parts != R_NilValue;
        R_xlen_t runs = 0;
        for (R_xlen_t s = 0; sound && s < XLENGTH(parts); ++s) {
            SEXP part = VECTOR_ELT(parts, s);
            const double *counts = TYPEOF(part) == VECSXP && XLENGTH(part) == 3
                                       ? reals(VECTOR_ELT(part, 1), XLENGTH(VECTOR_ELT(part, 1)))
                                       : nullptr;
            const R_xlen_t n = counts != nullptr ? XLENGTH(VECTOR_ELT(part, 1)) : 0;
            sound = counts != nullptr && reals_of(part, 0, n * q_) != nullptr &&
                    TYPEOF(VECTOR_ELT(part, 2)) == INTSXP && XLENGTH(VECTOR_ELT(part, 2)) == n;
            runs += n;
        }
        if (!sound) {
            UNPROTECT(1);
            return false;
        }
        SEXP design = PROTECT(Rf_allocVector(VECSXP, 3));
        SEXP rows = Rf_allocVector(REALSXP, runs * q_);
        SET_VECTOR_ELT(design, 0, rows);
        SEXP counts = Rf_allocVector(RAWSXP, runs * (R_xlen_t)sizeof(long long));
        SET_VECTOR_ELT(design, 1, counts);
        SEXP informative = Rf_allocVector(RAWSXP, runs);
        SET_VECTOR_ELT(design, 2, informative);
        long long *c = reinterpret_cast<long long *>(RAW(counts));
        R_xlen_t at = 0;
        for (R_xlen_t s = 0; s < XLENGTH(parts); ++s) {
            SEXP part = VECTOR_ELT(parts, s);
            const R_xlen_t n = XLENGTH(VECTOR_ELT(part, 1));
            if (n * q_ > 0)
                memcpy(REAL(rows) + at * q_, REAL(VECTOR_ELT(part, 0)), (size_t)(n * q_) * sizeof(double));
            for (R_xlen_t r = 0; r < n; ++r) {
                c[at + r] = (long long)REAL(VECTOR_ELT(part, 1))[r];
                RAW(informative)[at + r] = INTEGER(VECTOR_ELT(part, 2))[r] != 0 ? 1 : 0;
            }
            at += n;
        }
        design_ = design;
        R_PreserveObject(design_);
        UNPROTECT(2);
        return true;
    }

    SEXP evaluate_, fact_;
    int p_, q_;
    long long nclust_;
    SEXP answer_ = R_NilValue;    /* the last pass's sums, preserved */
    SEXP condition_ = R_NilValue; /* what stopped the fit, preserved */
    SEXP design_ = R_NilValue;    /* the SD design's runs, preserved */
};

/* Keeps the last accepted iterate, from which a fit that a fault ends
 * resumes.  Trivially destructible: a library error may jump over it. */
class AcceptedIterate final : public SafeguardedListener {
public:
    AcceptedIterate(double *theta, int *iterations) : theta_(theta), iterations_(iterations) {}
    void iteration(const SafeguardedFit &fit, const char *, double, int) override {
        if (fit.failed || fit.stopped) return;
        memcpy(theta_, fit.theta, (size_t)fit.npar * sizeof(double));
        *iterations_ = fit.iter;
    }

private:
    double *theta_;
    int *iterations_;
};

/* What the policy is to do, and what it leaves, for run_with_recovery. */
struct PolicyRun {
    RemotePassProvider *provider;
    SafeguardedSettings settings;
    AcceptedIterate *listener;
    const double *theta0;
    int start;  /* 0 iterate from theta0; 1 the logistic start; 2 it with the SD */
    int steps;
    SEXP out;   /* the result list, filled here */
    int status;
    bool allocated;
    SafeguardedFit fit;
};

enum ResultSlot {
    kTheta, kAlpha, kCovariance, kInformationPd, kDiverging, kStatus, kIterations, kStepSe,
    kLogL, kDeconvolutionFailures, kModeFailures, kAccepted, kAcceptedIterations, kCondition,
    kBoundaryPartial
};

void run_policy(void *context) {
    PolicyRun &c = *static_cast<PolicyRun *>(context);
    SafeguardedFit &fit = c.fit;
    c.allocated = allocate_safeguarded_fit(*c.provider, c.settings, c.listener, &fit, "quibra");
    if (!c.allocated) return;
    const int np = fit.npar;
    memcpy(fit.theta, c.theta0, (size_t)np * sizeof(double));
    double *theta = REAL(VECTOR_ELT(c.out, kTheta));
    if (c.start != 0) {
        start_from_logistic(fit, c.start == 2);
        memcpy(theta, fit.theta, (size_t)np * sizeof(double));
        c.status = QB_CONVERGED;
        return;
    }
    c.status = run_safeguarded_fit(fit, c.steps);
    memcpy(theta, fit.theta, (size_t)np * sizeof(double));
    double *alpha = REAL(VECTOR_ELT(c.out, kAlpha));
    double *covariance = REAL(VECTOR_ELT(c.out, kCovariance));
    int *diverging = INTEGER(VECTOR_ELT(c.out, kDiverging));
    for (int k = 0; k < np; ++k) diverging[k] = fit.diverging[k];
    if (c.status != QB_INTERRUPTED) {
        INTEGER(VECTOR_ELT(c.out, kInformationPd))[0] = safeguarded_covariance(fit, covariance) ? 1 : 0;
        const bool boundary = at_boundary(fit, c.status);
        if (boundary) {
            boundary_covariance(fit, covariance);
            boundary_alpha(fit, alpha);
        } else {
            memcpy(alpha, fit.theta + fit.p, (size_t)fit.q * sizeof(double));
        }
    }
    INTEGER(VECTOR_ELT(c.out, kBoundaryPartial))[0] = fit.boundary_partial ? 1 : 0;
    INTEGER(VECTOR_ELT(c.out, kIterations))[0] = fit.iter;
    REAL(VECTOR_ELT(c.out, kStepSe))[0] = fit.step_se;
    REAL(VECTOR_ELT(c.out, kLogL))[0] = fit.logL;
    REAL(VECTOR_ELT(c.out, kDeconvolutionFailures))[0] = (double)fit.deconvolution_failures;
    REAL(VECTOR_ELT(c.out, kModeFailures))[0] = (double)fit.mode_failures;
}

}  // namespace

/* shard_fit(evaluate, fact, dims = c(p, q, nclust), theta, reals = c(lambda,
 * tol), ints = c(maxiter, steps, rule, points, model, start)): the
 * library's safeguarded iteration (steps QB_STEPS_NEWTON or QB_STEPS_HALF)
 * from theta on the passes of evaluate() and the facts of fact(); with
 * start 1 or 2 only the start from the logistic regression (2 with the
 * SD's moment estimate), into theta.  list(theta, alpha, covariance,
 * information_pd, diverging, status, iterations, step_se, logL,
 * deconvolution_failures, mode_failures, accepted, accepted_iterations,
 * condition, boundary_partial): theta the iterate, alpha as a boundary fit reports it, the
 * covariance that of the fit (at a boundary that over its free
 * directions), accepted the last accepted iterate; condition the R
 * condition that ended the fit, or NULL. */
extern "C" SEXP qb_r_shard_fit(SEXP evaluate, SEXP fact, SEXP dims, SEXP theta, SEXP reals_,
                               SEXP ints) {
    if (!Rf_isFunction(evaluate) || !Rf_isFunction(fact))
        Rf_error("quibra: 'evaluate' and 'fact' must be functions");
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 3 || TYPEOF(theta) != REALSXP ||
        TYPEOF(reals_) != REALSXP || XLENGTH(reals_) != 2 || TYPEOF(ints) != INTSXP ||
        XLENGTH(ints) != 6)
        Rf_error("quibra: the sharded fit's arguments do not have their types");
    const int p = INTEGER(dims)[0], q = INTEGER(dims)[1], np = p + q;
    if (p < 0 || q < 0 || XLENGTH(theta) != np) Rf_error("quibra: theta does not have p + q values");
    const int *in = INTEGER(ints);
    const char *names[] = {"theta", "alpha", "covariance", "information_pd", "diverging",
                           "status", "iterations", "step_se", "logL", "deconvolution_failures",
                           "mode_failures", "accepted", "accepted_iterations", "condition",
                           "boundary_partial", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, kTheta, Rf_allocVector(REALSXP, np));
    memcpy(REAL(VECTOR_ELT(out, kTheta)), REAL(theta), (size_t)np * sizeof(double));
    SET_VECTOR_ELT(out, kAlpha, Rf_allocVector(REALSXP, q));
    memcpy(REAL(VECTOR_ELT(out, kAlpha)), REAL(theta) + p, (size_t)q * sizeof(double));
    SET_VECTOR_ELT(out, kCovariance, Rf_allocMatrix(REALSXP, np, np));
    for (R_xlen_t e = 0; e < (R_xlen_t)np * np; ++e) REAL(VECTOR_ELT(out, kCovariance))[e] = NAN;
    SET_VECTOR_ELT(out, kInformationPd, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, kDiverging, Rf_allocVector(INTSXP, np));
    memset(INTEGER(VECTOR_ELT(out, kDiverging)), 0, (size_t)np * sizeof(int));
    SET_VECTOR_ELT(out, kIterations, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, kBoundaryPartial, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, kStepSe, Rf_ScalarReal(NAN));
    SET_VECTOR_ELT(out, kLogL, Rf_ScalarReal(NAN));
    SET_VECTOR_ELT(out, kDeconvolutionFailures, Rf_ScalarReal(0));
    SET_VECTOR_ELT(out, kModeFailures, Rf_ScalarReal(0));
    SEXP accepted = Rf_allocVector(REALSXP, np);
    SET_VECTOR_ELT(out, kAccepted, accepted);
    memcpy(REAL(accepted), REAL(theta), (size_t)np * sizeof(double));
    SEXP accepted_iterations = Rf_ScalarInteger(0);
    SET_VECTOR_ELT(out, kAcceptedIterations, accepted_iterations);

    RemotePassProvider provider(evaluate, fact, p, q, (long long)INTEGER(dims)[2]);
    AcceptedIterate listener(REAL(accepted), INTEGER(accepted_iterations));
    PolicyRun c;
    c.fit = SafeguardedFit{};
    c.provider = &provider;
    c.settings.lambda = REAL(reals_)[0];
    c.settings.tol = REAL(reals_)[1];
    c.settings.maxiter = in[0];
    c.steps = in[1];
    c.settings.adaptive = in[2] == QB_RULE_ADAPTIVE;
    c.settings.points = in[3];
    c.settings.model = in[4];
    c.start = in[5];
    c.listener = &listener;
    c.theta0 = REAL(theta);
    c.out = out;
    c.status = QB_LIBRARY_ERROR;
    c.allocated = false;
    const bool finished = run_with_recovery(run_policy, &c);
    release_safeguarded_fit(&c.fit);
    SET_VECTOR_ELT(out, kStatus, Rf_ScalarInteger(finished && c.allocated ? c.status : QB_LIBRARY_ERROR));
    SET_VECTOR_ELT(out, kCondition, provider.condition());
    provider.release();
    UNPROTECT(1);
    return out;
}
