// Element-wise maps, reductions and the scalar functions: the formulas as
// written, the NaN rules of the maxima, storage-order sums, and release.
#include <limits.h>
#include <math.h>
#include <signal.h>

#include <string>

#include "test_support.h"

using qbtest::bits;
using qbtest::library_error_line;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;

namespace {

// The library's exp and log at run time: a constant argument could be folded
// by the compiler with a differently rounded exp or log.
double run_exp(double x) {
    volatile double v = x;
    return exp(v);
}

double run_log(double x) {
    volatile double v = x;
    return log(v);
}

}  // namespace

// ---- maps ----

TEST(Matantilogit, IsExpOverExpPlusOneWithItsLimitsWhereExpOverflowsOrUnderflows) {
    matrix_rec *r = matantilogit(make(2, 2, {0.0, -800.0, 800.0, 1.0}));
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->ncols, 2);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(bits(r->data[0]), bits(0.5));
    // exp(-800) underflows to 0, so the quotient is 0 / (0 + 1) = 0 and needs no special limit.
    EXPECT_EQ(bits(r->data[1]), bits(0.0));
    EXPECT_EQ(bits(r->data[2]), bits(1.0));  // the limit, not inf / inf
    EXPECT_EQ(bits(r->data[3]), bits(run_exp(1.0) / (run_exp(1.0) + 1.0)));
    destroy_matrix(r);
}

TEST(Antilogit, AgreesWithMatantilogitElementByElement) {
    const double xs[] = {0.0, -0.0, 1e-300, -3.75, 2.5, 36.0, 709.0, 710.0, -745.5, -INFINITY, NAN};
    // The matrix is MAT_TEMP, so matantilogit releases it. After that call the loop may read only
    // xs and r, not m.
    matrix_rec *m = create_matrix(1, (int)(sizeof xs / sizeof xs[0]), MAT_TEMP);
    for (int j = 0; j < m->ncols; ++j) m->data[j] = xs[j];
    matrix_rec *r = matantilogit(m);
    for (int j = 0; j < r->ncols; ++j) {
        const double a = antilogit(xs[j]);
        // A NaN is tested with isnan because its sign and payload bits are not fixed. All other
        // results must agree to the bit.
        if (isnan(a))
            EXPECT_TRUE(isnan(r->data[j])) << xs[j];
        else
            EXPECT_EQ(bits(r->data[j]), bits(a)) << xs[j];
    }
    destroy_matrix(r);
}

// Where exp(x) is finite the quotient is formed as written, to the bit;
// where it overflows (x above log(DBL_MAX) = 709.78) the value is the limit
// 1, and where it underflows 0; NaN stays NaN.
TEST(Antilogit, IsTheQuotientWhereFiniteAndItsLimitBeyond) {
    // At 36 the quotient is still about two rounding steps below 1, since exp(-36) is about
    // 2.3e-16. At 709 adding 1 no longer changes exp(x), so the quotient is exactly 1. The pair
    // 709.78 and 709.79 lies on either side of the overflow, where the result must not jump.
    const struct {
        double x, expected;
    } cases[] = {{0.0, 0.5},
                 {-3.75, run_exp(-3.75) / (run_exp(-3.75) + 1.0)},
                 {36.0, run_exp(36.0) / (run_exp(36.0) + 1.0)},
                 {709.0, 1.0},
                 {709.78, 1.0},
                 {709.79, 1.0},
                 {710.0, 1.0},
                 {800.0, 1.0},
                 {INFINITY, 1.0},
                 {-745.5, 0.0},
                 {-800.0, 0.0},
                 {-INFINITY, 0.0}};
    for (const auto &c : cases) EXPECT_EQ(bits(antilogit(c.x)), bits(c.expected)) << c.x;
    EXPECT_TRUE(isnan(antilogit(NAN)));
}

