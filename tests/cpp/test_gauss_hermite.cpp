// The stored Gauss-Hermite rules: values, symmetry, sums and the failure
// path for unsupported sizes.
#include <stdlib.h>

#include "quadrature/quadrature.h"
#include "test_support.h"

using qbtest::bits;

TEST(GaussHermite, ThreePointRuleHoldsTheStoredDoubles) {
    double *z = get_GH_z(3), *w = get_GH_w(3);
    EXPECT_EQ(bits(z[0]), bits(-1.7320508075688772));
    EXPECT_EQ(bits(z[1]), bits(0.0));
    EXPECT_EQ(bits(z[2]), bits(1.7320508075688772));
    EXPECT_EQ(bits(w[0]), bits(0.16666666543558678));
    EXPECT_EQ(bits(w[1]), bits(0.6666666617425729));
    EXPECT_EQ(bits(w[2]), bits(0.16666666543558678));
    free(z);
    free(w);
}

struct RuleCase {
    int q;
    double weight_sum;
};

class EveryRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EveryRule, IsSymmetricAscendingAndSumsToItsStoredTotal) {
    const RuleCase c = GetParam();
    double *z = get_GH_z(c.q), *w = get_GH_w(c.q);
    double sum = 0.0;
    for (int k = 0; k < c.q; ++k) {
        if (2 * k + 1 != c.q) {  // the middle node 0.0 mirrors onto itself
            EXPECT_EQ(bits(z[c.q - 1 - k]), bits(-z[k])) << "node " << k;
        }
        EXPECT_EQ(bits(w[c.q - 1 - k]), bits(w[k])) << "weight " << k;
        if (k > 0) {
            EXPECT_LT(z[k - 1], z[k]);
        }
        EXPECT_GT(w[k], 0.0);
        sum += w[k];
    }
    EXPECT_NEAR(sum, c.weight_sum, 1e-10);
    if (c.q % 2 == 1) {
        EXPECT_EQ(bits(z[c.q / 2]), bits(0.0));
    }
    free(z);
    free(w);
}

INSTANTIATE_TEST_SUITE_P(Rules, EveryRule,
                         ::testing::Values(RuleCase{3, 0.99999999261}, RuleCase{5, 0.99999999261},
                                           RuleCase{10, 0.99999999261}, RuleCase{20, 0.99999999261},
                                           RuleCase{50, 1.0000000539}));

TEST(GaussHermite, SpotValuesOfTheLargerRules) {
    struct Spot {
        int q, k;
        double z, w;
    } spots[] = {
        {5, 2, 0.0, 0.5333333293938891},
        {10, 9, 4.859462828332313, 4.310652598878237e-06},
        {20, 19, 7.619048541679712, 1.2578006631472056e-13},
        {20, 10, 0.3469641570813542, 0.2607930615232237},
        {50, 49, 12.9858845, 1.034608e-37},
        {50, 25, 0.2210452, 0.1721259},
    };
    for (const Spot &s : spots) {
        double *z = get_GH_z(s.q), *w = get_GH_w(s.q);
        EXPECT_EQ(bits(z[s.k]), bits(s.z)) << s.q << "/" << s.k;
        EXPECT_EQ(bits(w[s.k]), bits(s.w)) << s.q << "/" << s.k;
        free(z);
        free(w);
    }
}

TEST(GaussHermite, EachCallReturnsAFreshArray) {
    double *a = get_GH_w(5), *b = get_GH_w(5);
    ASSERT_NE(a, b);
    a[0] = 42.0;
    EXPECT_EQ(bits(b[0]), bits(0.011257411244571098));
    double *c = get_GH_w(5);
    EXPECT_EQ(bits(c[0]), bits(0.011257411244571098));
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
