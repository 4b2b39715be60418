// The conditional intercept of a marginal logit on the modern path: the
// marginal logit reproduced across the tails and large SDs, the five
// derivatives against finite differences of the solution, independence of
// the start value, the marginal means that deconvolve_GH cannot reach, and
// the refused inputs.
#include <math.h>
#include <stdlib.h>

#include "modern_fit_fixture.h"
#include "quadrature/quadrature.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"

using qbtest::bits;

namespace {

struct Rule : qbmodern::Rule {
    const char *name;
};

Rule computed_rule(int n) { return Rule{qbmodern::computed_rule(n), "computed"}; }

// A stored table, whose weights do not sum to exactly 1.
Rule table_rule(int n) { return Rule{qbmodern::table_rule(n), "table"}; }

struct Solved {
    bool ok;
    double eta;
    qb::InterceptDerivatives d;
};

Solved solve(double l, double sigma, const Rule &r, double start = 0.0) {
    Solved s{false, start, {NAN, NAN, NAN, NAN, NAN}};
    s.ok = qb::solve_conditional_intercept(l, sigma, r.z.data(), r.w.data(), (int)r.z.size(), &s.eta,
                                           &s.d);
    return s;
}

double marginal_logit(double eta, double sigma, const Rule &r) {
    return qbmodern::rule_marginal_logit(eta, sigma, r);
}

const double kLogits[] = {-30.0, -4.0, -0.7, 0.0, 1.5, 18.7, 30.0};
const double kSigmas[] = {0.0, 0.3, 3.0, 10.0};

std::vector<Rule> rules() { return {computed_rule(20), table_rule(20), table_rule(50), computed_rule(7)}; }

}  // namespace

// Measured: the largest |residual| / (1 + |l|) over the table is 3.4e-16.
TEST(ConditionalIntercept, ReproducesTheMarginalLogitAcrossTailsAndSDs) {
    for (const Rule &r : rules())
        for (double l : kLogits)
            for (double sigma : kSigmas) {
                const Solved s = solve(l, sigma, r);
                ASSERT_TRUE(s.ok) << r.name << r.z.size() << " l = " << l << " sigma = " << sigma;
                EXPECT_NEAR(marginal_logit(s.eta, sigma, r), l, 2e-15 * (1.0 + fabs(l)))
                    << r.name << r.z.size() << " l = " << l << " sigma = " << sigma;
                // A larger SD spreads the conditional logit away from 0.
                if (sigma > 0.0 && l != 0.0) {
                    EXPECT_GT(fabs(s.eta), fabs(l)) << l << " " << sigma;
                }
            }
}

TEST(ConditionalIntercept, OnePointRuleIsTheIdentity) {
    const Rule one = computed_rule(1);
    for (double l : kLogits) {
        const Solved s = solve(l, 2.0, one, 3.0);
        ASSERT_TRUE(s.ok);
        EXPECT_NEAR(s.eta, l, 1e-14 * (1.0 + fabs(l)));
        EXPECT_NEAR(s.d.l, 1.0, 1e-14);
        EXPECT_EQ(s.d.s, 0.0);
        EXPECT_EQ(s.d.ls, 0.0);
        EXPECT_EQ(s.d.ss, 0.0);
        EXPECT_NEAR(s.d.ll, 0.0, 1e-14);
    }
}