TEST(Maps, MatexpOneminusAndMatabsPerElementInStorageOrder) {
    struct Map {
        const char *name;
        matrix_rec *(*op)(matrix_rec *);
        // The results belong to the inputs -0.0, -1.5, 1000, -inf, 2 and 0.1, in that order. The
        // comparison by bits tells the zeros apart, so matabs has to clear the sign of -0.0.
        std::vector<double> expected;
    } maps[] = {
        {"matexp", matexp, {1.0, run_exp(-1.5), INFINITY, 0.0, run_exp(2.0), run_exp(0.1)}},
        {"oneminus", oneminus, {1.0, 2.5, -999.0, INFINITY, -1.0, 1.0 - 0.1}},
        {"matabs", matabs, {0.0, 1.5, 1000.0, INFINITY, 2.0, 0.1}},
    };
    for (const Map &m : maps) {
        matrix_rec *r = m.op(make(2, 3, {-0.0, -1.5, 1000.0, -INFINITY, 2.0, 0.1}));
        // The shape is asserted, not just expected, because the loop below reads six elements of
        // r.
        ASSERT_EQ(r->nrows, 2) << m.name;
        ASSERT_EQ(r->ncols, 3) << m.name;
        EXPECT_EQ(r->keep, MAT_TEMP) << m.name;
        for (int t = 0; t < 6; ++t) EXPECT_EQ(bits(r->data[t]), bits(m.expected[t])) << m.name << " " << t;
        destroy_matrix(r);
    }
}

TEST(Maps, OfAnEmptyMatrixGiveAnEmptyMatrixOfTheSameShape) {
    matrix_rec *(*ops[])(matrix_rec *) = {matexp, matantilogit, oneminus, matabs};
    for (auto op : ops) {
        matrix_rec *r = op(create_matrix(0, 4, MAT_TEMP));
        EXPECT_EQ(r->nrows, 0);
        EXPECT_EQ(r->ncols, 4);
        destroy_matrix(r);
    }
}

TEST(Maps, AllocationFailureRaisesAndLeavesTheArgumentAllocated) {
    matrix_rec *(*ops[])(matrix_rec *) = {matexp, matantilogit, oneminus, matabs};
    for (auto op : ops) {
        matrix_rec *m = make(1, 2, {1, 2});
        // The count is taken with m already allocated, so equality afterwards means that m is
        // still there and nothing else is.
        const long before = quibra_test_live_blocks();
        qbtest::Raised r;
        {
            // A matrix takes two blocks, so failing the second allocation stops create_matrix with
            // one block of the result already in hand. The inner scope ends the life of fail
            // before the checks run.
            qbtest::FailingAllocation fail(2);
            r = raised_by([&] { op(m); });
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "create_matrix: malloc attempt 2 d.\ncreate_matrix: nrows=1 ncols=2.\n" +
                             library_error_line());
        // This also covers the half-built result: its first block has to be given back before the
        // error is raised.
        EXPECT_EQ(quibra_test_live_blocks(), before);
        EXPECT_EQ(values(m), (std::vector<double>{1, 2}));
        destroy_matrix(m);
    }
}

// ---- maxima ----

namespace {

struct MaxCase {
    std::vector<double> column;
    double maxabs, max;  // NaN where the result is NaN
};

class Maxima : public ::testing::TestWithParam<MaxCase> {};

// GoogleTest finds this overload by argument-dependent lookup and prints the column in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const MaxCase &c, std::ostream *os) {
    for (double x : c.column) *os << x << " ";
}

// Comparing bits separates 0.0 from -0.0, which == would treat as equal. NaN needs its own branch
// because its bits may differ between equally valid results.
void expect_same(double got, double expected) {
    if (isnan(expected))
        EXPECT_TRUE(isnan(got)) << got;
    else
        EXPECT_EQ(bits(got), bits(expected)) << got << " vs " << expected;
}

}  // namespace

// Both start from the first element and replace it only on a strict
// comparison, so a leading NaN wins and a later NaN is passed over.
TEST_P(Maxima, FollowTheStrictComparisonFromTheFirstElement) {
    const MaxCase &c = GetParam();
    // MAT_KEEP is needed because two reductions read the same matrix. With MAT_TEMP the first
    // would release it and the second would read freed memory.
    matrix_rec *m = create_matrix((int)c.column.size(), 1, MAT_KEEP);
    for (size_t t = 0; t < c.column.size(); ++t) m->data[t] = c.column[t];
    expect_same(matmaxabs(m), c.maxabs);
    expect_same(matmax(m), c.max);
    destroy_matrix(m);
}

