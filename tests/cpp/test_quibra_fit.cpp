// The modern entry point quibra_fit: the argument blocks it refuses, the
// evaluation at the starting values against likelihoods computed by the
// test (the adaptive rule on small and on large clusters, the fixed rule,
// the Laplace approximation), the score and the covariance against finite
// differences, convergence, offsets, ascent, the trace file, both step
// rules, the returned intercepts and posterior moments, and library errors.
#include <dirent.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <sstream>

#include "modern_fit_fixture.h"

using namespace qbmodern;
using qbtest::bits;

namespace {

// 20 clusters of 2 to 6 observations of 1 to 4 trials, log SD linear in a
// group indicator (q = 2).
Data small_data(int model, int nclust = 20, unsigned seed = 3) {
    Design s;
    s.nclust = nclust;
    s.q = 2;
    s.alpha0 = -0.2;
    s.alpha1 = 0.5;
    Data d = simulate(s, seed);
    d.model = model;
    return d;
}

// 20 clusters of 500 binary observations with SD 2: each cluster's
// integrand in b is a narrow peak away from 0.
Data large_data(int model) {
    Design s;
    s.nclust = 20;
    s.m_lo = s.m_hi = 500;
    s.trials_lo = s.trials_hi = 1;
    s.alpha0 = log(2.0);
    Data d = simulate(s, 4);
    d.model = model;
    return d;
}

// 40 clusters like those of small_data, whose maximum is inside the
// parameter space (with the first seed one group's SD goes to 0).
Data fit_data(int model) { return small_data(model, 40, 5); }

const std::vector<double> kBeta = {-0.3, 0.7}, kAlpha = {-0.1, 0.4};

std::string model_name(int model) { return model == 1 ? "model 1" : "model 2"; }

size_t lines_in(const std::string &text) {
    size_t count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

// The inverse of an n x n matrix (column-major) by Gauss-Jordan elimination.
std::vector<double> inverse(std::vector<double> a, int n) {
    std::vector<double> inv(n * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    auto at = [n](std::vector<double> &m, int r, int c) -> double & { return m[(size_t)c * n + r]; };
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (fabs(at(a, r, c)) > fabs(at(a, piv, c))) piv = r;
        for (int k = 0; k < n; ++k) {
            std::swap(at(a, c, k), at(a, piv, k));
            std::swap(at(inv, c, k), at(inv, piv, k));
        }
        const double d = at(a, c, c);
        for (int k = 0; k < n; ++k) {
            at(a, c, k) /= d;
            at(inv, c, k) /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = at(a, r, c);
            for (int k = 0; k < n; ++k) {
                at(a, r, k) -= f * at(a, c, k);
                at(inv, r, k) -= f * at(inv, c, k);
            }
        }
    }
    return inv;
}

// The result of evaluating (maxiter = 0) at theta.
Fit evaluate(const Data &d, qb_options o, const std::vector<double> &theta) {
    o.maxiter = 0;
    return fit(d, o, split_beta(theta, d.p), split_alpha(theta, d.p));
}

std::vector<double> with_component(std::vector<double> theta, int k, double delta) {
    theta[k] += delta;
    return theta;
}

double penalised(const Fit &f, double lambda) {
    double ss = 0.0;
    for (double t : f.theta()) ss += t * t;
    return f.r.logL - 0.5 * lambda * ss;
}

}  // namespace

// ---------------------------------------------------------------------------
// Refused argument blocks

struct Rejection {
    const char *what;
    std::function<void(qb_data &, qb_options &, qb_result &)> spoil;
};

// Every refusal returns QB_REJECTED in the result record too, prints one
// line beginning "quibra_fit: " on standard error, and leaves every array
// of the caller as it was.
TEST(QuibraFit, RefusesEveryBadArgumentBlockWithOneLine) {
    const Data good = small_data(2);
    const int nobs = good.nobs();
    // The first observation moved to the last cluster, which then stands
    // in two runs (every cluster has at least two observations).
    std::vector<double> interleaved = good.id;
    interleaved[0] = interleaved.back();
    const Rejection cases[] = {
        {"model 0", [](qb_data &d, qb_options &, qb_result &) { d.model = 0; }},
        {"model 3", [](qb_data &d, qb_options &, qb_result &) { d.model = 3; }},
        {"negative p", [](qb_data &d, qb_options &, qb_result &) { d.p = -1; }},
        {"negative nclust", [](qb_data &d, qb_options &, qb_result &) { d.nclust = -1; }},
        {"no parameters", [](qb_data &d, qb_options &, qb_result &) { d.p = d.q = 0; }},
        {"no cluster_id", [](qb_data &d, qb_options &, qb_result &) { d.cluster_id = nullptr; }},
        {"no y", [](qb_data &d, qb_options &, qb_result &) { d.y = nullptr; }},
        {"no n", [](qb_data &d, qb_options &, qb_result &) { d.n = nullptr; }},
        {"no X", [](qb_data &d, qb_options &, qb_result &) { d.X = nullptr; }},
        {"no Z", [](qb_data &d, qb_options &, qb_result &) { d.Z = nullptr; }},
        {"rule 2", [](qb_data &, qb_options &o, qb_result &) { o.rule = 2; }},
        {"adaptive, 0 points", [](qb_data &, qb_options &o, qb_result &) { o.points = 0; }},
        {"adaptive, 101 points", [](qb_data &, qb_options &o, qb_result &) { o.points = 101; }},
        {"fixed, 4 points",
         [](qb_data &, qb_options &o, qb_result &) {
             o.rule = QB_RULE_FIXED;
             o.points = 4;
         }},
        {"fixed, 1 point",
         [](qb_data &, qb_options &o, qb_result &) {
             o.rule = QB_RULE_FIXED;
             o.points = 1;
         }},
        {"fixed, 100 points",
         [](qb_data &, qb_options &o, qb_result &) {
             o.rule = QB_RULE_FIXED;
             o.points = 100;
         }},
        {"steps 2", [](qb_data &, qb_options &o, qb_result &) { o.steps = 2; }},
        {"maxiter -1", [](qb_data &, qb_options &o, qb_result &) { o.maxiter = -1; }},
        {"tol 0", [](qb_data &, qb_options &o, qb_result &) { o.tol = 0.0; }},
        {"tol negative", [](qb_data &, qb_options &o, qb_result &) { o.tol = -1e-6; }},
        {"tol NaN", [](qb_data &, qb_options &o, qb_result &) { o.tol = NAN; }},
        {"tol infinite", [](qb_data &, qb_options &o, qb_result &) { o.tol = HUGE_VAL; }},
        {"lambda NaN", [](qb_data &, qb_options &o, qb_result &) { o.lambda = NAN; }},
        {"lambda negative", [](qb_data &, qb_options &o, qb_result &) { o.lambda = -1.0; }},
        {"lambda infinite", [](qb_data &, qb_options &o, qb_result &) { o.lambda = HUGE_VAL; }},
        {"deconvolution points -1",
         [](qb_data &, qb_options &o, qb_result &) { o.deconvolution_points = -1; }},
        {"deconvolution points 101",
         [](qb_data &, qb_options &o, qb_result &) { o.deconvolution_points = 101; }},
        {"threads -1", [](qb_data &, qb_options &o, qb_result &) { o.threads = -1; }},
        {"no beta", [](qb_data &, qb_options &, qb_result &r) { r.beta = nullptr; }},
        {"no alpha", [](qb_data &, qb_options &, qb_result &r) { r.alpha = nullptr; }},
        {"beta NaN", [](qb_data &, qb_options &, qb_result &r) { r.beta[1] = NAN; }},
        {"alpha infinite", [](qb_data &, qb_options &, qb_result &r) { r.alpha[0] = -HUGE_VAL; }},
        {"one cluster more than the runs", [](qb_data &d, qb_options &, qb_result &) { ++d.nclust; }},
        {"one cluster fewer than the runs", [](qb_data &d, qb_options &, qb_result &) { --d.nclust; }},
        {"a cluster in two runs",
         [&interleaved](qb_data &d, qb_options &, qb_result &) { d.cluster_id = interleaved.data(); }},
    };
    for (const Rejection &c : cases) {
        for (int model : {1, 2}) {
            Data data = good;
            data.model = model;
            qb_data d = data.view();
            qb_options o = options(QB_RULE_ADAPTIVE, 20);
            std::vector<double> beta = kBeta, alpha = kAlpha, eta(nobs, 0.5), fitted(nobs, kSentinel);
            std::vector<double> cov(16, kSentinel), scores(data.nclust * 4, kSentinel);
            qb_result r;
            memset(&r, 0, sizeof r);
            r.beta = beta.data();
            r.alpha = alpha.data();
            r.eta = eta.data();
            r.fitted = fitted.data();
            r.covariance = cov.data();
            r.cluster_scores = scores.data();
            r.logL = kSentinel;
            r.iterations = -3;
            c.spoil(d, o, r);
            const std::vector<double> beta0 = beta, alpha0 = alpha;
            testing::internal::CaptureStderr();
            const int status = quibra_fit(&d, &o, &r);
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string where = std::string(c.what) + ", " + model_name(model);
            EXPECT_EQ(status, QB_REJECTED) << where;
            EXPECT_EQ(r.status, QB_REJECTED) << where;
            EXPECT_EQ(err.rfind("quibra_fit: ", 0), 0u) << where << ": " << err;
            EXPECT_EQ(lines_in(err), 1u) << where << ": " << err;
            EXPECT_EQ(err.back(), '\n') << where;
            for (size_t k = 0; k < beta.size(); ++k) EXPECT_EQ(bits(beta[k]), bits(beta0[k])) << where;
            for (size_t k = 0; k < alpha.size(); ++k) EXPECT_EQ(bits(alpha[k]), bits(alpha0[k])) << where;
            for (double v : eta) EXPECT_EQ(v, 0.5) << where;
            for (double v : fitted) EXPECT_EQ(v, kSentinel) << where;
            for (double v : cov) EXPECT_EQ(v, kSentinel) << where;
            for (double v : scores) EXPECT_EQ(v, kSentinel) << where;
            EXPECT_EQ(r.logL, kSentinel) << where;
            EXPECT_EQ(r.iterations, -3) << where;
        }
    }
}

TEST(QuibraFit, RefusesMissingRecords) {
    const Data data = small_data(2);
    const qb_data d = data.view();
    const qb_options o = options(QB_RULE_ADAPTIVE, 20);
    std::vector<double> beta = kBeta, alpha = kAlpha;
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta.data();
    r.alpha = alpha.data();
    const std::function<int()> calls[] = {
        [&] { return quibra_fit(nullptr, &o, &r); },
        [&] { return quibra_fit(&d, nullptr, &r); },
        [&] { return quibra_fit(&d, &o, nullptr); },
    };
    for (const auto &call : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(), QB_REJECTED);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("quibra_fit: ", 0), 0u) << err;
        EXPECT_EQ(lines_in(err), 1u) << err;
    }
    EXPECT_EQ(beta, kBeta);
    EXPECT_EQ(alpha, kAlpha);
}

