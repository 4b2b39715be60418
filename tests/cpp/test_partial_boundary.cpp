// SD models in which only some SDs vanish: quibra_fit holds them at 0 and
// maximises over the rest, the same maximum for Z = (1, g) and for
// Z = (1 - g, g); checked against the trapezoid-rule likelihood of the
// fixture, computed without the library.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "modern_fit_fixture.h"

namespace {

using qbmodern::Data;
using qbmodern::Design;
using qbmodern::Fit;

// Clusters of group 0 have no random intercept, those of group 1 one of
// SD 1.4; Z = (1, g).
Data two_groups(int model, unsigned seed) {
    Design s;
    s.nclust = 40;
    s.m_lo = 3;
    s.m_hi = 6;
    s.trials_lo = 2;
    s.trials_hi = 5;
    s.q = 2;
    s.alpha0 = -30.0;
    s.alpha1 = 30.0 + log(1.4);
    Data d = qbmodern::simulate(s, seed);
    d.model = model;
    return d;
}

// The same SD model with one column per group: Z = (1 - g, g).
Data cell_means(Data d) {
    const int n = d.nobs();
    for (int j = 0; j < n; ++j) d.Z[j] = 1.0 - d.Z[(size_t)n + j];
    return d;
}

double group(const Data &d, int j) { return d.Z[(size_t)d.nobs() + j]; }

// The conditional model's log-likelihood with the SD of group 0 at 0 and
// that of group 1 at sd_b, by the fixture's trapezoid rule.
double held_loglik(const Data &d, const double *beta, double sd_a, double sd_b) {
    double total = 0.0;
    int start = 0;
    const int n = d.nobs();
    while (start < n) {
        int end = start;
        while (end < n && d.id[end] == d.id[start]) ++end;
        std::vector<double> eta, sigma;
        for (int j = start; j < end; ++j) {
            eta.push_back(beta[0] + beta[1] * d.x(j, 1));
            sigma.push_back(group(d, j) == 1.0 ? sd_b : sd_a);
        }
        total += qbmodern::integrate_cluster(end - start, &d.y[start], &d.n[start], eta.data(),
                                             sigma.data())
                     .logL;
        start = end;
    }
    return total;
}

struct HeldFit {
    Fit fit;
    std::vector<double> sd;
};

HeldFit fit_from_logistic(const Data &d) {
    qb_options o = qbmodern::options(QB_RULE_ADAPTIVE, 20);
    o.start = QB_START_LOGISTIC;
    // The fixture's call does not ask for the per-row SDs: a second call
    // from the same start does, and must agree with the first.
    HeldFit h{qbmodern::fit(d, o, {0.0, 0.0}, {0.0, 0.0}), std::vector<double>(d.nobs(), -1.0)};
    std::vector<double> beta = {0.0, 0.0}, alpha = {0.0, 0.0};
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta.data();
    r.alpha = alpha.data();
    r.sd = h.sd.data();
    const qb_data view = d.view();
    EXPECT_EQ(quibra_fit(&view, &o, &r), h.fit.status);
    EXPECT_EQ(r.logL, h.fit.r.logL);
    return h;
}

TEST(HeldSds, BothParameterisationsReachTheHeldMaximum) {
    const Data by_contrast = two_groups(2, 1), by_cells = cell_means(by_contrast);
    const HeldFit a = fit_from_logistic(by_contrast), b = fit_from_logistic(by_cells);
    ASSERT_EQ(a.fit.status, QB_BOUNDARY) << a.fit.err;
    ASSERT_EQ(b.fit.status, QB_BOUNDARY) << b.fit.err;
    EXPECT_NEAR(a.fit.r.logL, b.fit.r.logL, 1e-8);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.fit.beta[k], b.fit.beta[k], 1e-6);

    // Z = (1, g): the intercept runs to -inf, the contrast to +inf;
    // Z = (1 - g, g): group 0's coefficient alone runs off.
    EXPECT_EQ(a.fit.alpha[0], -HUGE_VAL);
    EXPECT_EQ(a.fit.alpha[1], HUGE_VAL);
    EXPECT_EQ(b.fit.alpha[0], -HUGE_VAL);
    ASSERT_TRUE(isfinite(b.fit.alpha[1]));
    const double sd_b = exp(b.fit.alpha[1]);
    for (int j = 0; j < by_contrast.nobs(); ++j) {
        const double want = group(by_contrast, j) == 1.0 ? sd_b : 0.0;
        EXPECT_NEAR(a.sd[j], want, 1e-6) << j;
        EXPECT_NEAR(b.sd[j], want, 1e-6) << j;
    }