// In {5, NAN, 7} the comparison NaN > 5 is false, so 5 stays until 7 replaces it. In {NAN, 5} the
// comparison 5 > NaN is false as well, so the leading NaN is never replaced.
INSTANTIATE_TEST_SUITE_P(
    Columns, Maxima,
    ::testing::Values(MaxCase{{-3, 2}, 3, 2}, MaxCase{{NAN, 5}, NAN, NAN}, MaxCase{{5, NAN, 7}, 7, 7},
                      MaxCase{{1, NAN}, 1, 1}, MaxCase{{-5, -7}, 7, -5}, MaxCase{{-7, 7}, 7, 7},
                      MaxCase{{-0.0, 0.0}, 0.0, -0.0},  // +0 > -0 is false: the first stays
                      MaxCase{{-INFINITY, 1}, INFINITY, 1}, MaxCase{{4}, 4, 4}));

// The largest value, 5, is the very last element. A walk that missed the last column would return
// 4, and one that missed the last row would return 3.
TEST(MaximaOfMatrices, WalkEveryRowAndColumn) {
    matrix_rec *m = make(2, 3, {1, 2, 3, 4, -9, 5}, MAT_KEEP);
    EXPECT_EQ(matmaxabs(m), 9.0);
    EXPECT_EQ(matmax(m), 5.0);
    destroy_matrix(m);
}

TEST(MaximaOfMatrices, WithNoElementsAreNaN) {
    EXPECT_TRUE(isnan(matmaxabs(create_matrix(0, 4, MAT_TEMP))));
    EXPECT_TRUE(isnan(matmax(create_matrix(3, 0, MAT_TEMP))));
}

// ---- elsum ----

TEST(Elsum, AddsInStorageOrderFromPositiveZero) {
    // Row by row 1e16 - 1e16 + 1 + 1 = 2; column by column it would be 1.
    matrix_rec *m = make(2, 2, {1e16, -1e16, 1, 1});
    // Near 1e16 doubles are 2 apart, so 1e16 + 1 rounds back to 1e16. Column by column the first 1
    // is therefore lost, while row by row the large terms cancel before either 1 is added.
    EXPECT_EQ(elsum(m), 2.0);
    // 0.0 + -0.0 is 0.0, whereas a sum started from the first element would end at -0.0.
    EXPECT_EQ(bits(elsum(make(1, 2, {-0.0, -0.0}))), bits(0.0));
}

TEST(Elsum, OfAMatrixWithNoElementsIsPositiveZero) {
    EXPECT_EQ(bits(elsum(create_matrix(0, 4, MAT_TEMP))), bits(0.0));
}

// ---- release by maps and reductions ----