TEST(QuibraFit, DefaultOptions) {
    qb_options o;
    memset(&o, 0xff, sizeof o);
    qb_default_options(&o);
    EXPECT_EQ(o.rule, QB_RULE_ADAPTIVE);
    EXPECT_EQ(o.points, 20);
    EXPECT_EQ(o.steps, QB_STEPS_NEWTON);
    EXPECT_EQ(o.maxiter, 200);
    EXPECT_EQ(o.tol, 1e-6);
    EXPECT_EQ(o.lambda, 0.0);
    EXPECT_EQ(o.deconvolution_points, 0);
    EXPECT_EQ(o.trace_path, nullptr);
    EXPECT_EQ(o.threads, 1);
}

// ---------------------------------------------------------------------------
// The log-likelihood at the starting values

struct Evaluation {
    int rule, points, steps;
    int deconvolution_points;  // the option; 0 for the default
    int dec;                   // the points of the deconvolution rule that follow
};

// maxiter = 0 moves nothing, with either step rule: the estimates are the
// starting values bit for bit and every result is the pass there.  The
// log-likelihood of the adaptive rule agrees with the test's trapezoid
// integral (measured: 1.8e-9 for model 2, 1.5e-9 for model 1, 20 points);
// that of the fixed rule with its own sum written out.  The intercepts
// returned reproduce the marginal logits through the deconvolution rule
// (computed, of max(points, 20) points or as many as the option asks, or the
// table with the fixed rule).
TEST(QuibraFit, MaxiterZeroEvaluatesAtTheStartingValues) {
    for (int model : {1, 2}) {
        const Data d = small_data(model);
        const double independent = independent_loglik(d, kBeta, kAlpha);
        const Evaluation evaluations[] = {
            {QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, 0, 20}, {QB_RULE_ADAPTIVE, 20, QB_STEPS_HALF, 0, 20},
            {QB_RULE_FIXED, 20, QB_STEPS_NEWTON, 0, 20},    {QB_RULE_FIXED, 20, QB_STEPS_HALF, 0, 20},
            {QB_RULE_ADAPTIVE, 30, QB_STEPS_NEWTON, 0, 30}, {QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, 0, 20},
            {QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, 7, 7}};
        std::map<int, double> logL_of_rule;
        for (const Evaluation &e : evaluations) {
            const std::string where = model_name(model) + (e.rule == QB_RULE_FIXED ? ", fixed " : ", adaptive ") +
                                      std::to_string(e.points) + (e.steps == QB_STEPS_HALF ? ", half steps" : ", Newton") +
                                      ", deconvolution " + std::to_string(e.dec);
            qb_options o = options(e.rule, e.points, e.steps, 0);
            o.deconvolution_points = e.deconvolution_points;
            const Fit f = fit(d, o, kBeta, kAlpha);
            ASSERT_TRUE(f.status == QB_ITERATION_LIMIT || f.status == QB_CONVERGED) << where << f.err;
            EXPECT_EQ(f.r.iterations, 0) << where;
            for (int k = 0; k < 2; ++k) EXPECT_EQ(bits(f.beta[k]), bits(kBeta[k])) << where;
            for (int k = 0; k < 2; ++k) EXPECT_EQ(bits(f.alpha[k]), bits(kAlpha[k])) << where;
            if (e.points == 20 && e.deconvolution_points == 0) {
                if (logL_of_rule.count(e.rule)) {
                    EXPECT_EQ(bits(f.r.logL), bits(logL_of_rule[e.rule])) << where;
                }
                logL_of_rule[e.rule] = f.r.logL;
            }
            const Rule dec = e.rule == QB_RULE_FIXED ? table_rule(e.dec) : computed_rule(e.dec);
            if (e.rule == QB_RULE_ADAPTIVE) {
                // 10 points are good to 1e-5 only (measured 8.7e-6).
                const double independent_here =
                    e.dec == 20 ? independent : independent_loglik(d, kBeta, kAlpha, e.dec);
                EXPECT_NEAR(f.r.logL, independent_here, e.points >= 20 ? 1e-8 : 1e-4) << where;
            } else {
                EXPECT_NEAR(f.r.logL, fixed_rule_loglik(d, kBeta, kAlpha, dec), 1e-12) << where;
            }
            const Predictors pr = predictors(d, kBeta, kAlpha, dec);
            for (int j = 0; j < d.nobs(); ++j) {
                if (model == 1) {
                    EXPECT_NEAR(rule_marginal_logit(f.eta[j], pr.sigma[j], dec), pr.marginal_logit[j], 1e-13)
                        << where << ", observation " << j;
                    EXPECT_NEAR(f.fitted[j], inverse_logit(pr.marginal_logit[j]), 1e-15) << where;
                } else {
                    EXPECT_NEAR(f.eta[j], rule_marginal_logit(pr.eta[j], pr.sigma[j], dec), 1e-13)
                        << where << ", observation " << j;
                    EXPECT_NEAR(f.fitted[j], inverse_logit(f.eta[j]), 1e-15) << where;
                }
            }
        }
    }
}

