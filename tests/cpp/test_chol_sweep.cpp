// The upper Cholesky factor and the sweep operator: values, the order of
// their arithmetic, failures and release rules.
#include <math.h>

#include "test_support.h"

using qbtest::bits;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;
using std::string;
using std::vector;

namespace {

// m and u hold n * n elements row by row. u is the whole expected factor, with the zeros below the
// diagonal written out, because the test compares every element.
struct CholCase {
    const char *what;
    int n;
    vector<double> m, u;
};

// GoogleTest finds this overload by argument type and prints the label of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const CholCase &c, std::ostream *os) { *os << c.what; }

class CholeskyFactor : public ::testing::TestWithParam<CholCase> {};

TEST_P(CholeskyFactor, IsUpperTriangularFromTheUpperTriangleOnly) {
    const CholCase &c = GetParam();
    matrix_rec *m = create_matrix(c.n, c.n, MAT_TEMP);
    for (size_t t = 0; t < c.m.size(); ++t) m->data[t] = c.m[t];
    matrix_rec *u = Cchol(m);  // releases m
    EXPECT_EQ(u->nrows, c.n);
    EXPECT_EQ(u->ncols, c.n);
    EXPECT_EQ(u->keep, MAT_TEMP);
    // Exact equality works because these inputs have factors of small whole numbers. For {4, 2, 2,
    // 5}: sqrt(4) = 2, 2 / 2 = 1, then sqrt(5 - 1 * 1) = 2.
    EXPECT_EQ(values(u), c.u);
    destroy_matrix(u);
}

// The NAN and 1e300 below the diagonal would spoil the factor if they were read. A pivot of zero
// is accepted in the last row, where nothing is left to divide by it: {1, 1, 1, 1} gives 1 - 1 * 1
// = 0 there.
INSTANTIATE_TEST_SUITE_P(
    Matrices, CholeskyFactor,
    ::testing::Values(
        CholCase{"2x2", 2, {4, 2, 2, 5}, {2, 1, 0, 2}},
        CholCase{"lower triangle ignored", 2, {4, 2, 99, 5}, {2, 1, 0, 2}},
        CholCase{"3x3 with exact factor", 3, {4, 2, -2, 2, 10, 5, -2, 5, 6},
                 {2, 1, -1, 0, 3, 2, 0, 0, 1}},
        CholCase{"3x3 garbage below", 3, {4, 2, -2, NAN, 10, 5, 1e300, -7, 6},
                 {2, 1, -1, 0, 3, 2, 0, 0, 1}},
        CholCase{"zero 1x1", 1, {0}, {0}},
        CholCase{"zero last pivot", 2, {1, 0, 0, 0}, {1, 0, 0, 0}},
        CholCase{"singular, last pivot reaches zero", 2, {1, 1, 1, 1}, {1, 1, 0, 0}},
        CholCase{"empty", 0, {}, {}}));

TEST(CholeskyFactor, FollowsTheAccumulationOrderToTheLastBit) {
    // Inexact values: each element is checked against the same formulas
    // evaluated here in the same order.
    matrix_rec *m = make(3, 3, {2, 0.3, 0.7, 0, 3, 0.1, 0, 0, 5}, MAT_KEEP);
    matrix_rec *u = Cchol(m);
    const double u00 = sqrt(2.0);
    const double u01 = (0.3 - 0.0) / u00, u02 = (0.7 - 0.0) / u00;
    const double u11 = sqrt(3.0 - (0.0 + u01 * u01));
    const double u12 = (0.1 - (0.0 + u01 * u02)) / u11;
    // The products are summed first and subtracted from the diagonal once. Subtracting them one at
    // a time can round differently and would break the bitwise comparison below.
    const double u22 = sqrt(5.0 - ((0.0 + u02 * u02) + u12 * u12));
    const double expected[] = {u00, u01, u02, 0, u11, u12, 0, 0, u22};
    for (int t = 0; t < 9; ++t) EXPECT_EQ(bits(u->data[t]), bits(expected[t])) << t;
    // A kept argument is left allocated and unchanged.
    EXPECT_EQ(values(m), (vector<double>{2, 0.3, 0.7, 0, 3, 0.1, 0, 0, 5}));
    destroy_matrix(u);
    destroy_matrix(m);
}

// The rows and columns are separate so that a case can be non-square. message is only the
// routine's own text; the test appends the library's closing line to it.
struct CholFailure {
    const char *what;
    int nrows, ncols;
    vector<double> m;
    const char *message;
};

void PrintTo(const CholFailure &c, std::ostream *os) { *os << c.what; }

class CholeskyFailure : public ::testing::TestWithParam<CholFailure> {};

TEST_P(CholeskyFailure, WritesItsMessageAndRaisesLeavingTheArgument) {
    const CholFailure &c = GetParam();
    matrix_rec *m = create_matrix(c.nrows, c.ncols, MAT_TEMP);  // must survive
    for (size_t t = 0; t < c.m.size(); ++t) m->data[t] = c.m[t];
    qbtest::Raised r = raised_by([&] { Cchol(m); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, string(c.message) + qbtest::library_error_line());
    // Bits are compared because NaN is unequal to itself, so a plain comparison would fail the
    // "NaN diagonal" case even with the argument untouched.
    for (size_t t = 0; t < c.m.size(); ++t) EXPECT_EQ(bits(m->data[t]), bits(c.m[t]));
    destroy_matrix(m);
}

const char kIllegal[] = "Cchol: illegal diag element encountered.Dies.\n";
const char kPivot[] = "Cchol: non-positive pivot.  Dies.\n";

// The message depends on the sign of the reduced diagonal. {1, 2, 2, 1} leaves 1 - 2 * 2 = -3,
// which is illegal, while the middle case leaves 1 - 1 * 1 = 0 with a row still to be divided by
// it. Negative zero does not compare below zero, so it counts as a zero pivot.
INSTANTIATE_TEST_SUITE_P(
    Matrices, CholeskyFailure,
    ::testing::Values(
        CholFailure{"not square", 2, 3, {1, 0, 0, 0, 1, 0}, "Cchol: not a square matrix\n. Dies.\n"},
        CholFailure{"negative 1x1", 1, 1, {-1}, kIllegal},
        CholFailure{"NaN diagonal", 1, 1, {NAN}, kIllegal},
        CholFailure{"indefinite", 2, 2, {1, 2, 2, 1}, kIllegal},
        CholFailure{"zero pivot before the last row", 2, 2, {0, 0, 0, 1}, kPivot},
        CholFailure{"negative zero pivot", 2, 2, {-0.0, 0, 0, 1}, kPivot},
        CholFailure{"zero pivot in the middle", 3, 3, {1, 1, 0, 1, 1, 0, 0, 0, 1}, kPivot}));

TEST(Sweep, OfOneElementIsItsReciprocal) {
    matrix_rec *s = sweep(make(1, 1, {2}));
    EXPECT_EQ(values(s), (vector<double>{0.5}));
    destroy_matrix(s);
}

TEST(Sweep, DividesThePivotRowFirstAndChangesTheSignOfThePivotColumn) {
    matrix_rec *m = make(2, 2, {4, 7, 2, 6}, MAT_KEEP);
    matrix_rec *s = sweep(m);
    // After pivot 0 the rows are exactly (0.25, 1.75) and (-0.5, 2.5); pivot
    // 1 then divides row 1 by 2.5 and takes 1.75 times it from row 0.
    const double d = 2.5, r10 = -0.5 / d;
    const double expected[] = {0.25 - 1.75 * r10, -1.75 / d, r10, 1.0 / d};
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bits(s->data[t]), bits(expected[t])) << t;
    // These values check the result independently of the operation order: the determinant is 4 * 6
    // - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} / 10.
    EXPECT_NEAR(s->data[0], 0.6, 1e-15);
    EXPECT_NEAR(s->data[1], -0.7, 1e-15);
    EXPECT_NEAR(s->data[2], -0.2, 1e-15);
    EXPECT_NEAR(s->data[3], 0.4, 1e-15);
    EXPECT_EQ(values(m), (vector<double>{4, 7, 2, 6}));
    destroy_matrix(s);
    destroy_matrix(m);
}

// The leading minors are 2, 6 and 72, so the successive pivots are 2, 3 and 12 and no division by
// zero occurs.
TEST(Sweep, OfAllPivotsInvertsAMatrixWithNonZeroLeadingMinors) {
    // Not symmetric, and not diagonally dominant.
    matrix_rec *m = make(3, 3, {2, -1, 3, 4, 1, 0, -2, 5, 1}, MAT_KEEP);
    matrix_rec *s = sweep(m);
    // The result is marked as kept because it is used after matmult: it is swept again and then
    // destroyed here.
    s->keep = MAT_KEEP;
    matrix_rec *p = matmult(m, s);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p->data[i * 3 + j], i == j ? 1.0 : 0.0, 1e-14);
    // Sweeping the inverse must bring back the original matrix; the tolerance is wider because the
    // rounding of two sweeps adds up.
    matrix_rec *back = sweep(s);
    for (int t = 0; t < 9; ++t) EXPECT_NEAR(back->data[t], m->data[t], 1e-13);
    destroy_matrix(back);
    destroy_matrix(p);
    destroy_matrix(s);
    destroy_matrix(m);
}