namespace {

class ElementwiseRelease : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(ElementwiseRelease, ReleasesATempArgumentAndKeepsTheOthers) {
    const int keep = GetParam();
    // A matrix accounts for two live blocks. A map adds two for its result and gives back two for
    // a MAT_TEMP argument, a net change of 0, against +2 when the argument is kept. A reduction
    // returns a plain double, so its change is -2 or 0.
    const long released = keep == MAT_TEMP ? 2 : 0;
    struct MapOp {
        const char *name;
        matrix_rec *(*op)(matrix_rec *);
    } maps[] = {{"matexp", matexp}, {"matantilogit", matantilogit}, {"oneminus", oneminus}, {"matabs", matabs}};
    for (const MapOp &m : maps) {
        matrix_rec *a = make(1, 3, {1, -2, 3}, keep);
        const long before = quibra_test_live_blocks();
        matrix_rec *r = m.op(a);
        EXPECT_EQ(quibra_test_live_blocks(), before + 2 - released) << m.name;
        // Only a kept argument may be looked at or destroyed here. A MAT_TEMP one was released
        // inside the map, so touching it would be a use after free.
        if (keep != MAT_TEMP) {
            EXPECT_EQ(a->keep, keep);
            EXPECT_EQ(values(a), (std::vector<double>{1, -2, 3})) << m.name;
            destroy_matrix(a);
        }
        destroy_matrix(r);
    }
    struct Reduction {
        const char *name;
        double (*op)(matrix_rec *);
        double expected;
    } reductions[] = {{"matmaxabs", matmaxabs, 3}, {"matmax", matmax, 3}, {"elsum", elsum, 2}};
    for (const Reduction &c : reductions) {
        matrix_rec *a = make(1, 3, {1, -2, 3}, keep);
        const long before = quibra_test_live_blocks();
        EXPECT_EQ(c.op(a), c.expected) << c.name;
        EXPECT_EQ(quibra_test_live_blocks(), before - released) << c.name;
        if (keep != MAT_TEMP) {
            EXPECT_EQ(values(a), (std::vector<double>{1, -2, 3})) << c.name;
            destroy_matrix(a);
        }
    }
}

// The bare 5 checks that release depends on the flag being MAT_TEMP: any other value has to behave
// like MAT_KEEP and come back unchanged.
INSTANTIATE_TEST_SUITE_P(Flags, ElementwiseRelease, ::testing::Values(MAT_TEMP, MAT_KEEP, 5));

// ---- scalar functions ----

TEST(Logit, IsLogXMinusLogOneMinusXWithoutARangeTest) {
    EXPECT_EQ(bits(logit(0.5)), bits(0.0));
    // The infinities follow from the formula itself: log(0) - log(1) is -inf, and log(1) - log(0)
    // is +inf. Outside [0, 1] one of the two logarithms has a negative argument and makes the
    // result NaN.
    EXPECT_EQ(logit(0.0), -INFINITY);
    EXPECT_EQ(logit(1.0), INFINITY);
    EXPECT_TRUE(isnan(logit(2.0)));
    EXPECT_TRUE(isnan(logit(-0.5)));
    // 1 - 0.25 is exactly 0.75 in binary, so the expected value can be formed from run_log and
    // compared to the bit.
    EXPECT_EQ(bits(logit(0.25)), bits(run_log(0.25) - run_log(0.75)));
}

TEST(Logit, InvertsAntilogitOnModerateValues) {
    // Rounding in antilogit is magnified by logit, about 22 times at x = 3, where 1 - antilogit(x)
    // is small. Hence a tolerance instead of a comparison by bits.
    for (double x : {-4.0, -0.5, 0.75, 3.0}) EXPECT_NEAR(logit(antilogit(x)), x, 1e-14) << x;
}

// The count is n(n - 1) / 2, taken for negative n as well: -3 gives (-3)(-4) / 2 = 6. The last
// case, 65536, is the largest n whose count fits in an int.
TEST(Choose2, CountsUnorderedPairs) {
    const int cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {4, 6}, {10, 45}, {-1, 1}, {-3, 6},
                            // n(n-1) exceeds the int range here though the count does not
                            {46341, 1073720970}, {65535, 2147385345}, {65536, 2147450880}};
    for (const auto &c : cases) EXPECT_EQ(choose2(c[0]), c[1]) << "n = " << c[0];
}

// A count beyond the int result raises the library error with the true
// count, instead of returning a wrapped one; with no recovery point the
// process ends with a failure.
TEST(Choose2, ACountBeyondTheIntResultRaisesWithTheTrueCount) {
    // 65537 and -65536 are the first values on each side whose count is too large, both with 65536
    // * 65537 / 2. For INT_MIN even n - 1 lies outside int, so the subtraction has to be done in a
    // wider type.
    const struct {
        int n;
        const char *count;
    } cases[] = {{65537, "2147516416"}, {-65536, "2147516416"}, {100000, "4999950000"},
                 {INT_MAX, "2305843005992468481"}, {INT_MIN, "2305843010287435776"}};
    for (const auto &c : cases) {
        const qbtest::Raised r = raised_by([&] { choose2(c.n); });
        EXPECT_EQ(r.code, 1) << c.n;
        EXPECT_EQ(r.err, "choose2: n = " + std::to_string(c.n) + " gives " + c.count +
                             " pairs, beyond the range of the int result.\n" + library_error_line());
    }
    // EXPECT_EXIT runs the statement in a child process, so clearing the recovery point there
    // leaves the one of this process in place. The text is matched against what the child writes
    // to stderr before it aborts.
    EXPECT_EXIT((mat_set_recovery_point(nullptr), choose2(100000)), ::testing::KilledBySignal(SIGABRT),
                "choose2: n = 100000 gives 4999950000 pairs");
}