// The fault the adaptive rule exists for: a rule centred at 0 cannot
// integrate a narrow peak far from 0.  With 500 binary observations per
// cluster and SD 2 the adaptive 20-point rule is within 1e-6 of the test's
// integral (measured 1.6e-8 for model 2, 1.4e-8 for model 1), while the
// fixed 20-point rule, which computes exactly the sum it stands for, is
// off by more than 1 (measured 67 and 89).
TEST(QuibraFit, LargeClustersNeedTheAdaptiveRule) {
    const std::vector<double> beta = {-0.4, 0.8}, alpha = {log(2.0)};
    for (int model : {1, 2}) {
        const Data d = large_data(model);
        const double independent = independent_loglik(d, beta, alpha);
        const Fit adaptive = fit(d, options(QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, 0), beta, alpha);
        const Fit fixed = fit(d, options(QB_RULE_FIXED, 20, QB_STEPS_NEWTON, 0), beta, alpha);
        EXPECT_EQ(adaptive.r.mode_failures, 0);
        EXPECT_NEAR(adaptive.r.logL, independent, 1e-6) << model_name(model);
        EXPECT_GT(fabs(fixed.r.logL - independent), 1.0) << model_name(model);
        EXPECT_NEAR(fixed.r.logL, fixed_rule_loglik(d, beta, alpha, table_rule(20)),
                    1e-11 * fabs(fixed.r.logL))
            << model_name(model);
    }
}

