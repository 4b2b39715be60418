// The default start of the SD, the convergence test on the scale of the
// standard errors, and the information of fits with few clusters.
#include <gtest/gtest.h>
#include <math.h>

#include "modern_fit_fixture.h"

namespace {

using qbmodern::Data;
using qbmodern::Design;

// nclust clusters of m rows of `trials` trials each, the successes the
// expected counts of the conditional model (no sampling noise: the
// between-cluster SD is the data's only variation besides rounding).
Data large_totals(int nclust, int m, double trials, double sd, unsigned seed) {
    std::mt19937 g(seed);
    Data d;
    d.model = 1;
    d.nclust = nclust;
    std::vector<double> x;
    for (int i = 0; i < nclust; ++i) {
        const double b = sd * qbmodern::standard_normal(g);
        for (int j = 0; j < m; ++j) {
            const double xj = qbmodern::standard_normal(g);
            d.id.push_back(i + 1);
            d.n.push_back(trials);
            d.y.push_back(floor(trials * qbmodern::inverse_logit(-1.0 + 0.3 * xj + b) + 0.5));
            x.push_back(xj);
        }
    }
    d.X.assign(d.nobs(), 1.0);
    d.X.insert(d.X.end(), x.begin(), x.end());
    d.Z.assign(d.nobs(), 1.0);
    return d;
}

qb_options start_options(int start, int maxiter = 200) {
    qb_options o = qbmodern::options(QB_RULE_ADAPTIVE, 20, QB_STEPS_NEWTON, maxiter);
    o.start = start;
    return o;
}

TEST(StartSd, LargeTotalsWithASmallSdReachTheMaximumFromTheMomentStart) {
    for (int model : {1, 2}) {
        Data d = large_totals(30, 4, 1e6, 0.05, 11);
        d.model = model;
        const qbmodern::Fit f = qbmodern::fit(d, start_options(QB_START_LOGISTIC_SD), {0.0, 0.0}, {0.0});
        const qbmodern::Fit truth =
            qbmodern::fit(d, start_options(QB_START_GIVEN), {-1.0, 0.3}, {log(0.05)});
        ASSERT_EQ(truth.status, QB_CONVERGED) << model;
        EXPECT_EQ(f.status, QB_CONVERGED) << model;
        EXPECT_LE(f.r.iterations, 6) << model;
        EXPECT_NEAR(f.r.logL, truth.r.logL, 1e-9 * fabs(truth.r.logL)) << model;
        EXPECT_NEAR(f.alpha[0], truth.alpha[0], 1e-4) << model;
        EXPECT_LT(exp(f.alpha[0]), 0.1) << model;
    }
}

TEST(StartSd, BinaryDataKeepTheGivenSd) {
    Design s;
    s.nclust = 40;
    s.trials_lo = s.trials_hi = 1;
    const Data d = qbmodern::simulate(s, 12);
    // maxiter 0 evaluates at the start: the SD the fit started from.
    const qbmodern::Fit moments = qbmodern::fit(d, start_options(QB_START_LOGISTIC_SD, 0), {0.0, 0.0}, {0.3});
    const qbmodern::Fit logistic = qbmodern::fit(d, start_options(QB_START_LOGISTIC, 0), {0.0, 0.0}, {0.3});
    EXPECT_EQ(moments.alpha[0], 0.3);
    EXPECT_EQ(moments.beta, logistic.beta);
    EXPECT_EQ(moments.r.logL, logistic.r.logL);
}

TEST(StartSd, AnSdModelWithoutTheConstantKeepsTheGivenAlpha) {
    // Z = (g) alone: no alpha moves every row's log SD together.
    Data d = large_totals(30, 4, 1e6, 0.05, 13);
    for (int j = 0; j < d.nobs(); ++j) d.Z[j] = (d.id[j] > 15) ? 1.0 : 0.0;
    const qbmodern::Fit f = qbmodern::fit(d, start_options(QB_START_LOGISTIC_SD, 0), {0.0, 0.0}, {0.0});
    EXPECT_EQ(f.alpha[0], 0.0);
}

TEST(Convergence, ACovariateOnATinyScaleConvergesAsOnItsOwn) {
    Design s;
    s.nclust = 40;
    s.alpha0 = log(3.0);
    const Data d = qbmodern::simulate(s, 14);
    Data scaled = d;
    for (int j = 0; j < d.nobs(); ++j) scaled.X[(size_t)d.nobs() + j] *= 1e-10;
    const qb_options o = start_options(QB_START_GIVEN);
    const qbmodern::Fit a = qbmodern::fit(d, o, {0.0, 0.0}, {0.0});
    const qbmodern::Fit b = qbmodern::fit(scaled, o, {0.0, 0.0}, {0.0});
    ASSERT_EQ(a.status, QB_CONVERGED);
    EXPECT_EQ(b.status, QB_CONVERGED) << "last step " << b.r.last_step;
    EXPECT_LT(b.r.last_step, o.tol);
    EXPECT_NEAR(b.r.logL, a.r.logL, 1e-8);
    EXPECT_NEAR(b.beta[1] * 1e-10, a.beta[1], 1e-6 * fabs(a.beta[1]));
    // Its standard error is far above 1: the test was on that scale.
    EXPECT_GT(sqrt(b.cov(1, 1)), 1e3);
}

TEST(Convergence, FewHugeClustersWithAnSdModelTakeFewIterations) {
    Design s;
    s.nclust = 4;
    s.m_lo = s.m_hi = 5000;
    s.trials_lo = s.trials_hi = 1;
    s.q = 2;
    s.alpha0 = log(0.5);
    s.alpha1 = log(2.0);
    const Data d = qbmodern::simulate(s, 15);
    const qbmodern::Fit f = qbmodern::fit(d, start_options(QB_START_LOGISTIC_SD), {0.0, 0.0}, {0.0, 0.0});
    ASSERT_EQ(f.status, QB_CONVERGED) << f.err;
    EXPECT_LE(f.r.iterations, 8);
    // At the maximum: a fit started there does not move.
    const qbmodern::Fit again = qbmodern::fit(d, start_options(QB_START_GIVEN), f.beta, f.alpha);
    EXPECT_EQ(again.status, QB_CONVERGED);
    EXPECT_LE(again.r.iterations, 1);
    EXPECT_NEAR(again.r.logL, f.r.logL, 1e-9 * fabs(f.r.logL));
}

}  // namespace