TEST(Sweep, AZeroPivotGivesAResultOfTheSameShape) {
    matrix_rec *s = sweep(make(2, 2, {0, 1, 1, 0}));
    EXPECT_EQ(s->nrows, 2);
    EXPECT_EQ(s->ncols, 2);
    // A zero pivot is divided by rather than reported, unlike in Cchol. Either an infinity or a
    // NaN is accepted, so the test fixes the shape but not the exact non-finite value.
    EXPECT_TRUE(isinf(s->data[0]) || isnan(s->data[0]));
    destroy_matrix(s);
}

TEST(Sweep, OfAnEmptyMatrixIsEmpty) {
    matrix_rec *s = sweep(create_matrix(0, 0, MAT_TEMP));
    EXPECT_EQ(s->nrows, 0);
    EXPECT_EQ(s->ncols, 0);
    destroy_matrix(s);
}

TEST(Sweep, RejectsANonSquareMatrixLeavingIt) {
    // One and three columns against two rows cover both too few and too many.
    for (int cols : {1, 3}) {
        matrix_rec *m = create_matrix(2, cols, MAT_TEMP);  // must survive
        qbtest::Raised r = raised_by([&] { sweep(m); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, string("sweep: not a square matrix.\n") + qbtest::library_error_line());
        EXPECT_EQ(m->ncols, cols);
        destroy_matrix(m);
    }
}

}  // namespace
