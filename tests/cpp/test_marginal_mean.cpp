// The marginal mean of one observation by the deconvolution rule, as the
// modern path's results report it: its logit and probability against the
// same rule summed in long double, across the whole range of the logit,
// where one of p and 1 - p is far below the other: a few rounding errors of
// the sum of 20 terms, where 1 - p formed by subtraction would lose every
// digit.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "estimator/fit_state.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"

namespace {

struct Reference {
    long double logit, prob;
};

Reference by_long_double(double eta, double sigma, const std::vector<double> &z,
                         const std::vector<double> &w) {
    long double A = 0.0L, B = 0.0L;
    for (size_t k = 0; k < z.size(); ++k) {
        const long double x = (long double)eta + (long double)sigma * z[k];
        A += w[k] / (1.0L + expl(-x));
        B += w[k] / (1.0L + expl(x));
    }
    return {logl(A) - logl(B), A / (A + B)};
}

// The state that marginal_mean reads: the 20-point computed rule.
struct RuleState {
    std::vector<double> z = std::vector<double>(20), w = std::vector<double>(20);
    qb::FitState st{};
    RuleState(const RuleState &) = delete;
    RuleState() {
        qb::hermite_rule(20, z.data(), w.data());
        st.dec_n = 20;
        st.dec_z = z.data();
        st.dec_w = w.data();
    }
};

TEST(MarginalMean, LogitAndProbabilityHoldFullRelativeAccuracyInBothTails) {
    const RuleState rule;
    const std::vector<double> &z = rule.z, &w = rule.w;
    const qb::FitState &st = rule.st;
    for (double sigma : {0.01, 1.0, 3.0})
        for (double eta : {-700.0, -40.0, -5.0, -0.3, 0.0, 2.0, 40.0, 700.0}) {
            double logit, prob;
            qb::marginal_mean(&st, eta, sigma, &logit, &prob);
            const Reference ref = by_long_double(eta, sigma, z, w);
            EXPECT_NEAR(logit, (double)ref.logit, 5e-14 * fmax(1.0, fabs((double)ref.logit)))
                << "eta " << eta << ", sigma " << sigma;
            EXPECT_NEAR(prob, (double)ref.prob, 1e-14 * (double)ref.prob + 1e-300)
                << "eta " << eta << ", sigma " << sigma;
        }
}

TEST(MarginalMean, ALogitBeyondTheRangeOfExpGivesProbability0Or1) {
    const RuleState rule;
    const qb::FitState &st = rule.st;
    double logit, prob;
    qb::marginal_mean(&st, -2000.0, 1.0, &logit, &prob);
    EXPECT_EQ(prob, 0.0);
    EXPECT_EQ(logit, -HUGE_VAL);
    qb::marginal_mean(&st, 2000.0, 1.0, &logit, &prob);
    EXPECT_EQ(prob, 1.0);
    EXPECT_EQ(logit, HUGE_VAL);
}

}  // namespace
