/* The modern iteration on the ridge-penalised log-likelihood
 *   l_p(theta) = logL(theta) - (lambda / 2) |theta|^2.
 *
 * Newton steps: d = (H + lambda I)^-1 (U - lambda theta) with the observed
 * information H while H + lambda I is positive definite, and with the outer
 * product B of the cluster scores (B + lambda I) where it is not.  The step
 * is taken whole unless l_p falls, and halved until it does not; the fit has
 * converged when the largest component of the step computed at the current
 * point, each divided by its standard error where that exceeds 1, is below
 * tol: a test that a parameter's scale cannot defeat (a large SD makes the
 * intercept's standard error large, and the rounding of its step with it).
 * Every result is then that of the pass at the returned estimates.
 *
 * Half steps: the published damped rule, theta + d/2 with the outer product
 * for the first fifteen iterations and 0.1 added to the diagonal, followed
 * by one pass at the final estimates for the results.
 *
 * Both ask their pass provider for every sum they use and keep the last
 * pass's sums in the fit's record (safeguarded_newton.h), so that any
 * provider that forms the same sums gives the same iterates. */
#include <math.h>
#include <string.h>

#include <initializer_list>
#include <type_traits>

#include "../host/host.h"
#include "../matrix/dense_solve.h"
#include "half_step.h"
#include "quibra_fit.h"
#include "safeguarded_newton.h"

