// Deconvolution of a marginal mean: the solution against its equation and
// the implicit-function derivatives, the warm restart, the failure paths and
// the second derivatives against finite differences of the solution itself.
#include <math.h>
#include <stdlib.h>

#include "quadrature/quadrature.h"
#include "test_support.h"

namespace {

struct Solution {
    double eta, el, es, ell, els, ess;
    int err;
};

Solution solve(double mu, double sigma, int nquad, double start) {
    double *z = get_GH_z(nquad), *w = get_GH_w(nquad);
    Solution s{start, 0, 0, 0, 0, 0, -1};
    deconvolve_GH(&s.eta, &s.el, &s.es, &s.ell, &s.els, &s.ess, mu, sigma, z, w, nquad, &s.err);
    free(z);
    free(w);
    return s;
}

// g(eta; sigma) = sum_k w_k antilogit(eta + sigma z_k) and its first
// derivatives in eta and in sigma.
struct Average {
    double g = 0.0, g_eta = 0.0, g_sigma = 0.0;
};

Average average_antilogit(double eta, double sigma, int nquad) {
    double *z = get_GH_z(nquad), *w = get_GH_w(nquad);
    Average a;
    for (int k = 0; k < nquad; ++k) {
        const double p = exp(eta + sigma * z[k]) / (exp(eta + sigma * z[k]) + 1.0);
        a.g += w[k] * p;
        a.g_eta += w[k] * p * (1 - p);
        a.g_sigma += w[k] * p * (1 - p) * z[k];
    }
    free(z);
    free(w);
    return a;
}

}  // namespace

TEST(Deconvolve, FivePointSolutionMeetsItsEquation) {
    Solution s = solve(0.3, 0.8, 5, 0.0);
    EXPECT_EQ(s.err, 0);
    const Average a = average_antilogit(s.eta, 0.8, 5);
    EXPECT_NEAR(a.g, 0.3, 1e-10);
    // Differentiating g(eta(l, sigma); sigma) = antilogit(l) once:
    // g_eta eta_l = mu (1 - mu), g_eta eta_s + g_sigma = 0.
    EXPECT_NEAR(s.el, 0.3 * 0.7 / a.g_eta, 1e-8);
    EXPECT_NEAR(s.es, -a.g_sigma / a.g_eta, 1e-8);
}

TEST(Deconvolve, WarmRestartTakesOneStepToTheSameRoot) {
    Solution first = solve(0.3, 0.8, 5, 0.0);
    Solution again = solve(0.3, 0.8, 5, first.eta);
    EXPECT_EQ(again.err, 0);
    EXPECT_NEAR(again.eta, first.eta, 1e-9);
    // One step from the root: the derivatives come from a sweep at the
    // entry value, so they agree with the first solve's to rounding.
    EXPECT_NEAR(again.el, first.el, 1e-6);
}

TEST(Deconvolve, ZeroSigmaReproducesTheWeightSumOffset) {
    // With sigma = 0, g(eta) = S antilogit(eta) for the weight sum S: one
    // step from 0 gives eta = (1/2 - S/2) / (S/4), and eta_l = (1/4) / (S/4).
    double *w = get_GH_w(3);
    const double weight_sum = w[0] + w[1] + w[2];
    free(w);
    Solution s = solve(0.5, 0.0, 3, 0.0);
    EXPECT_EQ(s.err, 0);
    EXPECT_NEAR(s.eta, 2 * (1 - weight_sum) / weight_sum, 1e-20);
    EXPECT_GT(s.eta, 1e-8);
    EXPECT_NEAR(s.el, 1 / weight_sum, 1e-15);
    EXPECT_EQ(s.es, 0.0);
    EXPECT_NEAR(s.ell, 0.0, 1e-12);
    EXPECT_EQ(s.els, 0.0);
    EXPECT_EQ(s.ess, 0.0);
}

struct FailureCase {
    const char *what;
    double mu, sigma, start;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.what; }

class DeconvolveFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeconvolveFailure, RunsFiftyStepsAndFlagsTheFailure) {
    const FailureCase c = GetParam();
    Solution s = solve(c.mu, c.sigma, 5, c.start);
    EXPECT_EQ(s.err, 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeconvolveFailure,
                         ::testing::Values(FailureCase{"above the weight sum", 0.999999999, 0.5, 0.0},
                                           FailureCase{"diverging start", 0.3, 0.8, 5.0},
                                           FailureCase{"mu zero", 0.0, 0.5, 0.0},
                                           FailureCase{"mu negative", -0.2, 0.5, 0.0}),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return qbtest::test_name(info.param.what);
                         });

