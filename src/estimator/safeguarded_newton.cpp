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
 * by one pass at the final estimates for the results. */
#include <math.h>
#include <string.h>

#include <type_traits>

#include "../matrix/dense_solve.h"
#include "../matrix/matrix.h"
#include "fit_state.h"
#include "half_step.h"
#include "quibra_fit.h"

namespace qb {

namespace {

typedef NewtonWork Work;

double parameter(const FitState *st, int k) {
    return k < st->p ? st->beta->data[k] : st->alpha->data[k - st->p];
}

void set_parameter(FitState *st, int k, double v) {
    if (k < st->p) st->beta->data[k] = v;
    else st->alpha->data[k - st->p] = v;
}

double penalised_loglik(const FitState *st) {
    double ss = 0.0;
    for (int k = 0; k < st->npar; ++k) ss += parameter(st, k) * parameter(st, k);
    return st->logL - 0.5 * st->lambda * ss;
}

bool is_fixed(const FitState *st, int k) { return st->safeguarded.fixed != nullptr && st->safeguarded.fixed[k] != 0; }

/* The penalised score U - lambda theta into x; 0 for a parameter held fixed. */
void penalised_score(const FitState *st, double *x) {
    for (int k = 0; k < st->npar; ++k)
        x[k] = is_fixed(st, k) ? 0.0 : st->U->data[k] - st->lambda * parameter(st, k);
}

/* M + (lambda + extra) I into A.  A parameter held fixed gets a row and a
 * column of the identity, so that every solve leaves it where it is and the
 * others see the information of the free parameters alone. */
void load_diagonal(const FitState *st, const double *M, double extra, double *A) {
    const int np = st->npar;
    memcpy(A, M, (size_t)np * np * sizeof(double));
    for (int k = 0; k < np; ++k) A[(long long)k * np + k] += st->lambda + extra;
    for (int k = 0; k < np; ++k) {
        if (!is_fixed(st, k)) continue;
        for (int j = 0; j < np; ++j) A[(long long)k * np + j] = A[(long long)j * np + k] = 0.0;
        A[(long long)k * np + k] = 1.0;
    }
}

double largest_abs(const double *x, int n) {
    double m = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = fabs(x[k]);
        if (!(a <= m)) m = a; /* a NaN component makes the step NaN */
    }
    return m;
}

/* The outer product of fewer cluster scores than this many per parameter is
 * a poor estimate of the information (its rank is at most the number of
 * clusters, and with a few large clusters it is dominated by one or two of
 * them): such fits take the observed information with a ridge instead. */
const int kClustersPerParameterForOuterProduct = 10;

/* M + (lambda + ridge) I factored into w.F, for the smallest ridge of 0,
 * 1e-8 scale, 1e-7 scale, ... that makes it positive definite (scale the
 * largest diagonal element of M); false when none does. */
bool factor_with_ridge(const FitState *st, const double *M, Work &w) {
    const int np = st->npar;
    double scale = 0.0;
    for (int k = 0; k < np; ++k) scale = fmax(scale, fabs(M[(long long)k * np + k]));
    double ridge = 0.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        load_diagonal(st, M, ridge, w.A);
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
const char *newton_direction(FitState *st, Work &w, bool *observed_pd) {
    const int np = st->npar;
    load_diagonal(st, st->H->data, 0.0, w.A);
    *observed_pd = cholesky(w.A, w.F, np);
    penalised_score(st, w.step);
    if (*observed_pd) {
        cholesky_solve(w.F, w.step, np);
        return "observed";
    }
    const bool few_clusters = (long long)st->nclust < (long long)kClustersPerParameterForOuterProduct * np;
    if (few_clusters && factor_with_ridge(st, st->H->data, w)) {
        cholesky_solve(w.F, w.step, np);
        return "observed with ridge";
    }
    if (factor_with_ridge(st, st->B, w)) {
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
double step_measure(const FitState *st, Work &w, bool observed_pd) {
    const int np = st->npar;
    if (!observed_pd) return largest_abs(w.step, np);
    double m = 0.0;
    double *column = w.score0;
    for (int k = 0; k < np; ++k) {
        if (is_fixed(st, k)) continue;
        /* (F F^T)^-1 has diagonal element k equal to |F^-1 e_k|^2. */
        double variance = 0.0;
        for (int i = 0; i < np; ++i) {
            double s = i == k ? 1.0 : 0.0;
            for (int j = k; j < i; ++j) s -= w.F[(long long)i * np + j] * column[j];
            column[i] = i < k ? 0.0 : s / w.F[(long long)i * np + i];
            if (i >= k) variance += column[i] * column[i];
        }
        const double a = fabs(w.step[k]) / fmax(1.0, sqrt(variance));
        if (!(a <= m)) m = a; /* a NaN component makes the measure NaN */
    }
    return m;
}

bool pass_is_clean(const FitState *st) {
    return isfinite(st->logL) && st->deconvolution_failures == 0 && st->mode_failures == 0;
}

int ending_status(const FitState *st, bool observed_pd) {
    if (!pass_is_clean(st)) return QB_FAILURES;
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
 * tells whether the state's pass is that of the accepted point. */
bool line_search(FitState *st, Work &w, double *step_length, int *halvings, bool *cancelled,
                 bool *current) {
    const int np = st->npar;
    const double before = penalised_loglik(st);
    for (int k = 0; k < np; ++k) w.theta0[k] = parameter(st, k);
    *step_length = 1.0;
    *halvings = 0;
    *cancelled = false;
    *current = false;
    bool accepted = false;
    const int failures_before = st->deconvolution_failures + st->mode_failures;
    while (*halvings <= kMaxHalvings) {
        if (fit_cancelled(st)) {
            *cancelled = true;
            break;
        }
        for (int k = 0; k < np; ++k) set_parameter(st, k, w.theta0[k] + *step_length * w.step[k]);
        st->value_only = *halvings > 0;
        run_all_clusters(st);
        const double after = penalised_loglik(st);
        /* A pass with more failed deconvolutions or mode searches than the
         * start has a log-likelihood that is not the model's. */
        const bool sound = st->deconvolution_failures + st->mode_failures <= failures_before;
        if (sound && isfinite(after) && after >= before - rounding_slack(before)) {
            accepted = true;
            *current = !st->value_only;
            break;
        }
        *step_length *= 0.5;
        *halvings = *halvings + 1;
    }
    st->value_only = false;
    return accepted;
}

/* With an adaptive rule of one to three points the quadrature's value moves
 * with its nodes to first order (one point is the Laplace approximation,
 * whose value carries log scale), and the information with the nodes held
 * still misses that.  The information is then the central difference of the
 * exact score, column by column, symmetrised; the pass at theta is formed
 * again last, so the state is that of theta. */
bool needs_differenced_information(const FitState *st) { return st->adaptive && st->nquad <= 3; }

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

bool stalled_near_maximum(const FitState *st, bool observed_pd, double previous_step_se,
                          int halved_in_a_row) {
    if (!st->adaptive || st->iter == 0) return false;
    if (st->iter >= kPatience && halved_in_a_row >= kHalvedInARow) return true;
    if (observed_pd)
        return st->safeguarded.step_se >= st->tol_in && st->safeguarded.step_se < kNearMaximum &&
               st->safeguarded.step_se > kLeastContraction * previous_step_se;
    return st->iter >= kPatience && st->dmax < kSmallStep;
}

void differenced_information(FitState *st, Work &w) {
    const int np = st->npar;
    memcpy(w.score0, st->U->data, (size_t)np * sizeof(double));
    for (int r = 0; r < np; ++r) {
        const double theta = parameter(st, r), h = 1e-4 * fmax(1.0, fabs(theta));
        set_parameter(st, r, theta + h);
        run_all_clusters(st);
        memcpy(w.step, st->U->data, (size_t)np * sizeof(double));
        set_parameter(st, r, theta - h);
        run_all_clusters(st);
        for (int k = 0; k < np; ++k)
            w.G[(long long)k * np + r] = -(w.step[k] - st->U->data[k]) / (2.0 * h);
        set_parameter(st, r, theta);
    }
    run_all_clusters(st);
    for (int r = 0; r < np; ++r)
        for (int k = 0; k < np; ++k)
            st->H->data[(long long)r * np + k] =
                0.5 * (w.G[(long long)r * np + k] + w.G[(long long)k * np + r]);
}

/* The ending of an iteration that stopped short of convergence, unless the
 * SD stalled at its boundary: then the boundary fit, or kRestarted. */
int stalled(FitState *st, Work &w, int status) {
    if (st->maxiter_in == 0) return status;
    const int boundary = sd_boundary(st, w.step, true);
    if (boundary != -1) return boundary;
    const int separated = separation(st, w.step);
    if (separated >= 0) return separated;
    if (status != QB_ITERATION_LIMIT && escape_stall(st) == kRestarted) return kRestarted;
    return status;
}

int newton_iteration(FitState *st, Work &w) {
    const int np = st->npar;
    double step_length = 1.0;
    int halvings = 0;
    bool differencing = needs_differenced_information(st);
    double previous_step_se = HUGE_VAL;
    int halved_in_a_row = 0;
    for (;;) {
        if (fit_cancelled(st)) return QB_INTERRUPTED;
        if (differencing) differenced_information(st, w);
        if (fit_stopped(st)) return QB_INTERRUPTED;
        bool observed_pd;
        const char *information = newton_direction(st, w, &observed_pd);
        st->dmax = largest_abs(w.step, np);
        st->safeguarded.step_se = step_measure(st, w, observed_pd);
        if (!differencing && stalled_near_maximum(st, observed_pd, previous_step_se, halved_in_a_row)) {
            differencing = true;
            continue;
        }
        previous_step_se = st->safeguarded.step_se;
        trace_modern_iteration(st, information, step_length, halvings);
        /* maxiter 0 evaluates at the starting values only. */
        int edge = st->maxiter_in > 0 ? sd_boundary(st, w.step, false) : -1;
        if (edge == kRestarted) continue;
        if (edge < 0 && st->maxiter_in > 0) edge = separation(st, w.step);
        if (edge >= 0) return edge;
        int status = -1;
        if (st->safeguarded.step_se < st->tol_in) status = ending_status(st, observed_pd);
        else if (!(st->dmax < HUGE_VAL)) status = pass_is_clean(st) ? QB_NO_ASCENT : QB_FAILURES;
        else if (st->iter >= st->maxiter_in) status = QB_ITERATION_LIMIT;
        if (status == QB_CONVERGED) return status;
        if (status >= 0) {
            /* Not converged: the direction at the point is kept for the
             * stall tests. */
            status = stalled(st, w, status);
            if (status == kRestarted) continue;
            return status;
        }

        bool cancelled, current;
        const bool accepted = line_search(st, w, &step_length, &halvings, &cancelled, &current);
        if (!accepted)
            for (int k = 0; k < np; ++k) set_parameter(st, k, w.theta0[k]);
        if (cancelled) return QB_INTERRUPTED;
        /* The next iteration's pass, with every derivative. */
        if (!current) run_all_clusters(st);
        if (!accepted) {
            status = stalled(st, w, QB_NO_ASCENT);
            if (status == kRestarted) continue;
            return status;
        }
        halved_in_a_row = halvings > 0 ? halved_in_a_row + 1 : 0;
        st->iter = st->iter + 1;
    }
}

/* The published damped rule on the default pass, then the results' pass.
 * With maxiter = 0 the step is computed but not taken: the fit is
 * evaluated at the starting values, as with Newton's steps.  Each step goes
 * to the trace as the state's iterate. */
class HalfStepTrace : public HalfStepListener {
public:
    explicit HalfStepTrace(FitState *st) : st_(st) {}
    void stepped(const HalfStepRun &run, bool taken) override {
        FitState *st = st_;
        for (int k = 0; k < st->npar; ++k) set_parameter(st, k, run.theta[k]);
        st->iter = run.iter;
        st->dmax = run.dmax;
        st->safeguarded.step_se = run.dmax;
        trace_modern_iteration(st, half_step_uses_observed(st->iter - 1) ? "observed" : "outer product",
                               taken ? 0.5 : 0.0, 0);
    }

private:
    FitState *st_;
};

static_assert(std::is_trivially_destructible<HalfStepTrace>::value,
              "a library error may jump over the trace of the half steps");

int half_step_iteration(FitState *st, Work &w) {
    const int np = st->npar;
    HalfStepRun run;
    run.p = st->p;
    run.q = st->q;
    run.lambda = st->lambda;
    run.tol = st->tol_in;
    run.maxiter = st->maxiter_in;
    run.fixed = st->safeguarded.fixed;
    run.theta = w.theta0;
    for (int k = 0; k < np; ++k) run.theta[k] = parameter(st, k);
    run.H = w.A;
    run.U = w.step;
    run.d = w.step;
    run.iter = st->iter;
    FitCore core(st);
    HalfStepTrace trace(st);
    const HalfStepEnd end = run_half_steps(core, run, &trace);
    if (end == HalfStepEnd::Interrupted) return QB_INTERRUPTED;
    if (end == HalfStepEnd::Failed) return QB_LIBRARY_ERROR;
    int status = end == HalfStepEnd::Converged ? QB_CONVERGED : QB_ITERATION_LIMIT;
    st->observed_always = true;
    run_all_clusters(st);
    load_diagonal(st, st->H->data, 0.0, w.A);
    const bool observed_pd = cholesky(w.A, w.F, np);
    if (status == QB_CONVERGED) status = ending_status(st, observed_pd);
    return status;
}

}  // namespace

void run_all_clusters(FitState *st) {
    const int np = st->npar;
    memset(st->U->data, 0, (size_t)np * sizeof(double));
    memset(st->H->data, 0, (size_t)np * np * sizeof(double));
    if (st->B != nullptr) memset(st->B, 0, (size_t)np * np * sizeof(double));
    st->logL = 0.0;
    st->deconvolution_failures = 0;
    st->mode_failures = 0;
    run_cluster_passes(st);
}

int run_modern_newton(FitState *st, int steps) {
    Work &w = st->safeguarded.newton;
    st->iter = 0;
    st->observed_always = steps == QB_STEPS_NEWTON;
    /* The half steps' policy forms its first pass itself. */
    if (steps == QB_STEPS_NEWTON) run_all_clusters(st);
    const int status =
        steps == QB_STEPS_NEWTON ? newton_iteration(st, w) : half_step_iteration(st, w);
    /* A pass stopped part way by the hook may have fed an edge test. */
    return fit_stopped(st) ? QB_INTERRUPTED : status;
}

/* The inverse of the observed information plus lambda I at the last pass,
 * column-major into out; NaN where that matrix is not positive definite.
 * Returns whether it was. */
bool modern_covariance(FitState *st, double *out) {
    const int np = st->npar;
    double *A = st->safeguarded.newton.A, *F = st->safeguarded.newton.F;
    load_diagonal(st, st->H->data, 0.0, A);
    const bool pd = cholesky(A, F, np);
    if (out == nullptr) return pd;
    double *col = st->safeguarded.newton.step;
    for (int j = 0; j < np; ++j) {
        for (int k = 0; k < np; ++k) col[k] = k == j ? 1.0 : 0.0;
        if (pd) cholesky_solve(F, col, np);
        for (int i = 0; i < np; ++i)
            out[(long long)j * np + i] =
                pd && !is_fixed(st, i) && !is_fixed(st, j) ? col[i] : NAN;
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

}  // namespace qb