// One adaptive point is the Laplace approximation: log L_i = h_i(mode) +
// log scale_i, from the test's own modes.
TEST(QuibraFit, OneAdaptivePointIsTheLaplaceApproximation) {
    for (int model : {1, 2}) {
        const Data d = small_data(model);
        const Fit f = fit(d, options(QB_RULE_ADAPTIVE, 1, QB_STEPS_NEWTON, 0), kBeta, kAlpha);
        EXPECT_NEAR(f.r.logL, laplace_loglik(d, kBeta, kAlpha), 1e-11) << model_name(model);
        // ... which, on clusters this small, is not the likelihood.
        EXPECT_GT(fabs(f.r.logL - independent_loglik(d, kBeta, kAlpha)), 0.01);
    }
}

// Model 1's starting intercepts are only where the solves start: even
// intercepts so far out that exp overflows there end at the same fit.
TEST(QuibraFit, StartingInterceptsFarOutDoNotChangeTheFit) {
    const Data d = small_data(1);
    const Fit plain = fit(d, options(QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, 0), kBeta, kAlpha);
    for (double start : {800.0, -800.0, 1e6}) {
        const std::vector<double> eta(d.nobs(), start);
        const Fit f = fit(d, options(QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, 0), kBeta, kAlpha, &eta);
        EXPECT_EQ(f.r.deconvolution_failures, 0) << start;
        EXPECT_NEAR(f.r.logL, plain.r.logL, 1e-11) << start;
        for (int j = 0; j < d.nobs(); ++j) EXPECT_NEAR(f.eta[j], plain.eta[j], 1e-12) << start << " " << j;
    }
}