// The derivatives of the implicit solution eta(l, sigma): the first ones
// against central differences of eta, the second ones against central
// differences of the first (the mixed one both ways).  At sigma = 0 the
// differences in sigma straddle 0, where eta is even in sigma.  Fourth-
// order differences, because with sigma = 10 the rule's average is bumpy
// enough for the truncation of second-order ones to reach 1e-6.  Measured:
// at most 9e-10 relative to 1 + |derivative|.
TEST(ConditionalIntercept, DerivativesMatchFiniteDifferencesOfTheSolution) {
    const double h = 2e-4;
    for (const Rule &r : rules())
        for (double l : kLogits)
            for (double sigma : kSigmas) {
                const Solved c = solve(l, sigma, r);
                ASSERT_TRUE(c.ok) << l << " " << sigma;
                bool all_ok = true;
                auto in_l = [&](double dl) {
                    const Solved s = solve(l + dl, sigma, r, c.eta);
                    all_ok = all_ok && s.ok;
                    return s;
                };
                auto in_s = [&](double ds) {
                    const Solved s = solve(l, sigma + ds, r, c.eta);
                    all_ok = all_ok && s.ok;
                    return s;
                };
                struct Pair {
                    const char *what;
                    double analytic, numeric;
                } pairs[] = {
                    {"eta_l", c.d.l, qbmodern::fourth_order_difference([&](double t) { return in_l(t).eta; }, h)},
                    {"eta_s", c.d.s, qbmodern::fourth_order_difference([&](double t) { return in_s(t).eta; }, h)},
                    {"eta_ll", c.d.ll, qbmodern::fourth_order_difference([&](double t) { return in_l(t).d.l; }, h)},
                    {"eta_ls", c.d.ls, qbmodern::fourth_order_difference([&](double t) { return in_s(t).d.l; }, h)},
                    {"eta_sl", c.d.ls, qbmodern::fourth_order_difference([&](double t) { return in_l(t).d.s; }, h)},
                    {"eta_ss", c.d.ss, qbmodern::fourth_order_difference([&](double t) { return in_s(t).d.s; }, h)},
                };
                ASSERT_TRUE(all_ok) << l << " " << sigma;
                for (const Pair &p : pairs) {
                    const double err = fabs(p.analytic - p.numeric) / (1.0 + fabs(p.numeric));
                    EXPECT_LT(err, 1e-8) << p.what << " " << r.name << r.z.size() << " l = " << l
                                         << " sigma = " << sigma << ": " << p.analytic << " vs "
                                         << p.numeric;
                }
            }
}

// The bracket and the capped open steps make the solve global: any start,
// even one far beyond the range of exp, ends at the same root.
TEST(ConditionalIntercept, TheStartValueDoesNotMatter) {
    const Rule r = computed_rule(20);
    const double starts[] = {-1e6, -800.0, -60.0, -5.0, 0.0, 7.0, 60.0, 800.0, 1e6, NAN, HUGE_VAL};
    for (double l : kLogits)
        for (double sigma : kSigmas) {
            const Solved ref = solve(l, sigma, r, l);
            ASSERT_TRUE(ref.ok);
            for (double start : starts) {
                const Solved s = solve(l, sigma, r, start);
                ASSERT_TRUE(s.ok) << "l = " << l << " sigma = " << sigma << " start " << start;
                EXPECT_NEAR(s.eta, ref.eta, 1e-12 * (1.0 + fabs(ref.eta)))
                    << "l = " << l << " sigma = " << sigma << " start " << start;
            }
        }
}

// With the stored 20-point table the weights sum to 0.99999999261, so a
// marginal mean above that (every marginal logit above about 18.7) is out
// of deconvolve_GH's reach.  On the logit scale, with the average
// normalised by the weight sum, it is solved like any other.
TEST(ConditionalIntercept, SolvesMarginalMeansAboveTheTableWeightSum) {
    const Rule r = table_rule(20);
    for (double l : {19.0, 21.0, 25.0}) {
        for (double sigma : {0.5, 2.0}) {
            const double mu = 1.0 / (1.0 + exp(-l));
            double eta = 0.0, el, es, ell, els, ess;
            int err = 0;
            std::vector<double> z = r.z, w = r.w;
            deconvolve_GH(&eta, &el, &es, &ell, &els, &ess, mu, sigma, z.data(), w.data(), 20, &err);
            EXPECT_EQ(err, 1) << l;
            const Solved s = solve(l, sigma, r);
            ASSERT_TRUE(s.ok) << l;
            EXPECT_NEAR(marginal_logit(s.eta, sigma, r), l, 2e-15 * (1.0 + l));
        }
    }
}

TEST(ConditionalIntercept, RefusesNonFiniteInputAndLeavesTheStartAlone) {
    const Rule r = computed_rule(20);
    struct Case {
        double l, sigma;
        int n;
    } cases[] = {{NAN, 1.0, 20},      {HUGE_VAL, 1.0, 20}, {-HUGE_VAL, 1.0, 20}, {0.5, NAN, 20},
                 {0.5, HUGE_VAL, 20}, {0.5, -HUGE_VAL, 20}, {0.5, 1.0, 0},       {0.5, 1.0, -3}};
    for (const Case &c : cases) {
        double eta = 0.25;
        qb::InterceptDerivatives d{};
        EXPECT_FALSE(qb::solve_conditional_intercept(c.l, c.sigma, r.z.data(), r.w.data(), c.n,
                                                     &eta, &d))
            << c.l << " " << c.sigma << " " << c.n;
        EXPECT_EQ(bits(eta), bits(0.25)) << c.l << " " << c.sigma << " " << c.n;
    }
}
