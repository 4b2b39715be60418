// The default path with the vector maths: its fits the same to the bit on
// every thread count, with the vector variant and with the scalar one
// forced; the two variants within 1e-12 of each other; and the tail form
// of the rule average and the conditional intercept it solves, against
// references in long double and solved again from their own roots.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "fit_fixture.h"
#include "numeric/vector_math.h"
#include "quadrature/rule_average.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"

namespace {

using qb::VectorVariant;

// The widest variant this machine runs.
VectorVariant widest_variant() {
    if (qb::vector_variant_available(VectorVariant::Avx512)) return VectorVariant::Avx512;
    if (qb::vector_variant_available(VectorVariant::Avx2)) return VectorVariant::Avx2;
    return VectorVariant::Scalar;
}

class VariantGuard {
public:
    VariantGuard() : saved_(qb::vector_variant()) {}
    ~VariantGuard() { qb::set_vector_variant(saved_); }

private:
    VectorVariant saved_;
};

struct Case {
    const char *name;
    int model, q, rule, points;
};

// Both models, the adaptive rule (mode searches, moving nodes) and the
// fixed one, an SD model with a group indicator.
const Case kCases[] = {
    {"conditional adaptive", 2, 1, QB_RULE_ADAPTIVE, 10},
    {"conditional fixed, two SDs", 2, 2, QB_RULE_FIXED, 10},
    {"marginal adaptive, two SDs", 1, 2, QB_RULE_ADAPTIVE, 10},
    {"marginal fixed", 1, 1, QB_RULE_FIXED, 20},
};

struct Output {
    std::vector<double> beta, alpha, eta, fitted, covariance, scores, ranef_mean, ranef_sd;
    double logL = NAN;
    int status = -1, iterations = -1;
};

Output fit(const qbtest::HostBlock &h, const Case &c, int threads, double tol) {
    const qb_data d = qbtest::data_of(h, c.model);
    qb_options o;
    qb_default_options(&o);
    o.rule = c.rule;
    o.points = c.points;
    o.threads = threads;
    o.tol = tol;
    const int np = d.p + d.q;
    Output out;
    out.beta.assign(d.p, 0.0);
    out.alpha.assign(d.q, 0.0);
    out.eta.assign(d.nobs, 0.0);
    out.fitted.assign(d.nobs, 0.0);
    out.covariance.assign((size_t)np * np, 0.0);
    out.scores.assign((size_t)np * d.nclust, 0.0);
    out.ranef_mean.assign(d.nclust, 0.0);
    out.ranef_sd.assign(d.nclust, 0.0);
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = out.beta.data();
    r.alpha = out.alpha.data();
    r.eta = out.eta.data();
    r.fitted = out.fitted.data();
    r.covariance = out.covariance.data();
    r.cluster_scores = out.scores.data();
    r.ranef_mean = out.ranef_mean.data();
    r.ranef_sd = out.ranef_sd.data();
    out.status = quibra_fit(&d, &o, &r);
    out.logL = r.logL;
    out.iterations = r.iterations;
    return out;
}

// Every vector of two fits, named, for the comparisons.
std::vector<std::pair<std::string, std::pair<const std::vector<double> *, const std::vector<double> *>>>
vectors_of(const Output &a, const Output &b) {
    return {{"beta", {&a.beta, &b.beta}},
            {"alpha", {&a.alpha, &b.alpha}},
            {"eta", {&a.eta, &b.eta}},
            {"fitted", {&a.fitted, &b.fitted}},
            {"covariance", {&a.covariance, &b.covariance}},
            {"cluster scores", {&a.scores, &b.scores}},
            {"ranef mean", {&a.ranef_mean, &b.ranef_mean}},
            {"ranef sd", {&a.ranef_sd, &b.ranef_sd}}};
}

TEST(VectorFit, EveryThreadCountGivesTheSameBitsWithEachVariant) {
    VariantGuard guard;
    for (VectorVariant v : {widest_variant(), VectorVariant::Scalar}) {
        ASSERT_TRUE(qb::set_vector_variant(v));
        for (const Case &c : kCases) {
            const qbtest::HostBlock h = qbtest::simulated_block(300, c.q, c.model, c.points, 61);
            const Output serial = fit(h, c, 1, 1e-6);
            ASSERT_EQ(serial.status, QB_CONVERGED) << c.name;
            for (int threads : {2, 3, 8}) {
                const Output other = fit(h, c, threads, 1e-6);
                const std::string where = std::string(c.name) + ", " +
                                          qb::vector_variant_name(v) + ", " +
                                          std::to_string(threads) + " threads";
                EXPECT_EQ(qbtest::bits(other.logL), qbtest::bits(serial.logL)) << where;
                EXPECT_EQ(other.iterations, serial.iterations) << where;
                for (const auto &named : vectors_of(serial, other)) {
                    const std::vector<double> &a = *named.second.first, &b = *named.second.second;
                    ASSERT_EQ(a.size(), b.size());
                    for (size_t i = 0; i < a.size(); ++i)
                        ASSERT_EQ(qbtest::bits(a[i]), qbtest::bits(b[i]))
                            << where << ": " << named.first << "[" << i << "]";
                }
            }
        }
    }
}

// The variants differ in the last bits of their exponentials and
// logarithms; fitted to a tight tolerance, they meet at the same maximum
// to within 1e-12 (relative to the value, or absolute below 1).
TEST(VectorFit, VectorAndScalarVariantsAgreeWithin1e12) {
    VariantGuard guard;
    const VectorVariant widest = widest_variant();
    if (widest == VectorVariant::Scalar) GTEST_SKIP() << "no vector variant on this machine";
    for (const Case &c : kCases) {
        const qbtest::HostBlock h = qbtest::simulated_block(300, c.q, c.model, c.points, 62);
        ASSERT_TRUE(qb::set_vector_variant(widest));
        const Output vector = fit(h, c, 1, 1e-10);
        ASSERT_TRUE(qb::set_vector_variant(VectorVariant::Scalar));
        const Output scalar = fit(h, c, 1, 1e-10);
        ASSERT_EQ(vector.status, QB_CONVERGED) << c.name;
        ASSERT_EQ(scalar.status, QB_CONVERGED) << c.name;
        EXPECT_NEAR(vector.logL, scalar.logL, 1e-12 * fabs(scalar.logL)) << c.name;
        double worst = 0.0;
        std::string worst_at;
        bool differ = qbtest::bits(vector.logL) != qbtest::bits(scalar.logL);
        for (const auto &named : vectors_of(vector, scalar)) {
            const std::vector<double> &a = *named.second.first, &b = *named.second.second;
            for (size_t i = 0; i < a.size(); ++i) {
                const double d = fabs(a[i] - b[i]) / fmax(1.0, fabs(b[i]));
                differ = differ || qbtest::bits(a[i]) != qbtest::bits(b[i]);
                if (!(d <= worst)) {
                    worst = d;
                    worst_at = named.first + "[" + std::to_string(i) + "]";
                }
            }
        }
        EXPECT_LE(worst, 1e-12) << c.name << " at " << worst_at;
        // The variants do differ in their last bits: the comparison is not
        // of one fit with itself.
        EXPECT_TRUE(differ) << c.name;
    }
}

// ---- The tail form of the rule average ----

struct LongSums {
    long double A = 0, B = 0, M = 0;
};

// A, B and M of the tail form in long double, p and q each from its own
// exponential.
LongSums long_sums(double eta, double sigma, const double *z, const double *w, int n) {
    LongSums s;
    for (int k = 0; k < n; ++k) {
        const long double x = (long double)sigma * z[k] + eta;
        const long double p = 1.0L / (1.0L + expl(-x)), q = 1.0L / (1.0L + expl(x));
        s.A += p * w[k];
        s.B += q * w[k];
        s.M += p * q * w[k];
    }
    return s;
}

TEST(VectorFit, TailSumsHaveFullRelativeAccuracyInBothTails) {
    VariantGuard guard;
    double z[40], w[40];
    ASSERT_TRUE(qb::hermite_rule(40, z, w));
    const struct {
        double eta, sigma;
    } points[] = {{0.0, 1.0}, {-40.0, 2.0}, {40.0, 2.0}, {-700.0, 0.5}, {30.0, 0.0}, {3.0, 6.0}};
    for (VectorVariant v : {widest_variant(), VectorVariant::Scalar}) {
        ASSERT_TRUE(qb::set_vector_variant(v));
        for (const auto &at : points) {
            const qb::RuleSums s = qb::rule_sums<qb::TailNodes>(at.eta, at.sigma, z, w, 40,
                                                                qb::RuleSumsWanted::kAll);
            const LongSums ref = long_sums(at.eta, at.sigma, z, w, 40);
            const std::string where = std::string(qb::vector_variant_name(v)) + " at eta " +
                                      std::to_string(at.eta) + ", sigma " +
                                      std::to_string(at.sigma);
            EXPECT_NEAR(s.A / (double)ref.A, 1.0, 1e-13) << where;
            EXPECT_NEAR(s.B / (double)ref.B, 1.0, 1e-13) << where;
            EXPECT_NEAR(s.M / (double)ref.M, 1.0, 1e-13) << where;
        }
    }
}

TEST(VectorFit, TheConditionalInterceptSolvedAgainFromItsRootComesBackUnchanged) {
    VariantGuard guard;
    double z[20], w[20];
    ASSERT_TRUE(qb::hermite_rule(20, z, w));
    for (VectorVariant v : {widest_variant(), VectorVariant::Scalar}) {
        ASSERT_TRUE(qb::set_vector_variant(v));
        for (double l = -6.0; l <= 6.0; l += 0.37) {
            for (double sigma : {0.3, 1.0, 2.5}) {
                double eta = l;
                qb::InterceptDerivatives d1, d2;
                ASSERT_TRUE(qb::solve_conditional_intercept(l, sigma, z, w, 20, &eta, &d1));
                const double root = eta;
                ASSERT_TRUE(qb::solve_conditional_intercept(l, sigma, z, w, 20, &eta, &d2));
                EXPECT_EQ(qbtest::bits(eta), qbtest::bits(root)) << l << " " << sigma;
                // The average at the root reproduces the marginal logit.
                const qb::RuleSums s = qb::rule_sums<qb::TailNodes>(root, sigma, z, w, 20,
                                                                    qb::RuleSumsWanted::kAverages);
                EXPECT_NEAR(log(s.A) - log(s.B), l, 1e-12 * (1.0 + fabs(l))) << l << " " << sigma;
                EXPECT_NEAR(d2.l, d1.l, 1e-10 * fabs(d1.l));
            }
        }
    }
}

}  // namespace