// ---------------------------------------------------------------------------
// Derivatives

// The score returned (the column sums of the cluster scores) is the
// gradient of the log-likelihood that maxiter = 0 returns, by fourth-order
// differences.  The adaptive nodes move with theta, so the difference
// quotient also sees the change of the quadrature error.  Measured, relative
// to 1 + |score|: 1.8e-8 with the adaptive rule, 1e-11 with the fixed one.
TEST(QuibraFit, ScoreIsTheGradientOfTheLogLikelihood) {
    for (int model : {1, 2})
        for (int rule : {QB_RULE_ADAPTIVE, QB_RULE_FIXED}) {
            const Data d = small_data(model);
            const qb_options o = options(rule, 20);
            std::vector<double> theta = kBeta;
            theta.insert(theta.end(), kAlpha.begin(), kAlpha.end());
            const std::vector<double> score = evaluate(d, o, theta).score();
            for (int k = 0; k < 4; ++k) {
                const double numeric = fourth_order_difference(
                    [&](double t) { return evaluate(d, o, with_component(theta, k, t)).r.logL; }, 1e-3);
                const double tolerance = rule == QB_RULE_FIXED ? 1e-10 : 2e-7;
                EXPECT_NEAR(score[k], numeric, tolerance * (1.0 + fabs(numeric)))
                    << model_name(model) << ", rule " << rule << ", component " << k;
            }
        }
}

// ---------------------------------------------------------------------------
// Converged fits

namespace {

// One converged adaptive fit per model from zero, computed once.
const Fit &converged(int model) {
    static std::map<int, Fit> fits;
    auto it = fits.find(model);
    if (it == fits.end()) {
        qb_options o = options(QB_RULE_ADAPTIVE, 20);
        o.tol = 1e-8;
        it = fits.emplace(model, fit(fit_data(model), o, {0.0, 0.0}, {0.0, 0.0})).first;
    }
    return it->second;
}

}  // namespace

// A converged fit is a stationary point: the Newton step at the returned
// estimates is below tol, and a pass there returns the same log-likelihood,
// covariance and scores bit for bit (every result is evaluated at the
// estimates returned).  Two identical calls return identical bits.
TEST(QuibraFit, ConvergedFitIsEvaluatedAtItsEstimates) {
    for (int model : {1, 2}) {
        const Fit &f = converged(model);
        const std::string where = model_name(model);
        ASSERT_EQ(f.status, QB_CONVERGED) << where << f.err;
        EXPECT_EQ(f.err, "") << where;
        EXPECT_GT(f.r.iterations, 1) << where;
        EXPECT_LT(f.r.iterations, 15) << where;
        EXPECT_LT(f.r.last_step, 1e-8) << where;
        EXPECT_EQ(f.r.information_positive_definite, 1) << where;
        EXPECT_EQ(f.r.deconvolution_failures, 0) << where;
        EXPECT_EQ(f.r.mode_failures, 0) << where;

        // The pass of the fit started its mode searches (and, in model 1,
        // its intercepts) from the previous iteration's, this one from 0:
        // the two agree to the tolerances of those searches.
        const Data d = fit_data(model);
        const Fit at = evaluate(d, options(QB_RULE_ADAPTIVE, 20), f.theta());
        EXPECT_EQ(at.status, QB_CONVERGED) << where;
        EXPECT_NEAR(at.r.logL, f.r.logL, 1e-11) << where;
        for (size_t k = 0; k < f.covariance.size(); ++k)
            EXPECT_NEAR(at.covariance[k], f.covariance[k], 1e-10 * fabs(f.covariance[k])) << where << " " << k;
        for (size_t k = 0; k < f.scores.size(); ++k)
            EXPECT_NEAR(at.scores[k], f.scores[k], 1e-11) << where << " " << k;
        // The Newton step covariance x score, formed here.
        const std::vector<double> u = f.score();
        for (int a = 0; a < f.npar; ++a) {
            double step = 0.0;
            for (int b = 0; b < f.npar; ++b) step += f.cov(a, b) * u[b];
            EXPECT_LT(fabs(step), 1e-8) << where << " " << a;
        }

        qb_options o = options(QB_RULE_ADAPTIVE, 20);
        o.tol = 1e-8;
        const Fit again = fit(d, o, {0.0, 0.0}, {0.0, 0.0});
        const std::vector<double> Fit::*arrays[] = {&Fit::beta,       &Fit::alpha,  &Fit::eta,
                                                     &Fit::fitted,     &Fit::covariance, &Fit::scores,
                                                     &Fit::ranef_mean, &Fit::ranef_sd};
        for (auto a : arrays)
            for (size_t k = 0; k < (f.*a).size(); ++k) EXPECT_EQ(bits((again.*a)[k]), bits((f.*a)[k])) << where;
        EXPECT_EQ(bits(again.r.logL), bits(f.r.logL));
        EXPECT_EQ(again.r.iterations, f.r.iterations);
    }
}

