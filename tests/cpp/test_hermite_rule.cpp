// The computed Gauss-Hermite rules: against the stored tables, the closed
// forms of the smallest rules, the moments of the standard normal up to
// 100 points, symmetry, and the sizes refused.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "quadrature/quadrature.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"
#include "test_support.h"

using qbtest::bits;

namespace {

struct Rule {
    std::vector<double> z, w;
};

Rule computed(int n) {
    Rule r{std::vector<double>(n), std::vector<double>(n)};
    EXPECT_TRUE(qb::hermite_rule(n, r.z.data(), r.w.data())) << n;
    return r;
}

// The stored weights of 3, 5, 10 and 20 points were divided by
// sqrt(3.1415927) where the exact rule divides by sqrt(pi).
const double kTableWeightFactor = sqrt(M_PI) / sqrt(3.1415927);

// The double nearest the decimal with 7 significant digits of x.
double seven_significant(double x) {
    char text[32];
    snprintf(text, sizeof text, "%.6e", x);
    return atof(text);
}

}  // namespace

// The tables of 3 to 20 points hold the nodes to 13-16 digits and the
// weights to about 13 (measured: nodes within 3.4e-14, weights within
// 2.7e-13 relative, both at their worst in the 20- and 3-point tables).
TEST(HermiteRule, MatchesTheStoredTablesOfThreeToTwentyPoints) {
    for (int q : {3, 5, 10, 20}) {
        const Rule r = computed(q);
        double *tz = get_GH_z(q), *tw = get_GH_w(q);
        for (int k = 0; k < q; ++k) {
            EXPECT_NEAR(r.z[k], tz[k], 1e-13 * fabs(tz[k])) << q << "/" << k;
            EXPECT_NEAR(r.w[k] * kTableWeightFactor, tw[k], 5e-13 * tw[k]) << q << "/" << k;
        }
        free(tz);
        free(tw);
    }
}

// The 50-point table is the exact rule rounded: nodes to 7 decimals,
// weights to 7 significant digits.  Rounding the computed rule the same
// way gives back every stored double.
TEST(HermiteRule, RoundsToTheStoredFiftyPointTable) {
    const Rule r = computed(50);
    double *tz = get_GH_z(50), *tw = get_GH_w(50);
    for (int k = 0; k < 50; ++k) {
        EXPECT_NEAR(r.z[k], tz[k], 0.5e-7 + 1e-15 * fabs(tz[k])) << k;
        EXPECT_EQ(bits(seven_significant(r.w[k])), bits(tw[k])) << k << ": " << r.w[k];
    }
    free(tz);
    free(tw);
}

// Rules small enough to write down: 2 points at +-1 with weights 1/2;
// 3 at 0, +-sqrt(3) with 2/3, 1/6; 4 at +-sqrt(3 -+ sqrt(6)) with
// 1 / (4 (3 -+ sqrt(6))).
TEST(HermiteRule, SmallRulesHaveTheirClosedForms) {
    // In long double, so that the references are right to the last bit.
    const long double r6 = sqrtl(6.0L), a = sqrtl(3.0L - r6), b = sqrtl(3.0L + r6);
    const long double wa = 1 / (4 * (3 - r6)), wb = 1 / (4 * (3 + r6));
    struct Case {
        int n;
        std::vector<long double> z, w;
    } cases[] = {
        {1, {0.0L}, {1.0L}},
        {2, {-1.0L, 1.0L}, {0.5L, 0.5L}},
        {3, {-sqrtl(3.0L), 0.0L, sqrtl(3.0L)}, {1.0L / 6, 2.0L / 3, 1.0L / 6}},
        {4, {-b, -a, a, b}, {wb, wa, wa, wb}},
    };
    for (const Case &c : cases) {
        const Rule r = computed(c.n);
        for (int k = 0; k < c.n; ++k) {
            EXPECT_NEAR(r.z[k], (double)c.z[k], 4e-16 * fabsl(c.z[k])) << c.n << "/" << k;
            EXPECT_NEAR(r.w[k], (double)c.w[k], 8e-16 * c.w[k]) << c.n << "/" << k;
        }
    }
}

// An n-point rule integrates z^(2m) exactly for 2m < 2n: the moment is
// (2m - 1)!!.  The sums are formed in long double, so what is measured is
// the rule's error (at most 4.8e-15 relative over every n <= 100 and
// every m, the worst at n = 100, m = 58).  The highest moments are carried
// by the outermost nodes and their tiny weights, which this checks to full
// relative accuracy.  Every rule is also strictly ascending, with positive
// weights, mirror-symmetric bit for bit and, for odd n, an exact 0 in the
// middle.
TEST(HermiteRule, IntegratesEveryEvenMomentBelowTwoNUpToOneHundredPoints) {
    for (int n = 1; n <= qb::kMaxComputedPoints; ++n) {
        const Rule r = computed(n);
        for (int k = 0; k < n; ++k) {
            ASSERT_GT(r.w[k], 0.0) << n << "/" << k;
            if (k > 0) {
                ASSERT_LT(r.z[k - 1], r.z[k]) << n << "/" << k;
            }
            if (2 * k + 1 != n) {  // the middle node 0 mirrors onto itself
                ASSERT_EQ(bits(r.z[n - 1 - k]), bits(-r.z[k])) << n << "/" << k;
            }
            ASSERT_EQ(bits(r.w[n - 1 - k]), bits(r.w[k])) << n << "/" << k;
        }
        if (n % 2 == 1) {
            EXPECT_EQ(bits(r.z[n / 2]), bits(0.0)) << n;
        }
        long double exact = 1.0L;
        for (int m = 0; m < n; ++m) {
            if (m > 0) exact *= 2 * m - 1;
            long double sum = 0.0L;
            for (int k = 0; k < n; ++k) {
                long double term = r.w[k];
                for (int e = 0; e < 2 * m; ++e) term *= r.z[k];
                sum += term;
            }
            const double rel = (double)fabsl(sum / exact - 1.0L);
            EXPECT_LT(rel, 2e-14) << "n = " << n << ", m = " << m;
        }
    }
}

TEST(HermiteRule, RefusesSizesOutsideOneToOneHundred) {
    double z[qb::kMaxComputedPoints + 2], w[qb::kMaxComputedPoints + 2];
    for (int k = 0; k < qb::kMaxComputedPoints + 2; ++k) z[k] = w[k] = -5.0;
    for (int n : {0, -1, qb::kMaxComputedPoints + 1}) EXPECT_FALSE(qb::hermite_rule(n, z, w)) << n;
    // Nothing is written for a size refused.
    for (int k = 0; k < qb::kMaxComputedPoints + 2; ++k) {
        EXPECT_EQ(z[k], -5.0);
        EXPECT_EQ(w[k], -5.0);
    }
}
