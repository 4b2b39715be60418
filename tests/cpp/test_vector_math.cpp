// The array functions of the vector maths module: every variant this
// machine runs against scalar libm, in units of the last place, over the
// whole range of each function and at its special values; each element's
// value independent of where it stands in an array; in-place use; and the
// choice of variant.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "numeric/logistic_functions.h"
#include "numeric/vector_math.h"
#include "test_support.h"

namespace {

using qb::VectorVariant;

const VectorVariant kAllVariants[] = {VectorVariant::Scalar, VectorVariant::Avx2,
                                      VectorVariant::Avx512};

// Restores the variant in use when a test ends.
class VariantGuard {
public:
    VariantGuard() : saved_(qb::vector_variant()) {}
    ~VariantGuard() { qb::set_vector_variant(saved_); }

private:
    VectorVariant saved_;
};

// The distance of two doubles in units of the last place (representable
// numbers between them); 0 for two NaNs or two equal infinities, and the
// largest value for a NaN against a number.
uint64_t ulps(double a, double b) {
    if (isnan(a) || isnan(b)) return isnan(a) && isnan(b) ? 0 : UINT64_MAX;
    if (a == b) return 0;
    int64_t ia, ib;
    memcpy(&ia, &a, sizeof a);
    memcpy(&ib, &b, sizeof b);
    // Map the sign-magnitude order onto the integers.
    if (ia < 0) ia = INT64_MIN - ia;
    if (ib < 0) ib = INT64_MIN - ib;
    return ia > ib ? (uint64_t)(ia - ib) : (uint64_t)(ib - ia);
}

double pure_log1p_exp(double x) { return qb::log1p_exp(x); }

struct Case {
    const char *name;
    void (*array)(const double *, double *, int);
    double (*scalar)(double);
    double lo, hi;                 // a uniform sample over [lo, hi]
    std::vector<double> specials;  // and these
};

const double kDenormal = 4.9406564584124654e-324, kSmallNormal = DBL_MIN;

std::vector<Case> cases() {
    const double inf = HUGE_VAL, nan = NAN;
    return {
        {"exp", qb::exp_array, exp, -746.0, 710.0,
         {0.0, -0.0, 1.0, -1.0, 709.78, 709.79, -708.4, -708.39, -744.44, -745.13, -745.14, -1000.0,
          709.0, -709.0, 710.0, 1e-300, -1e-300, kDenormal, inf, -inf, nan}},
        {"log", qb::log_array, log, 0.0, 1e6,
         {0.0, -0.0, kDenormal, 3 * kDenormal, kSmallNormal, kSmallNormal / 3, 1.0, 1.0 - DBL_EPSILON,
          1.0 + DBL_EPSILON, DBL_MAX, -1.0, inf, -inf, nan}},
        {"log1p", qb::log1p_array, log1p, -1.0, 50.0,
         {0.0, -0.0, kDenormal, -kDenormal, 1e-300, 1e-17, -1e-17, -1.0, -0.999999999, 1e300,
          DBL_MAX, -2.0, inf, -inf, nan}},
        {"log1p_exp", qb::log1p_exp_array, pure_log1p_exp, -760.0, 760.0,
         {0.0, -0.0, 709.0, 710.0, -709.0, -710.0, -745.0, -746.0, 36.0, 37.0, -37.0, 1e-300,
          DBL_MAX, -DBL_MAX, inf, -inf, nan}},
    };
}

// The sample of a case: its specials, then values spread over its range.
std::vector<double> sample(const Case &c, int count) {
    std::vector<double> x = c.specials;
    std::mt19937_64 draws(20261224);
    std::uniform_real_distribution<double> uniform(c.lo, c.hi);
    for (int i = 0; i < count; ++i) x.push_back(uniform(draws));
    // Values of every binary order of magnitude in the range, for log's
    // and exp's small arguments.
    for (int e = -1074; e < 1024; e += 7) {
        const double v = ldexp(1.37, e);
        if (v >= c.lo && v <= c.hi) x.push_back(v);
        if (-v >= c.lo && -v <= c.hi) x.push_back(-v);
    }
    return x;
}

TEST(VectorMath, EveryVariantIsWithinFourUlpsOfLibm) {
    VariantGuard guard;
    for (VectorVariant v : kAllVariants) {
        if (!qb::set_vector_variant(v)) continue;
        for (const Case &c : cases()) {
            const std::vector<double> x = sample(c, 20000);
            std::vector<double> out(x.size());
            c.array(x.data(), out.data(), (int)x.size());
            uint64_t worst = 0;
            double worst_at = 0.0;
            for (size_t i = 0; i < x.size(); ++i) {
                const uint64_t d = ulps(out[i], c.scalar(x[i]));
                if (d > worst) {
                    worst = d;
                    worst_at = x[i];
                }
            }
            EXPECT_LE(worst, 4u) << c.name << " (" << qb::vector_variant_name(v) << ") at "
                                 << worst_at;
        }
    }
}

TEST(VectorMath, TheScalarVariantIsLibmToTheBit) {
    VariantGuard guard;
    ASSERT_TRUE(qb::set_vector_variant(VectorVariant::Scalar));
    for (const Case &c : cases()) {
        const std::vector<double> x = sample(c, 2000);
        std::vector<double> out(x.size());
        c.array(x.data(), out.data(), (int)x.size());
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(ulps(out[i], c.scalar(x[i])), 0u) << c.name << " at " << x[i];
    }
}

// exp's and log's values at the edges of their ranges, exactly: overflow,
// the last normal and the denormal results, 0, the infinities, NaN.
TEST(VectorMath, SpecialValuesAreThoseOfLibm) {
    VariantGuard guard;
    const struct {
        void (*array)(const double *, double *, int);
        double x, expected;
    } table[] = {
        {qb::exp_array, 710.0, HUGE_VAL},       {qb::exp_array, -HUGE_VAL, 0.0},
        {qb::exp_array, HUGE_VAL, HUGE_VAL},    {qb::exp_array, -746.0, 0.0},
        {qb::exp_array, 0.0, 1.0},              {qb::log_array, 0.0, -HUGE_VAL},
        {qb::log_array, 1.0, 0.0},              {qb::log_array, HUGE_VAL, HUGE_VAL},
        {qb::log1p_array, -1.0, -HUGE_VAL},     {qb::log1p_exp_array, HUGE_VAL, HUGE_VAL},
        {qb::log1p_exp_array, -HUGE_VAL, 0.0},  {qb::log1p_exp_array, 800.0, 800.0},
    };
    for (VectorVariant v : kAllVariants) {
        if (!qb::set_vector_variant(v)) continue;
        for (const auto &t : table) {
            double out = -1.0;
            t.array(&t.x, &out, 1);
            EXPECT_EQ(out, t.expected) << qb::vector_variant_name(v) << " at " << t.x;
        }
        const double denormal_arg = -740.0;
        double out;
        qb::exp_array(&denormal_arg, &out, 1);
        EXPECT_GT(out, 0.0);
        EXPECT_LT(out, DBL_MIN);
        const double bad[] = {NAN, -1.0, -HUGE_VAL};
        double logs[3];
        qb::log_array(bad, logs, 3);
        for (double l : logs) EXPECT_TRUE(isnan(l)) << qb::vector_variant_name(v);
    }
}

// An element's value does not depend on the array it stands in: its
// position in a vector, a partial vector at the end, the array's length.
TEST(VectorMath, AnElementsValueDoesNotDependOnItsPlace) {
    VariantGuard guard;
    std::mt19937_64 draws(7);
    std::uniform_real_distribution<double> uniform(-30.0, 30.0);
    std::vector<double> x(37);
    for (double &v : x) v = uniform(draws);
    for (VectorVariant v : kAllVariants) {
        if (!qb::set_vector_variant(v)) continue;
        for (const Case &c : cases()) {
            std::vector<double> whole(x.size());
            c.array(x.data(), whole.data(), (int)x.size());
            for (size_t start = 0; start < x.size(); ++start) {
                for (int len = 1; len <= 9 && start + len <= x.size(); ++len) {
                    double part[9];
                    c.array(x.data() + start, part, len);
                    for (int i = 0; i < len; ++i)
                        ASSERT_EQ(qbtest::bits(part[i]), qbtest::bits(whole[start + i]))
                            << c.name << " " << qb::vector_variant_name(v) << " at " << start
                            << "+" << i << " of " << len;
                }
            }
        }
    }
}

TEST(VectorMath, WorksInPlaceAndLeavesTheRestAlone) {
    VariantGuard guard;
    for (VectorVariant v : kAllVariants) {
        if (!qb::set_vector_variant(v)) continue;
        std::vector<double> x = {0.5, 1.5, -2.0, 3.0, 4.0, -5.0, 6.0, 0.25, 8.0, 9.0, 10.0};
        std::vector<double> expected(x.size());
        qb::exp_array(x.data(), expected.data(), (int)x.size());
        const double sentinel = 123.0;
        x.push_back(sentinel);
        qb::exp_array(x.data(), x.data(), (int)x.size() - 1);
        for (size_t i = 0; i + 1 < x.size(); ++i)
            EXPECT_EQ(qbtest::bits(x[i]), qbtest::bits(expected[i]));
        EXPECT_EQ(x.back(), sentinel);
        double untouched = sentinel;
        qb::log_array(&untouched, &untouched, 0);
        EXPECT_EQ(untouched, sentinel);
    }
}

TEST(VectorMath, AVariantIsChosenOnlyWhereTheMachineRunsIt) {
    VariantGuard guard;
    EXPECT_TRUE(qb::vector_variant_available(VectorVariant::Scalar));
    for (VectorVariant v : kAllVariants) {
        const bool available = qb::vector_variant_available(v);
        const VectorVariant before = qb::vector_variant();
        EXPECT_EQ(qb::set_vector_variant(v), available);
        EXPECT_EQ(qb::vector_variant(), available ? v : before);
    }
    EXPECT_STREQ(qb::vector_variant_name(VectorVariant::Avx512), "avx512");
    EXPECT_STREQ(qb::vector_variant_name(VectorVariant::Avx2), "avx2");
    EXPECT_STREQ(qb::vector_variant_name(VectorVariant::Scalar), "scalar");
#if defined(QUIBRA_LIBMVEC) && defined(__x86_64__) && defined(__GNUC__)
    // With the vector routines built in, the processor decides.
    EXPECT_EQ(qb::vector_variant_available(VectorVariant::Avx512),
              (bool)__builtin_cpu_supports("avx512f"));
    EXPECT_EQ(qb::vector_variant_available(VectorVariant::Avx2),
              (bool)__builtin_cpu_supports("avx2"));
#else
    EXPECT_FALSE(qb::vector_variant_available(VectorVariant::Avx2));
#endif
}

}  // namespace