namespace qb {

static_assert(std::is_trivially_destructible<SafeguardedFit>::value,
              "a library error may jump over the record of the iteration");

void policy_pass(SafeguardedFit &fit, bool value_only) {
    const int np = fit.npar;
    PassRequest request;
    request.information = value_only   ? Information::None
                          : fit.scoring ? Information::OuterProduct
                                        : Information::Observed;
    request.outer_product_too = !value_only;
    PassSums sums;
    const PassOutcome outcome = fit.provider->evaluate(fit.theta, request, &sums);
    if (outcome == PassOutcome::Stopped) fit.stopped = true;
    if (outcome == PassOutcome::Failed) fit.failed = true;
    fit.logL = outcome == PassOutcome::Failed ? NAN : sums.logL;
    fit.deconvolution_failures = sums.deconvolution_failures;
    fit.mode_failures = sums.mode_failures;
    const size_t vector = (size_t)np * sizeof(double), matrix = (size_t)np * np * sizeof(double);
    if (outcome != PassOutcome::Failed && !value_only && sums.score != nullptr &&
        sums.information != nullptr) {
        memcpy(fit.U, sums.score, vector);
        memcpy(fit.H, sums.information, matrix);
        if (sums.outer_product != nullptr) memcpy(fit.B, sums.outer_product, matrix);
        else memset(fit.B, 0, matrix);
        return;
    }
    memset(fit.U, 0, vector);
    memset(fit.H, 0, matrix);
    memset(fit.B, 0, matrix);
}

bool policy_cancelled(SafeguardedFit &fit) {
    if (fit.failed) return true;
    if (!fit.stopped && fit.provider->cancelled()) fit.stopped = true;
    return fit.stopped;
}

namespace {

typedef NewtonWork Work;

void notify(const SafeguardedFit &fit, const char *information, double step_length, int halvings) {
    if (fit.listener != nullptr) fit.listener->iteration(fit, information, step_length, halvings);
}

double penalised_loglik(const SafeguardedFit &fit) {
    double ss = 0.0;
    for (int k = 0; k < fit.npar; ++k) ss += fit.theta[k] * fit.theta[k];
    return fit.logL - 0.5 * fit.settings.lambda * ss;
}

bool is_fixed(const SafeguardedFit &fit, int k) {
    return fit.settings.fixed != nullptr && fit.settings.fixed[k] != 0;
}

/* The penalised score U - lambda theta into x; 0 for a parameter held fixed. */
void penalised_score(const SafeguardedFit &fit, double *x) {
    for (int k = 0; k < fit.npar; ++k)
        x[k] = is_fixed(fit, k) ? 0.0 : fit.U[k] - fit.settings.lambda * fit.theta[k];
}

/* M + (lambda + extra) I into A.  A parameter held fixed gets a row and a
 * column of the identity, so that every solve leaves it where it is and the
 * others see the information of the free parameters alone. */
void load_diagonal(const SafeguardedFit &fit, const double *M, double extra, double *A) {
    const int np = fit.npar;
    memcpy(A, M, (size_t)np * np * sizeof(double));
    for (int k = 0; k < np; ++k) A[(long long)k * np + k] += fit.settings.lambda + extra;
    for (int k = 0; k < np; ++k) {
        if (!is_fixed(fit, k)) continue;
        for (int j = 0; j < np; ++j) A[(long long)k * np + j] = A[(long long)j * np + k] = 0.0;
        A[(long long)k * np + k] = 1.0;
    }
}

/* The outer product of fewer cluster scores than this many per parameter is
 * a poor estimate of the information (its rank is at most the number of
 * clusters, and with a few large clusters it is dominated by one or two of
 * them): such fits take the observed information with a ridge instead. */
const int kClustersPerParameterForOuterProduct = 10;

/* M + (lambda + ridge) I factored into w.F, for the smallest ridge of 0,
 * 1e-8 scale, 1e-7 scale, ... that makes it positive definite (scale the
 * largest diagonal element of M); false when none does. */
bool factor_with_ridge(const SafeguardedFit &fit, const double *M, Work &w) {
    const int np = fit.npar;
    double scale = 0.0;
    for (int k = 0; k < np; ++k) scale = fmax(scale, fabs(M[(long long)k * np + k]));
    double ridge = 0.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        load_diagonal(fit, M, ridge, w.A);
        if (cholesky(w.A, w.F, np)) return true;
        ridge = ridge == 0.0 ? 1e-8 * (scale > 0.0 ? scale : 1.0) : ridge * 10.0;
    }
    return false;
}

/* The Newton step at the current pass into w.step; returns the name of the
 * information used.  The observed information whenever it is positive
 * definite; otherwise the outer product of the cluster scores, or with few
 * clusters the observed information, each with the smallest ridge that
 * makes it positive definite. */
const char *newton_direction(SafeguardedFit &fit, Work &w, bool *observed_pd) {
    const int np = fit.npar;
    load_diagonal(fit, fit.H, 0.0, w.A);
    *observed_pd = cholesky(w.A, w.F, np);
    penalised_score(fit, w.step);
    if (*observed_pd) {
        cholesky_solve(w.F, w.step, np);
        return "observed";
    }
    const bool few_clusters =
        fit.provider->cluster_count() < (long long)kClustersPerParameterForOuterProduct * np;
    if (few_clusters && factor_with_ridge(fit, fit.H, w)) {
        cholesky_solve(w.F, w.step, np);
        return "observed with ridge";
    }
    if (factor_with_ridge(fit, fit.B, w)) {
        cholesky_solve(w.F, w.step, np);
        return "outer product";
    }
    for (int k = 0; k < np; ++k) w.step[k] = NAN;
    return "none";
}

/* The convergence measure of the step w.step: its largest component, each
 * divided by its standard error (sqrt of the diagonal of
 * (H + lambda I)^-1) where that exceeds 1, where the observed information
 * is positive definite (w.F holds its factor); the largest absolute
 * component otherwise.  A parameter known to within less than a unit is
 * measured on its own scale, as accurately as tol says; one with a larger
 * standard error (the intercept at a large SD, a coefficient of a covariate
 * on a small scale) on the scale of that error, which its step's rounding
 * follows.  A parameter held fixed does not move and does not count. */
double step_measure(const SafeguardedFit &fit, Work &w, bool observed_pd, bool in_errors = false) {
    const int np = fit.npar;
    if (!observed_pd) return largest_abs(w.step, np);
    double m = 0.0;
    double *column = w.score0;
    for (int k = 0; k < np; ++k) {
        if (is_fixed(fit, k)) continue;
        /* (F F^T)^-1 has diagonal element k equal to |F^-1 e_k|^2. */
        double variance = 0.0;
        for (int i = 0; i < np; ++i) {
            double s = i == k ? 1.0 : 0.0;
            for (int j = k; j < i; ++j) s -= w.F[(long long)i * np + j] * column[j];
            column[i] = i < k ? 0.0 : s / w.F[(long long)i * np + i];
            if (i >= k) variance += column[i] * column[i];
        }
        const double a = fabs(w.step[k]) / (in_errors ? sqrt(variance) : fmax(1.0, sqrt(variance)));
        if (!(a <= m)) m = a; /* a NaN component makes the measure NaN */
    }
    return m;
}

bool pass_is_clean(const SafeguardedFit &fit) {
    return isfinite(fit.logL) && fit.deconvolution_failures == 0 && fit.mode_failures == 0;
}

int ending_status(const SafeguardedFit &fit, bool observed_pd) {
    if (!pass_is_clean(fit)) return QB_FAILURES;
    if (!observed_pd) return QB_NOT_POSITIVE_DEFINITE;
    return QB_CONVERGED;
}

/* How far the penalised log-likelihood may fall in an accepted step:
 * rounding in the sum over the clusters, not a real descent. */
double rounding_slack(double value) { return 1e-12 * (1.0 + fabs(value)); }

const int kMaxHalvings = 30;

/* theta0 + t d for t = 1, 1/2, 1/4, ... until the penalised log-likelihood
 * does not fall.  The whole step is tried with a pass that forms every
 * derivative, as the next iteration needs them where it is taken, which it
 * mostly is; the shorter steps' passes form the value alone.  *current
 * tells whether the record's pass is that of the accepted point. */
bool line_search(SafeguardedFit &fit, Work &w, double *step_length, int *halvings, bool *cancelled,
                 bool *current) {
    const int np = fit.npar;
    const double before = penalised_loglik(fit);
    memcpy(w.theta0, fit.theta, (size_t)np * sizeof(double));
    *step_length = 1.0;
    *halvings = 0;
    *cancelled = false;
    *current = false;
    bool accepted = false;
    const long long failures_before = fit.deconvolution_failures + fit.mode_failures;
    while (*halvings <= kMaxHalvings) {
        if (policy_cancelled(fit)) {
            *cancelled = true;
            break;
        }
        for (int k = 0; k < np; ++k) fit.theta[k] = w.theta0[k] + *step_length * w.step[k];
        const bool value_only = *halvings > 0;
        policy_pass(fit, value_only);
        const double after = penalised_loglik(fit);
        /* A pass with more failed deconvolutions or mode searches than the
         * start has a log-likelihood that is not the model's. */
        const bool sound = fit.deconvolution_failures + fit.mode_failures <= failures_before;
        if (sound && isfinite(after) && after >= before - rounding_slack(before)) {
            accepted = true;
            *current = !value_only;
            break;
        }
        *step_length *= 0.5;
        *halvings = *halvings + 1;
    }
    return accepted;
}

/* With an adaptive rule of one to three points the quadrature's value moves
 * with its nodes to first order (one point is the Laplace approximation,
 * whose value carries log scale), and the information with the nodes held
 * still misses that.  The information is then the central difference of the
 * exact score, column by column, symmetrised; the pass at theta is formed
 * again last, so the record is that of theta. */
bool needs_differenced_information(const SafeguardedFit &fit) {
    return fit.settings.adaptive && fit.settings.points <= 3;
}

/* With more points the held nodes' information is close to the
 * quadrature's own, except where the integrands are far from normal curves
 * (a few binary observations with a large SD): there it can miss the
 * curvature by so much that near the maximum the steps stop shrinking and
 * swing from side to side, or it is not even positive definite there and
 * the outer product's steps crawl.  Either switches the rest of the fit to
 * the differenced information, the quadrature's own curvature, under which
 * Newton's steps shrink quadratically again: steps that shrink by less
 * than half close to the maximum, or, from iteration kPatience on, an
 * information that is not positive definite with a small step (a step of
 * the SD running off to its boundary is not small), or kHalvedInARow
 * iterations in a row whose steps had to be halved. */
const double kNearMaximum = 1e-2;  /* step, in standard errors */
const double kLeastContraction = 0.5;
const int kPatience = 5;
const double kSmallStep = 0.1;     /* largest component, raw */
const int kHalvedInARow = 3;

bool stalled_near_maximum(const SafeguardedFit &fit, bool observed_pd, double previous_step_se,
                          int halved_in_a_row) {
    if (!fit.settings.adaptive || fit.iter == 0) return false;
    if (fit.iter >= kPatience && halved_in_a_row >= kHalvedInARow) return true;
    if (observed_pd)
        return fit.step_se >= fit.settings.tol && fit.step_se < kNearMaximum &&
               fit.step_se > kLeastContraction * previous_step_se;
    return fit.iter >= kPatience && fit.dmax < kSmallStep;
}

void differenced_information(SafeguardedFit &fit, Work &w) {
    const int np = fit.npar;
    memcpy(w.score0, fit.U, (size_t)np * sizeof(double));
    for (int r = 0; r < np; ++r) {
        const double theta = fit.theta[r], h = 1e-4 * fmax(1.0, fabs(theta));
        fit.theta[r] = theta + h;
        policy_pass(fit, false);
        memcpy(w.step, fit.U, (size_t)np * sizeof(double));
        fit.theta[r] = theta - h;
        policy_pass(fit, false);
        for (int k = 0; k < np; ++k)
            w.G[(long long)k * np + r] = -(w.step[k] - fit.U[k]) / (2.0 * h);
        fit.theta[r] = theta;
    }
    policy_pass(fit, false);
    for (int r = 0; r < np; ++r)
        for (int k = 0; k < np; ++k)
            fit.H[(long long)r * np + k] = 0.5 * (w.G[(long long)r * np + k] + w.G[(long long)k * np + r]);
}

/* The ending of an iteration that stopped short of convergence, unless the
 * SD stalled at its boundary: then the boundary fit, or kRestarted. */
int stalled(SafeguardedFit &fit, Work &w, int status) {
    if (fit.settings.maxiter == 0) return status;
    const int boundary = sd_boundary(fit, w.step, true);
    if (boundary != -1) return boundary;
    const int separated = separation(fit, w.step);
    if (separated >= 0) return separated;
    if (status != QB_ITERATION_LIMIT && escape_stall(fit) == kRestarted) return kRestarted;
    return status;
}

/* The score steps of a provider that prefers them (see
 * PassProvider::prefers_score_steps): Newton's steps with the outer
 * product B of the cluster scores in place of the observed information,
 * one score pass each, which close in on the maximum at a steady rate
 * where there are many clusters.  They end, for the observed information
 * at the same point and the iteration as it is for every provider, at the
 * first sign that B no longer serves or that an edge test may be due:
 * B + lambda I not positive definite, a pass with failures, a step that
 * had to be halved, B's step below tol (which the observed information
 * then confirms or not), steps that close by less than kScoringContraction
 * once within a standard error, an SD below kScoringLeastSD (the boundary
 * tests start far below it), saturated clusters with a large step (the
 * separation test), or the iteration limit. */
const double kScoringContraction = 0.5;
const double kScoringNear = 1.0;      /* step, in standard errors of B */
const double kScoringLeastSD = 0.05;
const double kScoringLargeStep = 0.5; /* the separation test's large step */
const int kMaxScoringSteps = 50;

bool scoring_may_start(const SafeguardedFit &fit, int steps) {
    return steps == QB_STEPS_NEWTON && fit.settings.maxiter > 0 &&
           fit.provider->prefers_score_steps() && !needs_differenced_information(fit) &&
           fit.provider->cluster_count() >= (long long)kClustersPerParameterForOuterProduct * fit.npar;
}

bool scoring_ends(SafeguardedFit &fit, bool positive_definite, double step_errors,
                  double previous_step_errors) {
    if (!positive_definite || !pass_is_clean(fit) || !(fit.dmax < HUGE_VAL)) return true;
    if (fit.step_se < fit.settings.tol) return true;
    if (step_errors < kScoringNear && step_errors > kScoringContraction * previous_step_errors)
        return true;
    if (fit.iter >= fit.settings.maxiter || fit.iter >= kMaxScoringSteps) return true;
    PredictorSpread spread;
    if (fit.q > 0 &&
        (!fit.provider->predictor_spread(fit.theta, &spread) ||
         !(spread.least_log_sd > log(kScoringLeastSD))))
        return true;
    if (!(fit.dmax < kScoringLargeStep)) {
        long long saturated = 0;
        if (!fit.provider->saturated_clusters(fit.theta, &saturated) || saturated > 0) return true;
    }
    return false;
}

/* The observed information at the current point, for the rest of the
 * iteration. */
void leave_scoring(SafeguardedFit &fit) {
    fit.scoring = false;
    policy_pass(fit, false);
}

/* One score step from the current pass; false when the score steps have
 * ended (the record then holds the observed pass at the iterate). */
bool score_step(SafeguardedFit &fit, Work &w, double *previous_step_errors, bool *cancelled) {
    const int np = fit.npar;
    *cancelled = false;
    bool positive_definite;
    newton_direction(fit, w, &positive_definite);
    fit.dmax = largest_abs(w.step, np);
    fit.step_se = step_measure(fit, w, positive_definite);
    const double errors = step_measure(fit, w, positive_definite, true);
    if (scoring_ends(fit, positive_definite, errors, *previous_step_errors)) {
        leave_scoring(fit);
        return false;
    }
    *previous_step_errors = errors;
    notify(fit, "outer product", 1.0, 0);
    double step_length;
    int halvings;
    bool current;
    const bool accepted = line_search(fit, w, &step_length, &halvings, cancelled, &current);
    if (!accepted) memcpy(fit.theta, w.theta0, (size_t)np * sizeof(double));
    if (*cancelled) return false;
    if (accepted) fit.iter = fit.iter + 1;
    if (!accepted || !current) {
        leave_scoring(fit);
        return false;
    }
    return true;
}

int newton_iteration(SafeguardedFit &fit, Work &w) {
    const int np = fit.npar;
    double step_length = 1.0;
    int halvings = 0;
    bool differencing = needs_differenced_information(fit);
    double previous_step_se = HUGE_VAL;
    int halved_in_a_row = 0;
    for (double scoring_step_errors = HUGE_VAL; fit.scoring;) {
        if (policy_cancelled(fit)) return QB_INTERRUPTED;
        bool cancelled;
        const bool going_on = score_step(fit, w, &scoring_step_errors, &cancelled);
        if (cancelled || fit.stopped || fit.failed) return QB_INTERRUPTED;
        if (!going_on) break;
    }
    for (;;) {
        if (policy_cancelled(fit)) return QB_INTERRUPTED;
        if (differencing) differenced_information(fit, w);
        if (fit.stopped || fit.failed) return QB_INTERRUPTED;
        bool observed_pd;
        const char *information = newton_direction(fit, w, &observed_pd);
        fit.dmax = largest_abs(w.step, np);
        fit.step_se = step_measure(fit, w, observed_pd);
        if (!differencing && stalled_near_maximum(fit, observed_pd, previous_step_se, halved_in_a_row)) {
            differencing = true;
            continue;
        }
        previous_step_se = fit.step_se;
        notify(fit, information, step_length, halvings);
        /* maxiter 0 evaluates at the starting values only. */
        int edge = fit.settings.maxiter > 0 ? sd_boundary(fit, w.step, false) : -1;
        if (edge == kRestarted) continue;
        if (edge < 0 && fit.settings.maxiter > 0) edge = separation(fit, w.step);
        if (edge >= 0) return edge;
        int status = -1;
        if (fit.step_se < fit.settings.tol) status = ending_status(fit, observed_pd);
        else if (!(fit.dmax < HUGE_VAL)) status = pass_is_clean(fit) ? QB_NO_ASCENT : QB_FAILURES;
        else if (fit.iter >= fit.settings.maxiter) status = QB_ITERATION_LIMIT;
        if (status == QB_CONVERGED) return status;
        if (status >= 0) {
            /* Not converged: the direction at the point is kept for the
             * stall tests. */
            status = stalled(fit, w, status);
            if (status == kRestarted) continue;
            return status;
        }

        bool cancelled, current;
        const bool accepted = line_search(fit, w, &step_length, &halvings, &cancelled, &current);
        if (!accepted) memcpy(fit.theta, w.theta0, (size_t)np * sizeof(double));
        if (cancelled) return QB_INTERRUPTED;
        /* The next iteration's pass, with every derivative. */
        if (!current) policy_pass(fit, false);
        if (!accepted) {
            status = stalled(fit, w, QB_NO_ASCENT);
            if (status == kRestarted) continue;
            return status;
        }
        halved_in_a_row = halvings > 0 ? halved_in_a_row + 1 : 0;
        fit.iter = fit.iter + 1;
    }
}

/* The provider of the half steps: the fit's own, with each pass's value
 * and failures kept in the record, as the trace reports them. */
class RecordedPasses final : public PassProvider {
public:
    explicit RecordedPasses(SafeguardedFit &fit) : fit_(fit) {}
    int fixed_effect_count() const override { return fit_.p; }
    int sd_coefficient_count() const override { return fit_.q; }
    long long cluster_count() const override { return fit_.provider->cluster_count(); }
    PassOutcome evaluate(const double *theta, const PassRequest &request, PassSums *sums) override {
        const PassOutcome outcome = fit_.provider->evaluate(theta, request, sums);
        if (outcome == PassOutcome::Stopped) fit_.stopped = true;
        if (outcome == PassOutcome::Failed) fit_.failed = true;
        fit_.logL = sums->logL;
        fit_.deconvolution_failures = sums->deconvolution_failures;
        fit_.mode_failures = sums->mode_failures;
        return outcome;
    }
    bool cancelled() override { return policy_cancelled(fit_); }

private:
    SafeguardedFit &fit_;
};

/* Each half step to the listener as the record's iterate. */
class HalfStepTrace final : public HalfStepListener {
public:
    explicit HalfStepTrace(SafeguardedFit &fit) : fit_(fit) {}
    void stepped(const HalfStepRun &run, bool taken) override {
        fit_.iter = run.iter;
        fit_.dmax = run.dmax;
        fit_.step_se = run.dmax;
        notify(fit_, half_step_uses_observed(fit_.iter - 1) ? "observed" : "outer product",
               taken ? 0.5 : 0.0, 0);
    }

private:
    SafeguardedFit &fit_;
};

static_assert(std::is_trivially_destructible<HalfStepTrace>::value &&
                  std::is_trivially_destructible<RecordedPasses>::value,
              "a library error may jump over the half steps' helpers");

/* The published damped rule on the provider, then the results' pass.
 * With maxiter = 0 the step is computed but not taken: the fit is
 * evaluated at the starting values, as with Newton's steps. */
int half_step_iteration(SafeguardedFit &fit, Work &w) {
    const int np = fit.npar;
    HalfStepRun run;
    run.p = fit.p;
    run.q = fit.q;
    run.lambda = fit.settings.lambda;
    run.tol = fit.settings.tol;
    run.maxiter = fit.settings.maxiter;
    run.fixed = fit.settings.fixed;
    run.theta = fit.theta;
    run.H = w.A;
    run.U = w.step;
    run.d = w.step;
    run.iter = fit.iter;
    RecordedPasses passes(fit);
    HalfStepTrace trace(fit);
    const HalfStepEnd end = run_half_steps(passes, run, &trace);
    if (end == HalfStepEnd::Interrupted) return QB_INTERRUPTED;
    if (end == HalfStepEnd::Failed) return QB_LIBRARY_ERROR;
    int status = end == HalfStepEnd::Converged ? QB_CONVERGED : QB_ITERATION_LIMIT;
    policy_pass(fit, false);
    load_diagonal(fit, fit.H, 0.0, w.A);
    const bool observed_pd = cholesky(w.A, w.F, np);
    if (status == QB_CONVERGED) status = ending_status(fit, observed_pd);
    return status;
}

}  // namespace

