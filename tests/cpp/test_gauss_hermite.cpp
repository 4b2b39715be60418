// The stored Gauss-Hermite rules: what makes them Gauss-Hermite rules (the
// moments of the standard normal, nodes at the roots of the Hermite
// polynomial), symmetry, sums, one value of each rule derived in one line,
// and the failure path for unsupported sizes.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "quadrature/quadrature.h"
#include "quadrature/stored_rules.h"
#include "test_support.h"

using qbtest::bits;

namespace {

// The 3- to 20-point weights are the exact ones times sqrt(pi) /
// sqrt(3.1415927), to about 13 digits, like their nodes; the 50-point rule
// is rounded to 7 digits instead.
const double kScaled = sqrt(M_PI) / sqrt(3.1415927);

struct RuleCase {
    int q;
    double scale;        // the stored weights over the exact ones
    double weight_sum;   // their stored total
    double node_error;   // bound on |stored node - exact node|
    double weight_error; // bound on the relative error of a weight
    double moment_error; // bound on the relative error of a moment
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.q << " points"; }

// The probabilists' Hermite polynomials He_n(x) and He_(n-1)(x), by the
// recurrence He_(k+1) = x He_k - k He_(k-1).
void hermite(int n, double x, double *he_n, double *he_n_minus_1) {
    double previous = 1.0, current = x;  // He_0, He_1
    for (int k = 1; k < n; ++k) {
        double next = x * current - k * previous;
        previous = current;
        current = next;
    }
    *he_n = current;
    *he_n_minus_1 = previous;
}

class EveryRule : public ::testing::TestWithParam<RuleCase> {
  protected:
    void SetUp() override {
        z_ = get_GH_z(GetParam().q);
        w_ = get_GH_w(GetParam().q);
    }
    void TearDown() override {
        free(z_);
        free(w_);
    }
    double *z_ = nullptr, *w_ = nullptr;
};

}  // namespace

TEST_P(EveryRule, IsSymmetricAscendingAndSumsToItsStoredTotal) {
    const RuleCase c = GetParam();
    double sum = 0.0;
    for (int k = 0; k < c.q; ++k) {
        if (2 * k + 1 != c.q) {  // the middle node 0.0 mirrors onto itself
            EXPECT_EQ(bits(z_[c.q - 1 - k]), bits(-z_[k])) << "node " << k;
        }
        EXPECT_EQ(bits(w_[c.q - 1 - k]), bits(w_[k])) << "weight " << k;
        if (k > 0) {
            EXPECT_LT(z_[k - 1], z_[k]);
        }
        EXPECT_GT(w_[k], 0.0);
        sum += w_[k];
    }
    EXPECT_NEAR(sum, c.weight_sum, 1e-10);
    if (c.q % 2 == 1) {
        EXPECT_EQ(bits(z_[c.q / 2]), bits(0.0));
    }
}

// A q-point Gauss rule integrates every polynomial of degree below 2q
// exactly: the normalised even moments are those of the standard normal,
// E z^(2m) = (2m - 1)!!.
TEST_P(EveryRule, HasTheMomentsOfTheStandardNormal) {
    const RuleCase c = GetParam();
    double total = 0.0;
    for (int k = 0; k < c.q; ++k) total += w_[k];
    double double_factorial = 1.0;  // (2m - 1)!!
    for (int m = 1; 2 * m < 2 * c.q; ++m) {
        double_factorial *= 2 * m - 1;
        double moment = 0.0;
        for (int k = 0; k < c.q; ++k) moment += w_[k] * pow(z_[k], 2 * m);
        EXPECT_NEAR(moment / total / double_factorial, 1.0, c.moment_error) << "2m = " << 2 * m;
    }
}

