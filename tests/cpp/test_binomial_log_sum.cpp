// The binomial terms of a node summed with one logarithm for many
// observations (the products of their 1 + exp(-|x|) factors) against the
// terms summed one by one in long double: binary and binomial counts,
// products that must be taken out before they overflow, a count beyond the
// exponent budget on its own, and the infinite logits at which a zero
// count's term is skipped.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "estimator/binomial.h"

namespace {

struct Obs {
    double y, n, x;
};

// y log p + (n - y) log(1 - p) at p = antilogit(x), in long double.
long double reference_term(const Obs &o) {
    const long double x = o.x;
    const long double lp = -log1pl(expl(-x)), lq = -log1pl(expl(x));
    long double t = 0.0L;
    if (o.y != 0.0) t += (long double)o.y * lp;
    if (o.n - o.y != 0.0) t += (long double)(o.n - o.y) * lq;
    return t;
}

double log_sum(const std::vector<Obs> &obs) {
    qb::BinomialLogSum s = qb::BinomialLogSum::empty();
    for (const Obs &o : obs) s.add(o.y, o.n, o.x, exp(-fabs(o.x)));
    return s.total(log(s.product));
}

std::vector<Obs> draws(int count, int n_lo, int n_hi, double spread, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> x(0.0, spread);
    std::vector<Obs> obs;
    for (int i = 0; i < count; ++i) {
        const double n = n_lo + (double)(g() % (unsigned)(n_hi - n_lo + 1));
        const double y = floor((double)(g() % 1000u) / 1000.0 * (n + 1.0));
        obs.push_back(Obs{y, n, x(g)});
    }
    return obs;
}

TEST(BinomialLogSum, IsTheSumOfTheTerms) {
    std::vector<Obs> beyond_budget = draws(6, 1, 3, 2.0, 4);
    beyond_budget.push_back(Obs{1234.0, 5000.0, 0.3});
    beyond_budget.push_back(Obs{0.0, 1500.0, -1.5});
    const struct {
        const char *name;
        std::vector<Obs> obs;
    } cases[] = {
        {"binary", draws(7, 1, 1, 2.0, 1)},
        {"binomial", draws(9, 2, 9, 1.5, 2)},
        {"products taken out before they overflow", draws(400, 5, 9, 1.0, 3)},
        {"a count beyond the budget alone", beyond_budget},
        {"far tails", draws(50, 1, 30, 40.0, 5)},
        {"zero counts", {{0.0, 0.0, 2.0}, {0.0, 0.0, -3.0}, {1.0, 1.0, 0.5}, {0.0, 4.0, -0.25}}},
    };
    for (const auto &c : cases) {
        long double ref = 0.0L, trials = 0.0L;
        for (const Obs &o : c.obs) {
            ref += reference_term(o);
            trials += o.n;
        }
        const double got = log_sum(c.obs);
        ASSERT_TRUE(isfinite(got)) << c.name;
        // The rounding of each factor 1 + e is at most half a unit of 1,
        // raised to the power n: n * 1.1e-16 in the logarithm.
        const double tolerance = 4e-16 * (double)trials + 1e-15 * fabs((double)ref);
        EXPECT_NEAR(got, (double)ref, tolerance) << c.name;
    }
}

TEST(BinomialLogSum, InfiniteLogitsSkipTheTermsOfZeroCounts) {
    const struct {
        Obs o;
        double expected;
    } cases[] = {
        {{2.0, 2.0, HUGE_VAL}, 0.0},    // every trial a success at p = 1
        {{0.0, 3.0, -HUGE_VAL}, 0.0},   // every trial a failure at p = 0
        {{0.0, 0.0, HUGE_VAL}, 0.0},    // no trials
        {{1.0, 2.0, HUGE_VAL}, -HUGE_VAL},
        {{1.0, 2.0, -HUGE_VAL}, -HUGE_VAL},
    };
    for (const auto &c : cases) {
        const double got = log_sum({{1.0, 1.0, 0.5}, c.o}) - log_sum({{1.0, 1.0, 0.5}});
        if (isinf(c.expected)) EXPECT_EQ(got, c.expected) << c.o.y << "/" << c.o.n << " at " << c.o.x;
        else EXPECT_NEAR(got, c.expected, 1e-15) << c.o.y << "/" << c.o.n << " at " << c.o.x;
    }
    EXPECT_TRUE(isnan(log_sum({{1.0, 2.0, NAN}})));
}

}  // namespace