namespace {

// The tail sweep is exp_array of -|x| followed by log1p_array, to the bit,
// and the logistic sweep the probabilities formed from those exponentials,
// in every variant: logits across the whole range (a partial vector at the
// end of every length), the special values, and without the logarithms.
TEST(VectorMath, TheTailSweepIsTheExponentialOfMinusTheMagnitudeAndItsLog1p) {
    VariantGuard guard;
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-800.0, 800.0);
    std::vector<double> x = {0.0, -0.0, 1e-300, -kDenormal, 745.2, -745.2, 709.8, HUGE_VAL,
                             -HUGE_VAL, NAN};
    while (x.size() < 203) x.push_back(u(g) / (1.0 + (double)(x.size() % 5) * 40.0));
    for (VectorVariant v : kAllVariants) {
        if (!qb::set_vector_variant(v)) continue;
        for (int n : {1, 3, 4, 7, 8, 9, 17, 203}) {
            std::vector<double> minus(n), e_ref(n), l_ref(n), e(n, -1.0), l(n, -1.0), e_only(n + 1, -1.0);
            for (int i = 0; i < n; ++i) minus[i] = -fabs(x[i]);
            qb::exp_array(minus.data(), e_ref.data(), n);
            qb::log1p_array(e_ref.data(), l_ref.data(), n);
            qb::tail_exp_log1p_array(x.data(), e.data(), l.data(), n);
            qb::tail_exp_log1p_array(x.data(), e_only.data(), nullptr, n);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(ulps(e[i], e_ref[i]), 0u) << qb::vector_variant_name(v) << " x = " << x[i];
                EXPECT_EQ(ulps(l[i], l_ref[i]), 0u) << qb::vector_variant_name(v) << " x = " << x[i];
                EXPECT_EQ(ulps(e_only[i], e_ref[i]), 0u) << qb::vector_variant_name(v);
            }
            EXPECT_EQ(e_only[n], -1.0) << "wrote past the end, n = " << n;
            // The logistic probabilities from the same exponentials: the
            // larger of p and 1 - p is 1 / (1 + e), the smaller e times it.
            std::vector<double> e2(n), p(n), q(n), p_only(n + 1, -1.0);
            qb::tail_logistic_array(x.data(), e2.data(), p.data(), q.data(), n);
            qb::tail_logistic_array(x.data(), nullptr, p_only.data(), nullptr, n);
            for (int i = 0; i < n; ++i) {
                const double larger = 1.0 / (1.0 + e_ref[i]), smaller = e_ref[i] * larger;
                const bool positive = x[i] >= 0.0;
                EXPECT_EQ(ulps(e2[i], e_ref[i]), 0u) << qb::vector_variant_name(v);
                EXPECT_EQ(ulps(p[i], positive ? larger : smaller), 0u)
                    << qb::vector_variant_name(v) << " x = " << x[i];
                EXPECT_EQ(ulps(q[i], positive ? smaller : larger), 0u)
                    << qb::vector_variant_name(v) << " x = " << x[i];
                EXPECT_EQ(ulps(p_only[i], p[i]), 0u);
            }
            EXPECT_EQ(p_only[n], -1.0) << "wrote past the end, n = " << n;
            if (v == VectorVariant::Scalar) {
                for (int i = 0; i < n; ++i) EXPECT_EQ(ulps(e[i], exp(-fabs(x[i]))), 0u);
            }
        }
    }
}

}  // namespace