// The covariance is the inverse of minus the Hessian of the log-likelihood,
// here the fourth-order difference of the returned scores (measured: within
// 5e-9, relative to the product of the SDs).
TEST(QuibraFit, CovarianceIsTheInverseOfMinusTheHessian) {
    for (int model : {1, 2}) {
        const Fit &f = converged(model);
        ASSERT_EQ(f.status, QB_CONVERGED);
        const Data d = fit_data(model);
        const qb_options o = options(QB_RULE_ADAPTIVE, 20);
        const int np = f.npar;
        std::vector<double> minus_hessian((size_t)np * np);
        for (int k = 0; k < np; ++k)
            for (int a = 0; a < np; ++a)
                minus_hessian[(size_t)k * np + a] = -fourth_order_difference(
                    [&](double t) { return evaluate(d, o, with_component(f.theta(), k, t)).score()[a]; },
                    1e-3);
        const std::vector<double> numeric = inverse(minus_hessian, np);
        for (int a = 0; a < np; ++a)
            for (int b = 0; b < np; ++b) {
                EXPECT_EQ(f.cov(a, b), f.cov(b, a));
                EXPECT_NEAR(f.cov(a, b), numeric[(size_t)b * np + a], 1e-6 * sqrt(f.cov(a, a) * f.cov(b, b)))
                    << model_name(model) << " (" << a << ", " << b << ")";
            }
    }
}

// The posterior mean and SD of each b_i, and the intercepts, at the
// estimates, against the test's integration (measured: means within 6e-10,
// SDs within 4e-9, intercepts within 8e-16).
TEST(QuibraFit, PosteriorMomentsAndInterceptsAtTheEstimates) {
    for (int model : {1, 2}) {
        const Fit &f = converged(model);
        ASSERT_EQ(f.status, QB_CONVERGED);
        const Data d = fit_data(model);
        const std::vector<ClusterIntegral> clusters = integrate_all(d, f.beta, f.alpha);
        ASSERT_EQ((int)clusters.size(), d.nclust);
        for (int i = 0; i < d.nclust; ++i) {
            EXPECT_NEAR(f.ranef_mean[i], clusters[i].mean, 1e-7) << model_name(model) << " " << i;
            EXPECT_NEAR(f.ranef_sd[i], clusters[i].sd, 1e-7) << model_name(model) << " " << i;
        }
        const Rule dec = computed_rule(20);
        const Predictors pr = predictors(d, f.beta, f.alpha, dec);
        for (int j = 0; j < d.nobs(); ++j) {
            const double marginal = model == 1 ? rule_marginal_logit(f.eta[j], pr.sigma[j], dec) : f.eta[j];
            const double expected = model == 1 ? pr.marginal_logit[j] : rule_marginal_logit(pr.eta[j], pr.sigma[j], dec);
            EXPECT_NEAR(marginal, expected, 1e-13) << model_name(model) << " " << j;
        }
    }
}

// ---------------------------------------------------------------------------
// Offsets, ascent, the trace, step rules and the iteration limit

