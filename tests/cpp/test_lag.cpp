// Lagged cross-products and block-Toeplitz matrices: values, the order of
// accumulation, the row limit, failures and release rules.
#include <math.h>

#include "test_support.h"

using qbtest::bits;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;
using std::string;
using std::vector;

namespace {

// Raised tests compare the whole captured error text, so the expected message must also carry the
// line that library_error_line() supplies after it.
string with_error(const string &lines) { return lines + qbtest::library_error_line(); }

// A T x k matrix of inexact values, different in every position.
matrix_rec *series(int T, int k) {
    matrix_rec *m = create_matrix(T, k, MAT_KEEP);
    // The sines are inexact in double, so a sum formed in another order is likely to differ in its
    // last bits, and the growing factor keeps positions apart.
    for (int t = 0; t < T * k; ++t) m->data[t] = sin(0.7 * t + 0.3) * (1.0 + 0.1 * t);
    return m;
}

TEST(Covlag, OfAColumnHoldsTheScaledLaggedSums) {
    matrix_rec *m = make(3, 1, {1, 2, 3});  // MAT_TEMP, and still not released
    // With T = 3, lag 0 sums 1*1 + 2*2 + 3*3 = 14 and lag 1 sums 2*1 + 3*2 = 8, each then scaled
    // by 1/3.
    matrix_rec *r = covlag(m, 2);
    EXPECT_EQ(r->nrows, 1);
    EXPECT_EQ(r->ncols, 2);
    EXPECT_EQ(r->keep, MAT_TEMP);
    // The sums are multiplied by 1/T, not divided by T.
    EXPECT_EQ(bits(r->data[0]), bits(14.0 * (1.0 / 3)));
    EXPECT_EQ(bits(r->data[1]), bits(8.0 * (1.0 / 3)));
    EXPECT_NEAR(r->data[0], 14.0 / 3, 1e-15);
    // Even a MAT_TEMP argument comes back alive and unchanged, so the caller still has to destroy
    // it.
    EXPECT_EQ(values(m), (vector<double>{1, 2, 3}));
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, PutsTheLaterObservationOnTheRowsOfEachBlock) {
    matrix_rec *m = make(2, 2, {1, 2, 3, 4}, MAT_KEEP);
    matrix_rec *r = covlag(m, 2);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->ncols, 4);
    // Each result row holds the lag 0 block, then the lag 1 block. At lag 1 the element for
    // columns (0, 1) is m(1,0) * m(0,1) / 2 = 3 * 2 / 2 = 3, while (1, 0) is 4 * 1 / 2 = 2. Taking
    // the later observation on the columns instead would swap these two.
    EXPECT_EQ(values(r), (vector<double>{5, 7, 1.5, 3, 7, 10, 2, 4}));
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, LagsFromTheRowCountOnAreZeroAndNoLagsGiveNoColumns) {
    matrix_rec *m = make(2, 1, {1, 2}, MAT_KEEP);
    matrix_rec *r = covlag(m, 4);
    // Lag 0 gives (1 + 4) / 2 and lag 1 gives 2 * 1 / 2. Lags 2 and 3 have no pair of rows left,
    // so their empty sums stay 0.
    EXPECT_EQ(values(r), (vector<double>{2.5, 1, 0, 0}));
    destroy_matrix(r);
    r = covlag(m, 0);
    EXPECT_EQ(r->nrows, 1);
    EXPECT_EQ(r->ncols, 0);
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, OfNoRowsIsNaNEverywhere) {
    // 1/0 is +infinity and every sum is empty: 0 * infinity.
    matrix_rec *m = create_matrix(0, 2, MAT_KEEP);
    matrix_rec *r = covlag(m, 2);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->ncols, 4);
    // This loop would pass on an empty result, so the shape checks above are what make it
    // meaningful.
    for (double x : values(r)) EXPECT_TRUE(isnan(x));
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, OfNoColumnsIsEmpty) {
    matrix_rec *m = create_matrix(3, 0, MAT_KEEP);
    matrix_rec *r = covlag(m, 3);
    EXPECT_EQ(r->nrows, 0);
    EXPECT_EQ(r->ncols, 0);
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, AccumulatesInIncreasingTimeAtTheRowLimit) {
    // Thirty rows is the most accepted; each element is checked against the
    // sum formed in increasing t, then multiplied by 1/T.
    const int T = MAX_COVLAG, k = 2, nlags = 3;
    matrix_rec *m = series(T, k);
    matrix_rec *r = covlag(m, nlags);
    // The loops below index r->data from these dimensions, so a wrong shape must end the test
    // here.
    ASSERT_EQ(r->nrows, k);
    ASSERT_EQ(r->ncols, nlags * k);
    const double scale = 1.0 / T;
    for (int h = 0; h < nlags; ++h)
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b) {
                double s = 0.0;
                for (int t = 0; t + h < T; ++t) s = s + m->data[(t + h) * k + a] * m->data[t * k + b];
                // Row a is nlags * k wide and the block of lag h starts at column h * k. With k =
                // 2 and nlags = 3, lag 1 at (1, 0) is element 1 * 6 + 2 + 0 = 8.
                EXPECT_EQ(bits(r->data[a * nlags * k + h * k + b]), bits(s * scale))
                    << "lag " << h << " (" << a << ", " << b << ")";
            }
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Covlag, RefusesMoreRowsThanTheLimit) {
    matrix_rec *m = series(MAX_COVLAG + 1, 1);
    m->keep = MAT_TEMP;  // never released by covlag
    qbtest::Raised r = raised_by([&] { covlag(m, 1); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error("covlag: arg has > MAX_COVLAG rows. Dies.\n"));
    EXPECT_EQ(m->nrows, MAX_COVLAG + 1);
    destroy_matrix(m);
}

TEST(Covlag, RefusesANegativeNumberOfLags) {
    matrix_rec *m = make(2, 2, {1, 2, 3, 4});
    qbtest::Raised r = raised_by([&] { covlag(m, -1); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error("covlag: negative number of lags -1. Dies.\n"));
    EXPECT_EQ(values(m), (vector<double>{1, 2, 3, 4}));
    destroy_matrix(m);
}

TEST(Covlag, RefusesAResultWiderThanAMatrixCanBe) {
    matrix_rec *m = create_matrix(1, 2, MAT_KEEP);
    // 2^30 lags of 2 columns need 2^31 columns, one more than a 32-bit int can hold. The single
    // row keeps the row limit from being the cause.
    qbtest::Raised r = raised_by([&] { covlag(m, 1 << 30); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error("covlag: 1073741824 lags of 2 columns are too wide. Dies.\n"));
    destroy_matrix(m);
}

// Both m and result are listed row by row; n is the order of the square result.
struct ToeplitzCase {
    const char *what;
    int nrows, ncols;
    vector<double> m;
    int n;
    vector<double> result;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const ToeplitzCase &c, std::ostream *os) { *os << c.what; }

class Toeplitz : public ::testing::TestWithParam<ToeplitzCase> {};

TEST_P(Toeplitz, BuildsTheBlockMatrixAndReleasesItsArgument) {
    const ToeplitzCase &c = GetParam();
    matrix_rec *m = create_matrix(c.nrows, c.ncols, MAT_TEMP);
    for (size_t t = 0; t < c.m.size(); ++t) m->data[t] = c.m[t];
    // The MAT_TEMP argument is released by this call, so m must not be read or destroyed
    // afterwards.
    matrix_rec *r = toeplitz(m);
    EXPECT_EQ(r->nrows, c.n);
    EXPECT_EQ(r->ncols, c.n);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(values(r), c.result);
    destroy_matrix(r);
}

// In the 2 x 4 case the blocks are B0 = (1 2; 3 4) and B1 = (5 6; 7 8). A wide argument puts B1 as
// it stands above the diagonal and its transpose (5 7; 6 8) below; a tall one does the reverse. A
// single square block is returned as it is, symmetric or not.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Toeplitz,
    ::testing::Values(
        ToeplitzCase{"row", 1, 3, {1, 2, 3}, 3, {1, 2, 3, 2, 1, 2, 3, 2, 1}},
        ToeplitzCase{"column", 3, 1, {1, 2, 3}, 3, {1, 2, 3, 2, 1, 2, 3, 2, 1}},
        ToeplitzCase{"wide blocks", 2, 4, {1, 2, 5, 6, 3, 4, 7, 8}, 4,
                     {1, 2, 5, 6, 3, 4, 7, 8, 5, 7, 1, 2, 6, 8, 3, 4}},
        ToeplitzCase{"tall blocks", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 4,
                     {1, 2, 5, 7, 3, 4, 6, 8, 5, 6, 1, 2, 7, 8, 3, 4}},
        ToeplitzCase{"square", 2, 2, {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
        ToeplitzCase{"one element", 1, 1, {7}, 1, {7}}));

// Block (p, q) of the result, as the table of block positions gives it.
double expected_toeplitz(const matrix_rec *m, bool tall, int b, int p, int q, int i, int j) {
    const int lag = p > q ? p - q : q - p;
    const bool transposed = tall ? p < q : p > q;
    // For the tall 4 x 2 case, block (0, 1) at (0, 1) is transposed to row 1, column 0 of B1,
    // which is data[(2 + 1) * 2 + 0] = 7.
    const int row = transposed ? j : i, col = transposed ? i : j;
    // B_lag(row, col): rows lag*b.. of a tall argument, columns of a wide one.
    return tall ? m->data[(lag * b + row) * m->ncols + col] : m->data[row * m->ncols + lag * b + col];
}

TEST(Toeplitz, PlacesEveryBlockByItsDistanceFromTheDiagonal) {
    for (bool tall : {true, false}) {
        // Three blocks a side give lags 0, 1 and 2, so a lag beyond the nearest neighbour is
        // covered on both sides of the diagonal.
        const int b = 2, nblocks = 3;
        matrix_rec *m = tall ? series(nblocks * b, b) : series(b, nblocks * b);
        matrix_rec *r = toeplitz(m);  // m is MAT_KEEP: left as it was
        ASSERT_EQ(r->nrows, nblocks * b);
        for (int p = 0; p < nblocks; ++p)
            for (int q = 0; q < nblocks; ++q)
                for (int i = 0; i < b; ++i)
                    for (int j = 0; j < b; ++j)
                        EXPECT_EQ(r->data[(p * b + i) * r->ncols + q * b + j],
                                  expected_toeplitz(m, tall, b, p, q, i, j))
                            << (tall ? "tall" : "wide") << " block (" << p << ", " << q << ") at ("
                            << i << ", " << j << ")";
        destroy_matrix(r);
        destroy_matrix(m);
    }
}

TEST(Toeplitz, OfLaggedCrossProductsIsSymmetric) {
    matrix_rec *m = series(12, 2);
    // covlag returns a MAT_TEMP matrix, which toeplitz releases, so the nested call leaves only r
    // and m to destroy.
    matrix_rec *r = toeplitz(covlag(m, 3));
    ASSERT_EQ(r->nrows, 6);
    // Equality to the bit is expected: mirrored off-diagonal blocks are copies of the same
    // elements, and in the lag 0 block (a, b) and (b, a) add the same products in the same order.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(bits(r->data[i * 6 + j]), bits(r->data[j * 6 + i]));
    destroy_matrix(r);
    destroy_matrix(m);
}

struct BadToeplitz {
    int nrows, ncols;
    const char *message;
};

void PrintTo(const BadToeplitz &c, std::ostream *os) { *os << c.nrows << " x " << c.ncols; }

class ToeplitzRefuses : public ::testing::TestWithParam<BadToeplitz> {};

TEST_P(ToeplitzRefuses, RaisesReleasingNothing) {
    const BadToeplitz c = GetParam();
    matrix_rec *m = create_matrix(c.nrows, c.ncols, MAT_TEMP);  // must survive
    qbtest::Raised r = raised_by([&] { toeplitz(m); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error(c.message));
    // Reading the shape and then destroying m relies on the refusal having left this MAT_TEMP
    // argument unreleased.
    EXPECT_EQ(m->nrows, c.nrows);
    destroy_matrix(m);
}

// One dimension must be a multiple of the other: 4 x 6 fails although both are even. Zero is a
// multiple of any size, so empty shapes are refused with a message of their own.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ToeplitzRefuses,
    ::testing::Values(BadToeplitz{2, 3, "M+-:toeplitz: argument invalid. Dies.\n"},
                      BadToeplitz{3, 2, "M+-:toeplitz: argument invalid. Dies.\n"},
                      BadToeplitz{4, 6, "M+-:toeplitz: argument invalid. Dies.\n"},
                      BadToeplitz{0, 3, "toeplitz: argument of 0 x 3 has no blocks. Dies.\n"},
                      BadToeplitz{3, 0, "toeplitz: argument of 3 x 0 has no blocks. Dies.\n"},
                      BadToeplitz{0, 0, "toeplitz: argument of 0 x 0 has no blocks. Dies.\n"}));

}  // namespace