TEST(Deconvolve, NoNodesReturnsAtOnceWithTheStartKept) {
    double eta = 0.25, d[5] = {1, 2, 3, 4, 5};
    int err = 0;
    double z = 0.0, w = 1.0;
    deconvolve_GH(&eta, &d[0], &d[1], &d[2], &d[3], &d[4], 0.3, 0.8, &z, &w, 0, &err);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(eta, 0.25);
    for (double v : d) EXPECT_TRUE(isnan(v));
}

struct DerivativeCase {
    double l, sigma;
    int nquad;
};

void PrintTo(const DerivativeCase &c, std::ostream *os) {
    *os << "l " << c.l << ", sigma " << c.sigma << ", " << c.nquad << " points";
}

class DeconvolveDerivatives : public ::testing::TestWithParam<DerivativeCase> {};

TEST_P(DeconvolveDerivatives, MatchFiniteDifferencesOfTheSolution) {
    // eta(l, sigma) solves g(eta; sigma) = antilogit(l); differentiate the
    // converged solution numerically and compare with the analytic values.
    const DerivativeCase c = GetParam();
    const double l = c.l, sigma = c.sigma, h = 1e-4;
    const int nquad = c.nquad;
    auto eta_at = [nquad](double ll, double ss) {
        double mu = exp(ll) / (exp(ll) + 1.0);
        Solution s = solve(mu, ss, nquad, 0.0);
        // Polish to full precision from the converged value.
        for (int i = 0; i < 3; ++i) s = solve(mu, ss, nquad, s.eta);
        return s.eta;
    };
    double mu = exp(l) / (exp(l) + 1.0);
    Solution s = solve(mu, sigma, nquad, 0.0);
    s = solve(mu, sigma, nquad, s.eta);
    const double e0 = eta_at(l, sigma);
    const double el = (eta_at(l + h, sigma) - eta_at(l - h, sigma)) / (2 * h);
    const double es = (eta_at(l, sigma + h) - eta_at(l, sigma - h)) / (2 * h);
    const double ell = (eta_at(l + h, sigma) - 2 * e0 + eta_at(l - h, sigma)) / (h * h);
    const double ess = (eta_at(l, sigma + h) - 2 * e0 + eta_at(l, sigma - h)) / (h * h);
    const double els = (eta_at(l + h, sigma + h) - eta_at(l + h, sigma - h) - eta_at(l - h, sigma + h) +
                        eta_at(l - h, sigma - h)) / (4 * h * h);
    EXPECT_NEAR(s.el, el, 1e-6);
    EXPECT_NEAR(s.es, es, 1e-6);
    EXPECT_NEAR(s.ell, ell, 1e-4);
    EXPECT_NEAR(s.els, els, 1e-4);
    EXPECT_NEAR(s.ess, ess, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Points, DeconvolveDerivatives,
                         ::testing::Values(DerivativeCase{-0.4, 1.3, 20},
                                           DerivativeCase{log(0.3 / 0.7), 0.8, 5}),
                         [](const ::testing::TestParamInfo<DerivativeCase> &info) {
                             return "Points" + std::to_string(info.param.nquad);
                         });

TEST(Deconvolve, RulesLargerThanTheKeptNodesGiveTheSameKindOfSolution) {
    // A 100-point rule made of the 50-point rule taken twice at half weight:
    // the same averages, so the same solution and derivatives, through the
    // path that forms the node probabilities of the last sweep again.
    double *z50 = get_GH_z(50), *w50 = get_GH_w(50);
    double z[100], w[100];
    for (int k = 0; k < 50; ++k) {
        z[k] = z[50 + k] = z50[k];
        w[k] = w[50 + k] = w50[k] * 0.5;
    }
    Solution big{0.0, 0, 0, 0, 0, 0, -1}, small{0.0, 0, 0, 0, 0, 0, -1};
    deconvolve_GH(&big.eta, &big.el, &big.es, &big.ell, &big.els, &big.ess, 0.3, 0.8, z, w, 100, &big.err);
    deconvolve_GH(&small.eta, &small.el, &small.es, &small.ell, &small.els, &small.ess, 0.3, 0.8, z50, w50, 50,
                  &small.err);
    EXPECT_EQ(big.err, 0);
    EXPECT_NEAR(big.eta, small.eta, 1e-12);
    EXPECT_NEAR(big.el, small.el, 1e-12);
    EXPECT_NEAR(big.es, small.es, 1e-12);
    EXPECT_NEAR(big.ell, small.ell, 1e-12);
    EXPECT_NEAR(big.els, small.els, 1e-12);
    EXPECT_NEAR(big.ess, small.ess, 1e-12);
    free(z50);
    free(w50);
}