// An offset c + e x with X = (1, x) is the same model with the intercept
// moved by -c and the slope by -e: the same maximum, the same likelihood.
TEST(QuibraFit, AnOffsetMovesTheCoefficients) {
    const double c = 0.7, e = -0.5;
    for (int model : {1, 2}) {
        Data plain = fit_data(model), shifted = plain;
        shifted.offset.resize(plain.nobs());
        for (int j = 0; j < plain.nobs(); ++j) shifted.offset[j] = c + e * plain.x(j, 1);
        qb_options o = options(QB_RULE_ADAPTIVE, 20);
        o.tol = 1e-10;
        const Fit a = fit(plain, o, {0.0, 0.0}, {0.0, 0.0});
        const Fit b = fit(shifted, o, {0.0, 0.0}, {0.0, 0.0});
        ASSERT_EQ(a.status, QB_CONVERGED) << a.err;
        ASSERT_EQ(b.status, QB_CONVERGED) << b.err;
        EXPECT_NEAR(b.beta[0], a.beta[0] - c, 1e-8) << model_name(model);
        EXPECT_NEAR(b.beta[1], a.beta[1] - e, 1e-8) << model_name(model);
        EXPECT_NEAR(b.alpha[0], a.alpha[0], 1e-8) << model_name(model);
        EXPECT_NEAR(b.alpha[1], a.alpha[1], 1e-8) << model_name(model);
        EXPECT_NEAR(b.r.logL, a.r.logL, 1e-9) << model_name(model);
        for (size_t k = 0; k < a.covariance.size(); ++k)
            EXPECT_NEAR(b.covariance[k], a.covariance[k], 1e-6 * fabs(a.covariance[k])) << k;
    }
}

namespace {

// The "iteration k: logL = v" lines of a trace.
std::vector<double> traced_logliks(const std::string &trace) {
    std::vector<double> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        int k;
        double v;
        if (sscanf(line.c_str(), "iteration %d: logL = %lf", &k, &v) == 2) {
            EXPECT_EQ(k, (int)out.size());
            out.push_back(v);
        }
    }
    return out;
}

size_t entries_of(const std::string &dir) {
    size_t count = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
    closedir(d);
    return count;
}

}  // namespace

// From a far start, with a ridge, the fits that stop after k = 0, 1, 2, ...
// iterations retrace one path (the fit is deterministic), along which the
// penalised log-likelihood never falls: by no more than rounding with the
// fixed rule, and by no more than the change of the adaptive rule's error
// as its nodes move (measured: it never fell at all).  The trace file,
// written only where asked, holds the same values.
TEST(QuibraFit, NeverLowersThePenalisedLogLikelihood) {
    const double lambda = 0.3;
    const std::vector<double> beta0 = {3.0, -2.0}, alpha0 = {1.5, -1.0};
    for (int model : {1, 2})
        for (int rule : {QB_RULE_FIXED, QB_RULE_ADAPTIVE}) {
            const std::string where = model_name(model) + ", rule " + std::to_string(rule);
            const Data d = small_data(model);
            qb_options o = options(rule, 20);
            o.lambda = lambda;
            std::vector<double> path;
            Fit last;
            for (int k = 0; k <= 40; ++k) {
                o.maxiter = k;
                last = fit(d, o, beta0, alpha0);
                ASSERT_TRUE(last.status == QB_ITERATION_LIMIT || last.status == QB_CONVERGED)
                    << where << ", maxiter " << k << ": status " << last.status;
                ASSERT_EQ(last.r.iterations, k) << where;
                const double v = penalised(last, lambda);
                if (!path.empty()) {
                    const double slack = rule == QB_RULE_FIXED ? 1e-12 * (1.0 + fabs(v)) : 1e-8;
                    EXPECT_GE(v, path.back() - slack) << where << ", iteration " << k;
                }
                path.push_back(v);
                if (last.status == QB_CONVERGED) break;
            }
            ASSERT_EQ(last.status, QB_CONVERGED) << where;
            EXPECT_GT(path.size(), 3u) << where;
            EXPECT_GT(path.back() - path.front(), 1.0) << where;

            qbtest::ScratchDir dir;
            ASSERT_EQ(entries_of(dir.path()), 0u);
            const Fit quiet = fit(d, o, beta0, alpha0);
            EXPECT_EQ(entries_of(dir.path()), 0u) << "a trace was written unasked";
            const std::string trace_path = dir.path() + "/trace.txt";
            o.trace_path = trace_path.c_str();
            const Fit traced = fit(d, o, beta0, alpha0);
            EXPECT_EQ(bits(traced.r.logL), bits(quiet.r.logL));
            const std::string trace = qbtest::read_file(trace_path);
            const std::vector<double> logliks = traced_logliks(trace);
            ASSERT_EQ(logliks.size(), path.size()) << trace;
            for (size_t k = 0; k < path.size(); ++k) {
                o.maxiter = (int)k;
                o.trace_path = nullptr;
                const Fit at_k = fit(d, o, beta0, alpha0);
                EXPECT_NEAR(logliks[k], at_k.r.logL, 1e-11 * fabs(at_k.r.logL)) << where << " " << k;
            }
            EXPECT_NE(trace.find("end: converged"), std::string::npos) << trace;
        }
}