    // The library's value is the independent likelihood's at the
    // estimates, which no move of beta or of group 1's SD raises, nor an
    // SD of group 0 away from 0.
    const double *beta = b.fit.beta.data();
    const double at = held_loglik(by_contrast, beta, 0.0, sd_b);
    EXPECT_NEAR(b.fit.r.logL, at, 1e-7);
    const double h = 1e-3;
    for (int k = 0; k < 3; ++k)
        for (double sign : {-1.0, 1.0}) {
            double moved[2] = {beta[0], beta[1]};
            double s = sd_b;
            if (k < 2) moved[k] += sign * h;
            else s *= exp(sign * h);
            EXPECT_LT(held_loglik(by_contrast, moved, 0.0, s), at + 1e-9) << k << " " << sign;
        }
    for (double sd_a : {0.05, 0.2, 1.0})
        EXPECT_LT(held_loglik(by_contrast, beta, sd_a, sd_b), at) << sd_a;

    // Covariance: beta's block is the same for both; group 1's log SD has
    // a variance as a coefficient of its own, group 0's none.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(a.fit.cov(i, j), b.fit.cov(i, j), 1e-7);
    EXPECT_GT(b.fit.cov(3, 3), 0.0);
    EXPECT_TRUE(isnan(b.fit.cov(2, 2)));
    EXPECT_TRUE(isnan(b.fit.cov(2, 0)));
    // The score of the held model vanishes at its maximum.
    const std::vector<double> u = b.fit.score();
    for (int k : {0, 1, 3}) EXPECT_LT(fabs(u[k]), 1e-4) << k;
    EXPECT_EQ(u[2], 0.0);
}

TEST(HeldSds, TheMarginalizedModelToo) {
    const Data by_contrast = two_groups(1, 1), by_cells = cell_means(by_contrast);
    const HeldFit a = fit_from_logistic(by_contrast), b = fit_from_logistic(by_cells);
    ASSERT_EQ(a.fit.status, QB_BOUNDARY) << a.fit.err;
    ASSERT_EQ(b.fit.status, QB_BOUNDARY) << b.fit.err;
    EXPECT_NEAR(a.fit.r.logL, b.fit.r.logL, 1e-8);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.fit.beta[k], b.fit.beta[k], 1e-6);
    for (int j = 0; j < by_contrast.nobs(); ++j) {
        if (group(by_contrast, j) == 0.0) EXPECT_EQ(a.sd[j], 0.0) << j;
        else EXPECT_GT(a.sd[j], 0.5) << j;
    }
}

// Every SD at 0 under Z = (1 - g, g), which has no constant column: the
// logistic fit, both coefficients at -inf.
TEST(HeldSds, EverySdAtZeroWithoutAConstantColumn) {
    Design s;
    s.nclust = 60;
    s.q = 2;
    s.alpha0 = -40.0;
    Data d = cell_means(qbmodern::simulate(s, 5));
    const HeldFit f = fit_from_logistic(d);
    ASSERT_EQ(f.fit.status, QB_BOUNDARY) << f.fit.err;
    EXPECT_EQ(f.fit.alpha[0], -HUGE_VAL);
    EXPECT_EQ(f.fit.alpha[1], -HUGE_VAL);
    for (double v : f.sd) EXPECT_EQ(v, 0.0);
    // The logistic score vanishes at beta.
    double g[2] = {0.0, 0.0};
    for (int j = 0; j < d.nobs(); ++j) {
        const double p = qbmodern::inverse_logit(f.fit.beta[0] + f.fit.beta[1] * d.x(j, 1));
        for (int k = 0; k < 2; ++k) g[k] += d.x(j, k) * (d.y[j] - d.n[j] * p);
    }
    EXPECT_LT(fabs(g[0]) + fabs(g[1]), 1e-8);
}

}  // namespace