namespace {

// Clusters of five binary observations with an SD of 15: with 15 points the
// held nodes' information misses the curvature near the maximum, and the
// steps swing from side to side without shrinking.
TEST(Convergence, AFitAtALargeSdEndsConvergedAtTheMaximum) {
    Design s;
    s.nclust = 60;
    s.m_lo = s.m_hi = 5;
    s.trials_lo = s.trials_hi = 1;
    s.beta0 = 0.5;
    s.beta1 = 1.0;
    s.alpha0 = log(15.0);
    const Data d = qbmodern::simulate(s, 3);
    for (int points : {15, 31}) {
        qb_options o = start_options(QB_START_LOGISTIC_SD);
        o.points = points;
        const qbmodern::Fit f = qbmodern::fit(d, o, {0.0, 0.0}, {0.0});
        ASSERT_EQ(f.status, QB_CONVERGED) << points << " points, last step " << f.r.last_step;
        EXPECT_LE(f.r.iterations, 15) << points;
        EXPECT_GT(exp(f.alpha[0]), 5.0) << points;
        // The maximum of this rule's likelihood: from the true values too.
        o.start = QB_START_GIVEN;
        const qbmodern::Fit there = qbmodern::fit(d, o, {0.5, 1.0}, {log(15.0)});
        EXPECT_EQ(there.status, QB_CONVERGED) << points;
        EXPECT_NEAR(there.r.logL, f.r.logL, 1e-9) << points;
    }
}

}  // namespace