// The published damped half steps climb the same likelihood: with the
// fixed rule they reach the maximum that Newton's steps reach, in more
// iterations (measured: estimates within 3.1e-9).
TEST(QuibraFit, HalfStepsReachTheNewtonMaximum) {
    for (int model : {1, 2}) {
        const Data d = fit_data(model);
        qb_options o = options(QB_RULE_FIXED, 20);
        o.tol = 1e-8;
        const Fit newton = fit(d, o, {0.0, 0.0}, {0.0, 0.0});
        o.steps = QB_STEPS_HALF;
        const Fit half = fit(d, o, {0.0, 0.0}, {0.0, 0.0});
        ASSERT_EQ(newton.status, QB_CONVERGED) << newton.err;
        ASSERT_EQ(half.status, QB_CONVERGED) << half.err;
        EXPECT_GT(half.r.iterations, newton.r.iterations);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(half.theta()[k], newton.theta()[k], 1e-7) << model_name(model);
        EXPECT_NEAR(half.r.logL, newton.r.logL, 1e-9) << model_name(model);
        // Both evaluate at their own estimates, with the observed information.
        for (int a = 0; a < newton.npar; ++a)
            for (int b = 0; b < newton.npar; ++b)
                EXPECT_NEAR(half.cov(a, b), newton.cov(a, b), 1e-6 * sqrt(newton.cov(a, a) * newton.cov(b, b)))
                    << model_name(model) << " (" << a << ", " << b << ")";
    }
}

// One iteration from a far start is not enough: the status says so, the
// estimates have moved, and the results are those of a pass at them.
TEST(QuibraFit, IterationLimitFromAFarStart) {
    for (int model : {1, 2})
        for (int steps : {QB_STEPS_NEWTON, QB_STEPS_HALF}) {
            const Data d = small_data(model);
            const qb_options o = options(QB_RULE_ADAPTIVE, 20, steps, 1);
            const Fit f = fit(d, o, {3.0, -2.0}, {1.5, -1.0});
            EXPECT_EQ(f.status, QB_ITERATION_LIMIT) << model_name(model) << " " << steps;
            EXPECT_EQ(f.r.iterations, 1);
            EXPECT_GT(f.r.last_step, o.tol);
            EXPECT_NE(f.beta[0], 3.0);
            const Fit at = evaluate(d, o, f.theta());
            EXPECT_NEAR(at.r.logL, f.r.logL, 1e-11) << model_name(model) << " " << steps;
        }
}

// ---------------------------------------------------------------------------
// Library errors

// Every allocation of a fit, in turn, is made to fail: each run returns
// QB_LIBRARY_ERROR with a message, leaves the caller's arrays alone,
// restores the caller's recovery point and gives back every block it took.
TEST(QuibraFit, EveryFailedAllocationIsALibraryErrorWithoutLeaks) {
    for (int model : {1, 2})
        for (int rule : {QB_RULE_ADAPTIVE, QB_RULE_FIXED}) {
            const std::string where = model_name(model) + ", rule " + std::to_string(rule);
            Data d = small_data(model, 4);
            d.offset.assign(d.nobs(), 0.1);
            const qb_options o = options(rule, rule == QB_RULE_FIXED ? 5 : 7, QB_STEPS_NEWTON, 2);
            quibra_test_fail_allocation(0);
            const Fit probe = fit(d, o, kBeta, kAlpha);
            const long total = quibra_test_fail_allocation(0);
            ASSERT_EQ(probe.status, QB_ITERATION_LIMIT) << where << probe.err;
            ASSERT_GT(total, 20) << where;
            jmp_buf *host_point = mat_get_recovery_point();
            for (long k = 1; k <= total; ++k) {
                const long live = quibra_test_live_blocks();
                quibra_test_fail_allocation(k);
                const Fit f = fit(d, o, kBeta, kAlpha);
                const long seen = quibra_test_fail_allocation(0);
                ASSERT_GE(seen, k) << where << ", allocation " << k;
                EXPECT_EQ(f.status, QB_LIBRARY_ERROR) << where << ", allocation " << k;
                EXPECT_EQ(f.r.status, QB_LIBRARY_ERROR) << where << ", allocation " << k;
                EXPECT_NE(f.err, "") << where << ", allocation " << k;
                EXPECT_EQ(quibra_test_live_blocks(), live) << where << ", allocation " << k;
                EXPECT_EQ(mat_get_recovery_point(), host_point) << where << ", allocation " << k;
                EXPECT_EQ(f.beta, kBeta) << where << ", allocation " << k;
                EXPECT_EQ(f.alpha, kAlpha) << where << ", allocation " << k;
                for (double v : f.fitted) EXPECT_EQ(v, kSentinel) << where << ", allocation " << k;
                for (double v : f.covariance) EXPECT_EQ(v, kSentinel) << where << ", allocation " << k;
            }
        }
}