int run_safeguarded_fit(SafeguardedFit &fit, int steps) {
    Work &w = fit.newton;
    fit.iter = 0;
    /* The half steps' policy forms its first pass itself. */
    fit.scoring = scoring_may_start(fit, steps);
    if (steps == QB_STEPS_NEWTON) policy_pass(fit, false);
    const int status = steps == QB_STEPS_NEWTON ? newton_iteration(fit, w) : half_step_iteration(fit, w);
    if (fit.failed) return QB_LIBRARY_ERROR;
    /* A pass stopped part way by the hook may have fed an edge test. */
    return fit.stopped ? QB_INTERRUPTED : status;
}

void write_interrupted(const SafeguardedFit &fit, qb_result *r) {
    const int np = fit.npar;
    for (int k = 0; k < fit.p; ++k) r->beta[k] = fit.theta[k];
    for (int k = 0; k < fit.q; ++k) r->alpha[k] = fit.theta[fit.p + k];
    if (r->covariance != nullptr)
        for (long long e = 0; e < (long long)np * np; ++e) r->covariance[e] = NAN;
    r->logL = NAN;
    r->last_step = fit.step_se;
    r->iterations = fit.iter;
    r->deconvolution_failures = (int)fit.deconvolution_failures;
    r->mode_failures = (int)fit.mode_failures;
    r->information_positive_definite = 0;
}