// The nodes are the roots of He_q, the weights q! / (q^2 He_(q-1)(z)^2)
// times the rule's scale.
TEST_P(EveryRule, HasItsNodesAtTheRootsOfTheHermitePolynomial) {
    const RuleCase c = GetParam();
    const double q_factorial = tgamma(c.q + 1.0);
    for (int k = 0; k < c.q; ++k) {
        double he_q, he_q_minus_1;
        hermite(c.q, z_[k], &he_q, &he_q_minus_1);
        const double newton_step = he_q / (c.q * he_q_minus_1);  // He_q' = q He_(q-1)
        EXPECT_LE(fabs(newton_step), c.node_error) << "node " << k;
        hermite(c.q, z_[k] - newton_step, &he_q, &he_q_minus_1);
        const double exact = q_factorial / ((double)c.q * c.q * he_q_minus_1 * he_q_minus_1);
        EXPECT_NEAR(w_[k] / (exact * c.scale), 1.0, c.weight_error) << "weight " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EveryRule,
    ::testing::Values(RuleCase{3, kScaled, 0.99999999261, 2e-13, 1e-12, 1e-12},
                      RuleCase{5, kScaled, 0.99999999261, 2e-13, 1e-12, 1e-12},
                      RuleCase{10, kScaled, 0.99999999261, 2e-13, 1e-12, 1e-12},
                      RuleCase{20, kScaled, 0.99999999261, 2e-13, 1e-12, 1e-12},
                      RuleCase{50, 1.0, 1.0000000539, 5.1e-8, 5.1e-7, 1e-5}),
    [](const ::testing::TestParamInfo<RuleCase> &info) {
        return "Points" + std::to_string(info.param.q);
    });

TEST(GaussHermite, OneValueOfEachRuleDerivedInOneLine) {
    double *z3 = get_GH_z(3), *w3 = get_GH_w(3);
    EXPECT_EQ(bits(z3[2]), bits(sqrt(3.0)));              // He_3 = z^3 - 3z
    EXPECT_NEAR(w3[2] / (kScaled / 6), 1.0, 1e-12);       // 3! / (9 He_2(sqrt 3)^2) = 6 / 36
    double *z5 = get_GH_z(5), *w5 = get_GH_w(5);
    EXPECT_NEAR(z5[3], sqrt(5 - sqrt(10.0)), 1e-13);      // He_5 = z^5 - 10z^3 + 15z
    EXPECT_NEAR(w5[2] / (kScaled * 8 / 15), 1.0, 1e-12);  // 5! / (25 He_4(0)^2) = 120 / 225
    double *z10 = get_GH_z(10), *z20 = get_GH_z(20);
    // The roots of He_q lie below sqrt(4q + 2), and approach it as q grows.
    EXPECT_NEAR(z10[9] / sqrt(42.0), 0.75, 0.01);
    EXPECT_NEAR(z20[19] / sqrt(82.0), 0.84, 0.01);
    double *z50 = get_GH_z(50), *w50 = get_GH_w(50);
    // The 50-point rule holds the doubles nearest to 7 decimals (nodes) and
    // to 7 significant digits (weights).
    for (int k = 0; k < 50; ++k) {
        char text[32];
        snprintf(text, sizeof text, "%.7f", z50[k]);
        EXPECT_EQ(bits(z50[k]), bits(strtod(text, nullptr))) << "node " << k;
        snprintf(text, sizeof text, "%.6e", w50[k]);
        EXPECT_EQ(bits(w50[k]), bits(strtod(text, nullptr))) << "weight " << k;
    }
    for (double *a : {z3, w3, z5, w5, z10, z20, z50, w50}) free(a);
}

TEST(GaussHermite, StoredRuleIsWhatTheHandOutCopies) {
    for (int q : {3, 5, 10, 20, 50}) {
        const double *nodes = nullptr, *weights = nullptr;
        ASSERT_TRUE(qb::stored_rule(q, &nodes, &weights)) << q;
        double *z = get_GH_z(q), *w = get_GH_w(q);
        for (int k = 0; k < q; ++k) {
            EXPECT_EQ(bits(z[k]), bits(nodes[k])) << q << "/" << k;
            EXPECT_EQ(bits(w[k]), bits(weights[k])) << q << "/" << k;
        }
        free(z);
        free(w);
    }
    const double sentinel = 1.0;
    const double *nodes = &sentinel, *weights = &sentinel;
    for (int q : {0, -1, 4, 100}) {
        EXPECT_FALSE(qb::stored_rule(q, &nodes, &weights)) << q;
        EXPECT_EQ(nodes, &sentinel);
        EXPECT_EQ(weights, &sentinel);
    }
}

TEST(GaussHermite, EachCallReturnsAFreshArray) {
    double *a = get_GH_w(5), *b = get_GH_w(5);
    ASSERT_NE(a, b);
    const double first = a[0];
    a[0] = 42.0;
    EXPECT_EQ(bits(b[0]), bits(first));
    double *c = get_GH_w(5);
    EXPECT_EQ(bits(c[0]), bits(first));
    free(a);
    free(b);
    free(c);
}

class UnsupportedRule : public ::testing::TestWithParam<int> {};

const char kUnsupportedRuleMessage[] = "get_GH_z():  Error.  q should be 3, 5, 10, 20, or 50.\n";

TEST_P(UnsupportedRule, BothFunctionsPrintTheNodeMessageAndRaiseTheLibraryError) {
    const int q = GetParam();
    for (auto rule : {get_GH_z, get_GH_w}) {
        const long live = quibra_test_live_blocks();
        testing::internal::CaptureStdout();
        const qbtest::Raised r = qbtest::raised_by([&] { rule(q); });
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kUnsupportedRuleMessage);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, qbtest::library_error_line());
        EXPECT_EQ(quibra_test_live_blocks(), live);
    }
}

TEST_P(UnsupportedRule, WithNoRecoveryPointTheProcessEndsAbnormally) {
    const int q = GetParam();
    const std::string expected = std::string(kUnsupportedRuleMessage) + qbtest::library_error_line() +
                                 "Brimtab library error: no recovery point registered; aborting.\n";
    for (auto rule : {get_GH_z, get_GH_w}) {
        EXPECT_EXIT((qbtest::stdout_to_stderr(), setvbuf(stdout, nullptr, _IONBF, 0),
                     mat_set_recovery_point(nullptr), rule(q)),
                    ::testing::KilledBySignal(SIGABRT), qbtest::exactly(expected));
        // Standard output left buffered: the message is not lost to abort().
        EXPECT_EXIT((qbtest::stdout_to_stderr(), mat_set_recovery_point(nullptr), rule(q)),
                    ::testing::KilledBySignal(SIGABRT), "get_GH_z\\(\\):  Error\\.  q should be");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnsupportedRule, ::testing::Values(4, 0, -1, 100));
