// The mode of a cluster's integrand in b, and its scale, against the
// test's own search: bisection on the derivative of
//   h(b) = sum_j log f_j(eta_j + sigma_j b) - b^2 / 2.
#include <math.h>

#include <random>

#include "estimator/posterior_mode.h"
#include "modern_fit_fixture.h"

using qbtest::bits;

namespace {

struct Cluster {
    const char *what;
    std::vector<double> y, n, eta, sigma;
    int m() const { return (int)y.size(); }
};

double reference_mode(const Cluster &c) {
    return qbmodern::reference_mode(c.m(), c.y.data(), c.n.data(), c.eta.data(), c.sigma.data());
}

double reference_scale(const Cluster &c, double b) {
    return qbmodern::reference_scale(c.m(), c.n.data(), c.eta.data(), c.sigma.data(), b);
}

// m observations of trials each, drawn with the cluster effect b_true at
// SD sigma around logits eta0 + 0.5 x.
Cluster drawn(const char *what, int m, int trials, double eta0, double sigma, double b_true,
              unsigned seed) {
    std::mt19937 g(seed);
    Cluster c{what, {}, {}, {}, {}};
    for (int j = 0; j < m; ++j) {
        const double eta = eta0 + 0.5 * qbmodern::standard_normal(g);
        c.eta.push_back(eta);
        c.sigma.push_back(sigma);
        c.n.push_back(trials);
        c.y.push_back(qbmodern::binomial_draw(g, trials, qbmodern::inverse_logit(eta + sigma * b_true)));
    }
    return c;
}

Cluster with_counts(Cluster c, double y_over_n) {
    for (int j = 0; j < c.m(); ++j) c.y[j] = y_over_n * c.n[j];
    return c;
}

std::vector<Cluster> clusters() {
    std::vector<Cluster> cs;
    cs.push_back(drawn("binary, 10 observations", 10, 1, -0.3, 1.0, 0.4, 1));
    cs.push_back(drawn("binomial, 1000 trials, far mode", 5, 1000, -1.0, 0.7, 2.5, 2));
    cs.push_back(with_counts(drawn("all failures", 8, 1, 0.2, 1.5, 0.0, 3), 0.0));
    cs.push_back(with_counts(drawn("all successes", 8, 3, 0.2, 1.5, 0.0, 4), 1.0));
    cs.push_back(drawn("2000 binary, mode near 3", 2000, 1, -0.5, 2.0, 3.0, 5));
    cs.push_back(with_counts(drawn("2000 binary successes", 2000, 1, -0.5, 2.0, 0.0, 6), 1.0));
    cs.push_back(drawn("10000 trials, mode near -2.5", 6, 10000, -3.0, 1.2, -2.5, 7));
    // Logits so large that the probabilities at b = 0 round to 1, against
    // data that are all failures: the mode is near -40.
    cs.push_back(with_counts(drawn("saturated logits, no successes", 4, 5, 40.0, 1.0, 0.0, 8), 0.0));
    Cluster mixed = drawn("SDs of their own, some 0, empty observations", 12, 4, 0.1, 1.0, -1.0, 9);
    for (int j = 0; j < mixed.m(); ++j) mixed.sigma[j] = 0.25 * (j % 5);
    mixed.n[3] = mixed.y[3] = 0.0;
    mixed.n[7] = mixed.y[7] = 0.0;
    cs.push_back(mixed);
    return cs;
}

}  // namespace

// Measured: the modes agree with the bisection to 2e-16 (relative to
// 1 + |mode|) and the scales to 8e-16, from every start.
TEST(PosteriorMode, FindsTheMaximiserAndItsCurvatureFromAnyStart) {
    for (const Cluster &c : clusters()) {
        const double ref = reference_mode(c), ref_scale = reference_scale(c, ref);
        for (double start : {0.0, ref, 25.0, -25.0, (double)NAN}) {
            double mode = start, scale = -1.0;
            ASSERT_TRUE(qb::posterior_mode(c.m(), c.y.data(), c.n.data(), c.eta.data(),
                                           c.sigma.data(), &mode, &scale))
                << c.what << ", start " << start;
            EXPECT_NEAR(mode, ref, 1e-14 * (1.0 + fabs(ref))) << c.what << ", start " << start;
            EXPECT_NEAR(scale, ref_scale, 1e-14 * ref_scale) << c.what << ", start " << start;
            EXPECT_LE(scale, 1.0) << c.what;
        }
    }
}

// The modes of the table above are where the cases say they are, so that
// the large clusters do test narrow peaks far from 0.
TEST(PosteriorMode, TheLargeClustersPeakFarFromZero) {
    const std::vector<Cluster> cs = clusters();
    EXPECT_NEAR(reference_mode(cs[4]), 3.0, 0.3);
    EXPECT_LT(reference_scale(cs[4], reference_mode(cs[4])), 0.2);
    EXPECT_LT(reference_mode(cs[6]), -2.0);
    EXPECT_LT(reference_scale(cs[6], reference_mode(cs[6])), 0.1);
    // Every probability stays near 1 until b nears -40, so h'(b) = -20 - b
    // there: the mode is minus the number of trials.
    EXPECT_NEAR(reference_mode(cs[7]), -20.0, 1e-6);
}

// Without a random effect the integrand in b is the standard normal
// density alone: its mode is 0 and its scale 1, exactly.
TEST(PosteriorMode, ZeroSDGivesModeZeroAndScaleOne) {
    Cluster c = drawn("sigma 0", 30, 4, 0.7, 0.0, 0.0, 11);
    for (double start : {0.0, 3.0, -40.0}) {
        double mode = start, scale = -1.0;
        ASSERT_TRUE(qb::posterior_mode(c.m(), c.y.data(), c.n.data(), c.eta.data(), c.sigma.data(),
                                       &mode, &scale));
        EXPECT_EQ(mode, 0.0) << start;
        EXPECT_EQ(scale, 1.0) << start;
    }
    // So it is for a cluster without observations.
    double mode = 2.0, scale = -1.0;
    ASSERT_TRUE(qb::posterior_mode(0, nullptr, nullptr, nullptr, nullptr, &mode, &scale));
    EXPECT_EQ(mode, 0.0);
    EXPECT_EQ(scale, 1.0);
}

TEST(PosteriorMode, NonFiniteLogitsAreAFailure) {
    Cluster c = drawn("a logit that is not a number", 5, 2, 0.0, 1.0, 0.0, 12);
    c.eta[2] = NAN;
    double mode = 0.0, scale = -1.0;
    EXPECT_FALSE(qb::posterior_mode(c.m(), c.y.data(), c.n.data(), c.eta.data(), c.sigma.data(),
                                    &mode, &scale));
}