void write_estimates(SafeguardedFit &fit, int status, qb_result *r) {
    r->information_positive_definite = safeguarded_covariance(fit, r->covariance) ? 1 : 0;
    const bool boundary = at_boundary(fit, status);
    if (boundary && r->covariance != nullptr) boundary_covariance(fit, r->covariance);
    for (int k = 0; k < fit.p; ++k) r->beta[k] = fit.theta[k];
    if (boundary) boundary_alpha(fit, r->alpha);
    else
        for (int k = 0; k < fit.q; ++k) r->alpha[k] = fit.theta[fit.p + k];
}

bool safeguarded_covariance(SafeguardedFit &fit, double *out) {
    const int np = fit.npar;
    double *A = fit.newton.A, *F = fit.newton.F;
    load_diagonal(fit, fit.H, 0.0, A);
    const bool pd = cholesky(A, F, np);
    if (out == nullptr) return pd;
    double *col = fit.newton.step;
    for (int j = 0; j < np; ++j) {
        for (int k = 0; k < np; ++k) col[k] = k == j ? 1.0 : 0.0;
        if (pd) cholesky_solve(F, col, np);
        for (int i = 0; i < np; ++i)
            out[(long long)j * np + i] = pd && !is_fixed(fit, i) && !is_fixed(fit, j) ? col[i] : NAN;
    }
    /* The two triangles of an inverse by columns differ in the last bits;
     * the covariance is reported symmetric. */
    for (int i = 0; i < np; ++i)
        for (int j = 0; j < i; ++j) {
            const double v = 0.5 * (out[(long long)j * np + i] + out[(long long)i * np + j]);
            out[(long long)j * np + i] = out[(long long)i * np + j] = v;
        }
    return pd;
}

namespace {

/* Doubles of the record's arrays for npar parameters and q SD
 * coefficients (see allocate_safeguarded_fit). */
size_t record_doubles(size_t np, size_t q) {
    return 2 * np + 2 * np * np          /* theta, U; H, B */
           + 3 * np + 3 * np * np        /* newton */
           + 4 * np + 3 * np * np        /* edge */
           + 7 * q * q + 8 * q + 1;      /* sd space, vanished, constant combination */
}

}  // namespace

bool allocate_safeguarded_fit(PassProvider &provider, const SafeguardedSettings &settings,
                              SafeguardedListener *listener, SafeguardedFit *fit, const char *caller) {
    *fit = SafeguardedFit{};
    fit->provider = &provider;
    fit->listener = listener;
    fit->settings = settings;
    fit->p = provider.fixed_effect_count();
    fit->q = provider.sd_coefficient_count();
    fit->npar = fit->p + fit->q;
    const size_t np = (size_t)fit->npar, q = (size_t)fit->q, nn = np * np, qq = q * q;
    double *at = (double *)qb_malloc(record_doubles(np, q) * sizeof(double));
    fit->diverging = (int *)qb_malloc((np + 1) * sizeof(int));
    fit->has_design = provider.sd_design(&fit->design);
    if (!fit->has_design) fit->design = SdDesign{};
    fit->held_runs = (unsigned char *)qb_malloc((size_t)fit->design.runs + 1);
    fit->block = at;
    if (at == nullptr || fit->diverging == nullptr || fit->held_runs == nullptr) {
        err_printf("%s: cannot allocate the scratch of the fit.\n", caller);
        return false;
    }
    memset(at, 0, record_doubles(np, q) * sizeof(double));
    memset(fit->diverging, 0, (np + 1) * sizeof(int));
    memset(fit->held_runs, 0, (size_t)fit->design.runs + 1);
    auto take = [&at](size_t n) {
        double *a = at;
        at += n;
        return a;
    };
    fit->theta = take(np);
    fit->U = take(np);
    fit->H = take(nn);
    fit->B = take(nn);
    NewtonWork &nw = fit->newton;
    for (double **v : {&nw.theta0, &nw.step, &nw.score0}) *v = take(np);
    for (double **m : {&nw.A, &nw.F, &nw.G}) *m = take(nn);
    EdgeWork &ew = fit->edge;
    for (double **v : {&ew.kept, &ew.beta, &ew.grad, &ew.trial}) *v = take(np);
    for (double **m : {&ew.info, &ew.factor, &ew.reduced_factor}) *m = take(nn);
    SdSpaceWork &sw = fit->sd_space;
    sw.gram = take(qq);
    sw.vectors = take(qq);
    sw.values = take(q);
    sw.basis = take(qq);
    sw.normal = take(qq);
    sw.factor = take(qq);
    sw.rhs = take(q);
    sw.coords = take(q);
    sw.combination = take(q);
    sw.null = take(qq);
    sw.sum = take(q);
    sw.column = take(q);
    fit->vanished.basis = take(qq);
    fit->vanished.drift = take(q);
    fit->constant_combination = take(q);
    return true;
}

void release_safeguarded_fit(SafeguardedFit *fit) {
    if (fit == nullptr) return;
    qb_free(fit->block);
    qb_free(fit->diverging);
    qb_free(fit->held_runs);
    fit->block = nullptr;
    fit->diverging = nullptr;
    fit->held_runs = nullptr;
}

}  // namespace qb
