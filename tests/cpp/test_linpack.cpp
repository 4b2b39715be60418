// The LINPACK kernels and level-1 BLAS: increments (positive, zero,
// negative), empty vectors, accumulation order, the sign transfer, the
// factorisation and its pivots, the determinant and its scaling, the inverse
// with a leading dimension larger than the order, and the condition
// estimate against exact condition numbers.
#include <math.h>

#include <vector>

#include "matrix/linpack/linpack.h"
#include "test_support.h"

using qbtest::bits;

namespace {

const double kNaN = NAN;
const double kTiny = 0x1p-53;  // half an ulp of 1.0: 1 + kTiny rounds back to 1

// A square matrix of order n stored column-major with leading dimension
// lda >= n; the rows beyond n are padding that the kernels must not touch.
struct ColMajor {
    int n, lda;
    std::vector<double> a;
    ColMajor(int n_, int lda_, double padding = -777.0) : n(n_), lda(lda_), a((size_t)n_ * lda_, padding) {}
    double &operator()(int i, int j) { return a[(size_t)(i - 1) + (size_t)(j - 1) * lda]; }  // 1-based
    double operator()(int i, int j) const { return a[(size_t)(i - 1) + (size_t)(j - 1) * lda]; }
};

// From rows written as they read, the way matrices are written on paper.
ColMajor from_rows(int n, std::initializer_list<double> rows, int lda = 0) {
    ColMajor m(n, lda > 0 ? lda : n);
    int t = 0;
    for (double v : rows) {
        m(t / n + 1, t % n + 1) = v;
        ++t;
    }
    return m;
}

bool padding_intact(const ColMajor &m, double padding = -777.0) {
    for (int j = 1; j <= m.n; ++j)
        for (int i = m.n + 1; i <= m.lda; ++i)
            if (bits(m.a[(size_t)(i - 1) + (size_t)(j - 1) * m.lda]) != bits(padding)) return false;
    return true;
}

// Determinant by cofactor expansion along the first row, in long double.
long double cofactor_determinant(const std::vector<std::vector<long double>> &m) {
    const size_t n = m.size();
    if (n == 1) return m[0][0];
    long double det = 0.0L, sign = 1.0L;
    for (size_t c = 0; c < n; ++c, sign = -sign) {
        std::vector<std::vector<long double>> minor;
        for (size_t r = 1; r < n; ++r) {
            std::vector<long double> row;
            for (size_t k = 0; k < n; ++k)
                if (k != c) row.push_back(m[r][k]);
            minor.push_back(row);
        }
        det += sign * m[0][c] * cofactor_determinant(minor);
    }
    return det;
}

std::vector<std::vector<long double>> dense(const ColMajor &m) {
    std::vector<std::vector<long double>> d(m.n, std::vector<long double>(m.n));
    for (int i = 1; i <= m.n; ++i)
        for (int j = 1; j <= m.n; ++j) d[i - 1][j - 1] = m(i, j);
    return d;
}

// Inverse by the adjugate: cofactors over the determinant.
std::vector<std::vector<long double>> adjugate_inverse(const ColMajor &m) {
    const auto d = dense(m);
    const long double det = cofactor_determinant(d);
    const int n = m.n;
    std::vector<std::vector<long double>> inv(n, std::vector<long double>(n));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            std::vector<std::vector<long double>> minor;
            for (int r = 0; r < n; ++r) {
                if (r == i) continue;
                std::vector<long double> row;
                for (int c = 0; c < n; ++c)
                    if (c != j) row.push_back(d[r][c]);
                minor.push_back(row);
            }
            const long double cof = ((i + j) % 2 ? -1.0L : 1.0L) * cofactor_determinant(minor);
            inv[j][i] = cof / det;  // the adjugate is the transpose of the cofactors
        }
    }
    return inv;
}

long double one_norm(const std::vector<std::vector<long double>> &m) {
    long double best = 0.0L;
    for (size_t j = 0; j < m.size(); ++j) {
        long double s = 0.0L;
        for (size_t i = 0; i < m.size(); ++i) s += fabsl(m[i][j]);
        if (s > best) best = s;
    }
    return best;
}

}  // namespace

// ---------------------------------------------------------------- d_sign

TEST(DSign, TakesTheSignFromTheComparisonOfBWithZero) {
    struct Case {
        double a, b, expected;
    } cases[] = {
        {3, -0.0, 3},  {-3, 2, 3},   {3, -2, -3},       {-3, 0.0, 3},
        {3, kNaN, -3}, {-3, kNaN, -3}, {2, INFINITY, 2}, {2, -INFINITY, -2},
        {-0.0, 1, 0.0}, {0.0, -1, -0.0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bits(d_sign(&c.a, &c.b)), bits(c.expected)) << "d_sign(" << c.a << ", " << c.b << ")";
}

// ---------------------------------------------------------------- IDAMAX

TEST(Idamax, FirstIndexOfTheLargestMagnitude) {
    struct Case {
        std::vector<double> x;
        int n, inc, expected;
    } cases[] = {
        {{1, -3, 3}, 3, 1, 2},           // a tie keeps the first
        {{1, 2, 3}, 3, 1, 3},
        {{-5}, 1, 1, 1},
        {{1, 9, -5, 9, 2}, 3, 2, 2},     // visits 1, -5, 2
        {{1, -3, 3}, 0, 1, 0},
        {{1, -3, 3}, -2, 1, 0},
        {{1, -3, 3}, 3, 0, 0},           // non-positive increments return at once
        {{1, -3, 3}, 2, -1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(idamaxXXY_(&c.n, c.x.data(), &c.inc), c.expected) << "n=" << c.n << " inc=" << c.inc;
}

// ---------------------------------------------------------------- DASUM

TEST(Dasum, SumsMagnitudesInWalkingOrder) {
    struct Case {
        std::vector<double> x;
        int n, inc;
        double expected;
    } cases[] = {
        {{-1, 2, -3}, 3, 1, 6},
        {{-1, 100, 2, 100, -3}, 3, 2, 6},
        {{-1, 2, -3}, 0, 1, 0},
        {{-1, 2, -3}, -1, 1, 0},
        {{-1, 2, -3}, 3, 0, 0},
        {{-1, 2, -3}, 3, -1, 0},
        // From the front, each tiny term rounds away against the 1; summed
        // from the back they would first add up to 2^-52 and survive.
        {{1, -kTiny, kTiny}, 3, 1, 1.0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bits(dasumXXY_(&c.n, c.x.data(), &c.inc)), bits(c.expected)) << "n=" << c.n << " inc=" << c.inc;
}

// ---------------------------------------------------------------- DDOT

TEST(Ddot, PairsElementsAsTheIncrementsWalkThem) {
    const std::vector<double> x = {1, 2, 3}, y = {10, 20, 30};
    struct Case {
        int n, incx, incy;
        double expected;
    } cases[] = {
        {3, 1, 1, 140},
        {3, -1, 1, 100},   // x walked from its far end: 3*10 + 2*20 + 1*30
        {3, 1, -1, 100},
        {3, -1, -1, 140},  // both reversed pair as before
        {3, 0, 1, 60},     // x(1) against every y
        {3, 1, 0, 60},
        {2, 2, 1, 70},     // x(1), x(3) against y(1), y(2)
        {2, 1, -2, 50},    // y(3), y(1) against x(1), x(2): 1*30 + 2*10
        {0, 1, 1, 0},
        {-3, 1, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ddotXXY_(&c.n, x.data(), &c.incx, y.data(), &c.incy), c.expected)
            << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy;
}

TEST(Ddot, AccumulatesFromZeroInWalkingOrder) {
    const std::vector<double> x = {1, kTiny, kTiny}, ones = {1, 1, 1};
    const int n = 3, up = 1, down = -1;
    EXPECT_EQ(bits(ddotXXY_(&n, x.data(), &up, ones.data(), &up)), bits(1.0));
    EXPECT_EQ(bits(ddotXXY_(&n, x.data(), &down, ones.data(), &up)), bits(1.0 + 2 * kTiny));
    // The sum starts at +0.0, so products of -0.0 give +0.0.
    const std::vector<double> negzero = {-0.0, -0.0};
    const int two = 2;
    EXPECT_EQ(bits(ddotXXY_(&two, negzero.data(), &up, ones.data(), &up)), bits(0.0));
}

// ---------------------------------------------------------------- DAXPY

TEST(Daxpy, AddsAMultipleAlongTheIncrements) {
    const std::vector<double> x = {1, 2, 3};
    struct Case {
        int n, incx, incy;
        double a;
        std::vector<double> expected;  // y starts as (100, 200, 300)
    } cases[] = {
        {3, 1, 1, 2, {102, 204, 306}},
        {3, 1, -1, 2, {106, 204, 302}},  // y walked from its far end
        {3, -1, 1, 2, {106, 204, 302}},
        {3, 1, 0, 2, {112, 200, 300}},   // every term lands on y(1)
        {3, 0, 1, 2, {102, 202, 302}},   // x(1) added to every y
        {2, 2, 2, 1, {101, 200, 303}},
        {0, 1, 1, 2, {100, 200, 300}},
        {-1, 1, 1, 2, {100, 200, 300}},
        {3, 1, 1, 0, {100, 200, 300}},
    };
    for (const Case &c : cases) {
        std::vector<double> y = {100, 200, 300};
        EXPECT_EQ(daxpyXXY_(&c.n, &c.a, x.data(), &c.incx, y.data(), &c.incy), 0);
        EXPECT_EQ(y, c.expected) << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy << " a=" << c.a;
    }
}

TEST(Daxpy, ZeroMultipleLeavesYAloneEvenAgainstInfinities) {
    // 0 * inf would be NaN: DA = 0 must return before any arithmetic.
    const std::vector<double> x = {INFINITY, kNaN};
    std::vector<double> y = {1, -0.0};
    const int n = 2, inc = 1;
    const double zero = 0.0, negzero = -0.0;
    daxpyXXY_(&n, &zero, x.data(), &inc, y.data(), &inc);
    daxpyXXY_(&n, &negzero, x.data(), &inc, y.data(), &inc);
    EXPECT_EQ(bits(y[0]), bits(1.0));
    EXPECT_EQ(bits(y[1]), bits(-0.0));
}

// ---------------------------------------------------------------- DSCAL

TEST(Dscal, ScalesTheVisitedElementsOnly) {
    struct Case {
        int n, inc;
        std::vector<double> expected;  // x starts as (1, 2, 3, 4)
    } cases[] = {
        {4, 1, {-2, -4, -6, -8}},
        {2, 2, {-2, 2, -6, 4}},
        {2, 3, {-2, 2, 3, -8}},
        {0, 1, {1, 2, 3, 4}},
        {-4, 1, {1, 2, 3, 4}},
        {4, 0, {1, 2, 3, 4}},   // non-positive increments return at once
        {4, -1, {1, 2, 3, 4}},
    };
    const double a = -2;
    for (const Case &c : cases) {
        std::vector<double> x = {1, 2, 3, 4};
        EXPECT_EQ(dscalXXY_(&c.n, &a, x.data(), &c.inc), 0);
        EXPECT_EQ(x, c.expected) << "n=" << c.n << " inc=" << c.inc;
    }
}

// ---------------------------------------------------------------- DSWAP

TEST(Dswap, ExchangesAlongTheIncrements) {
    struct Case {
        int n, incx, incy;
        std::vector<double> x, y;  // from x = (1, 2, 3), y = (10, 20, 30)
    } cases[] = {
        {3, 1, 1, {10, 20, 30}, {1, 2, 3}},
        {3, 1, -1, {30, 20, 10}, {3, 2, 1}},
        {2, 2, 1, {10, 2, 20}, {1, 3, 30}},
        {2, -2, 1, {20, 2, 10}, {3, 1, 30}},
        // With incx = 0 the one element x(1) passes along y.
        {3, 0, 1, {30, 2, 3}, {1, 10, 20}},
        {0, 1, 1, {1, 2, 3}, {10, 20, 30}},
        {-2, 1, 1, {1, 2, 3}, {10, 20, 30}},
    };
    for (const Case &c : cases) {
        std::vector<double> x = {1, 2, 3}, y = {10, 20, 30};
        EXPECT_EQ(dswapXXY_(&c.n, x.data(), &c.incx, y.data(), &c.incy), 0);
        EXPECT_EQ(x, c.x) << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy;
        EXPECT_EQ(y, c.y) << "n=" << c.n << " incx=" << c.incx << " incy=" << c.incy;
    }
}

// ---------------------------------------------------------------- DGEFA

namespace {

// Undo the elimination of DGEFA: from U, for k = n-1 down to 1, subtract
// the stored (negated) multipliers' multiples of row k and then exchange
// rows k and IPVT(k).  The result should be the original matrix.
std::vector<std::vector<long double>> rebuild_from_factors(const ColMajor &f, const std::vector<int> &ipvt) {
    const int n = f.n;
    std::vector<std::vector<long double>> x(n, std::vector<long double>(n, 0.0L));
    for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) x[i - 1][j - 1] = f(i, j);
    for (int k = n - 1; k >= 1; --k) {
        for (int i = k + 1; i <= n; ++i)
            for (int j = 1; j <= n; ++j) x[i - 1][j - 1] -= (long double)f(i, k) * x[k - 1][j - 1];
        std::swap(x[k - 1], x[ipvt[k - 1] - 1]);
    }
    return x;
}

}  // namespace

TEST(Dgefa, FactorsRebuildTheMatrixAndPaddingIsUntouched) {
    const ColMajor original = from_rows(4, {1, 2, -1, 3,  -3, 0.5, 4, 1,  3, -2, 2, 0,  2, 7, 1, -5}, 6);
    ColMajor a = original;
    std::vector<int> ipvt(4, -1);
    int info = -1;
    EXPECT_EQ(dgefaXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), &info), 0);
    EXPECT_EQ(info, 0);
    // Column 1 holds 1, -3, 3, 2: the first of the two largest, row 2, wins.
    EXPECT_EQ(ipvt[0], 2);
    EXPECT_EQ(ipvt[3], 4);
    for (int k = 1; k <= 4; ++k) {
        EXPECT_GE(ipvt[k - 1], k);
        EXPECT_LE(ipvt[k - 1], 4);
        for (int i = k + 1; i <= 4; ++i) EXPECT_LE(fabs(a(i, k)), 1.0) << "multiplier " << i << "," << k;
    }
    EXPECT_TRUE(padding_intact(a));
    const auto rebuilt = rebuild_from_factors(a, ipvt);
    for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) EXPECT_NEAR((double)rebuilt[i - 1][j - 1], original(i, j), 1e-14) << i << "," << j;
}

TEST(Dgefa, TwoByTwoFactorsExactly) {
    // Rows (4, 2), (7, 6): column 1 is (4, 7), so row 2 is the pivot; the
    // multiplier is (-1/7)*4 and U(2,2) = 2 + 6*multiplier, each operation
    // rounded as DGEFA rounds it.
    ColMajor a = from_rows(2, {4, 2, 7, 6});
    std::vector<int> ipvt(2);
    int info;
    dgefaXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), &info);
    const double m = -1.0 / 7.0 * 4.0;
    EXPECT_EQ(ipvt, (std::vector<int>{2, 2}));
    EXPECT_EQ(info, 0);
    EXPECT_EQ(bits(a(1, 1)), bits(7.0));
    EXPECT_EQ(bits(a(2, 1)), bits(m));
    EXPECT_EQ(bits(a(1, 2)), bits(6.0));
    EXPECT_EQ(bits(a(2, 2)), bits(2.0 + m * 6.0));
}

TEST(Dgefa, InfoIndexesTheZeroPivot) {
    struct Case {
        int n;
        std::initializer_list<double> rows;
        int info;
    } cases[] = {
        {2, {1, 2, 2, 4}, 2},              // U(2,2) becomes exactly 0
        {2, {0, 1, 0, 2}, 1},              // first column zero: step 1 is skipped
        {3, {0, 1, 1, 0, 2, 1, 0, 3, 4}, 1},
        {3, {1, 2, 3, 2, 4, 6, 1, 1, 1}, 3},
        {1, {0}, 1},
        {1, {5}, 0},
    };
    for (const Case &c : cases) {
        ColMajor a = from_rows(c.n, c.rows);
        std::vector<int> ipvt(c.n);
        int info = -1;
        dgefaXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), &info);
        EXPECT_EQ(info, c.info) << "order " << c.n << ", first entry " << *c.rows.begin();
        EXPECT_EQ(ipvt[c.n - 1], c.n);
    }
}

TEST(Dgefa, EmptyMatrixTouchesNothing) {
    double a[1] = {42.0};
    int ipvt[1] = {-9}, info = -1, n = 0, lda = 1;
    EXPECT_EQ(dgefaXXY_(a, &lda, &n, ipvt, &info), 0);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(ipvt[0], -9);
    EXPECT_EQ(a[0], 42.0);
}

// ---------------------------------------------------------------- DGEDI

namespace {

void factor(ColMajor &a, std::vector<int> &ipvt) {
    ipvt.assign(a.n, 0);
    int info;
    dgefaXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), &info);
}

void determinant_of(const ColMajor &m, double det[2]) {
    ColMajor a = m;
    std::vector<int> ipvt;
    factor(a, ipvt);
    std::vector<double> work(a.n);
    const int job = 10;
    EXPECT_EQ(dgediXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), det, work.data(), &job), 0);
}

}  // namespace

TEST(Dgedi, DeterminantScalesExactlyIntoOneToTen) {
    // Products that stay exact in double, so mantissa and exponent are known
    // to the bit, including the boundaries 1 and 10.
    struct Case {
        int n;
        std::initializer_list<double> rows;
        double mantissa, exponent;
    } cases[] = {
        {2, {2, 0, 0, 5}, 1.0, 1},          // 10 becomes 1 x 10^1
        {2, {0.5, 0, 0, 0.5}, 2.5, -1},
        {2, {1, 0, 0, 1}, 1.0, 0},
        {1, {-10}, -1.0, 1},
        {2, {0, 1, 1, 0}, -1.0, 0},         // one exchange
        {3, {0, 1, 0, 0, 0, 1, 1, 0, 0}, 1.0, 0},  // a cycle of three: two exchanges
        {2, {4, 3, 8, 6}, 0.0, 0},          // singular: U(2,2) = 0 ends the product
        {2, {0, 0, 0, INFINITY}, 0.0, 0},   // ... before a later pivot can make 0 * inf
        {3, {1000, 0, 0, 0, 2000, 0, 0, 0, -4000}, -8.0, 9},
        {3, {0.001, 0, 0, 0, 0.004, 0, 0, 0, 0.002}, 8.0, -9},
    };
    for (const Case &c : cases) {
        double det[2] = {kNaN, kNaN};
        determinant_of(from_rows(c.n, c.rows), det);
        if (c.mantissa == 0.0) {
            EXPECT_EQ(det[0], 0.0);
        } else {
            EXPECT_DOUBLE_EQ(det[0], c.mantissa) << "order " << c.n << ", first " << *c.rows.begin();
        }
        EXPECT_EQ(det[1], c.exponent) << "order " << c.n << ", first " << *c.rows.begin();
    }
}

TEST(Dgedi, DeterminantAgreesWithCofactorExpansion) {
    const ColMajor cases[] = {
        from_rows(3, {2, 1, 1, 4, -6, 0, -2, 7, 2}),                                   // -16
        from_rows(4, {2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 0, 0, 1, 5}),
        from_rows(4, {2e3, 1e3, 0, 0, 1e3, 3e3, 1e3, 0, 0, 1e3, 4e3, 1e3, 0, 0, 1e3, 5e3}),
        from_rows(4, {2e-3, 1e-3, 0, 0, 1e-3, 3e-3, 1e-3, 0, 0, 1e-3, 4e-3, 1e-3, 0, 0, 1e-3, 5e-3}),
        from_rows(4, {1, 2, -1, 3, -3, 0.5, 4, 1, 3, -2, 2, 0, 2, 7, 1, -5}, 7),
        from_rows(5, {0.3, -1.2, 4, 0, 2, 1e2, 3, -7, 0.5, 1, -4, 8, 2, 9, -3, 0.25, 6, -1, 2, 5,
                      7, 0, 3, -2, 1}),
    };
    for (const ColMajor &m : cases) {
        const long double exact = cofactor_determinant(dense(m));
        double det[2];
        determinant_of(m, det);
        EXPECT_GE(fabs(det[0]), 1.0);
        EXPECT_LT(fabs(det[0]), 10.0);
        EXPECT_EQ(det[1], floor(det[1]));
        EXPECT_EQ(det[1], floorl(log10l(fabsl(exact)))) << (double)exact;
        const long double value = (long double)det[0] * powl(10.0L, det[1]);
        EXPECT_NEAR((double)(value / exact), 1.0, 1e-13) << (double)exact;
    }
}

TEST(Dgedi, NonFiniteDeterminantEndsTheScaling) {
    // 2 * 1.5e308 overflows although both factors are finite; a NaN pivot
    // has no power of ten either.  The routine must return all the same.
    double det[2];
    determinant_of(from_rows(2, {2, 0, 0, 1.5e308}), det);
    EXPECT_EQ(det[0], INFINITY);
    EXPECT_EQ(det[1], 0.0);
    determinant_of(from_rows(2, {-3, 0, 0, kNaN}), det);
    EXPECT_TRUE(isnan(det[0]));
    determinant_of(from_rows(2, {INFINITY, 0, 0, 1}), det);
    EXPECT_EQ(det[0], INFINITY);
}

TEST(Dgedi, InverseWithLeadingDimensionBeyondTheOrder) {
    const ColMajor original = from_rows(4, {1, 2, -1, 3, -3, 0.5, 4, 1, 3, -2, 2, 0, 2, 7, 1, -5}, 6);
    ColMajor a = original;
    std::vector<int> ipvt;
    factor(a, ipvt);
    std::vector<double> work(4, kNaN);
    double det[2] = {-5.0, -6.0};
    const int job = 1;
    dgediXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), det, work.data(), &job);
    EXPECT_TRUE(padding_intact(a));
    EXPECT_EQ(det[0], -5.0);  // the determinant was not asked for
    EXPECT_EQ(det[1], -6.0);
    const auto exact = adjugate_inverse(original);
    for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) EXPECT_NEAR(a(i, j), (double)exact[i - 1][j - 1], 1e-14) << i << "," << j;
}

TEST(Dgedi, JobDigitsSelectTheWorkIndependently) {
    const ColMajor m = from_rows(3, {2, 1, 1, 4, -6, 0, -2, 7, 2});
    ColMajor factors = m;
    std::vector<int> ipvt;
    factor(factors, ipvt);
    std::vector<double> work(3);

    auto run = [&](int job, ColMajor &a, double det[2]) {
        a = factors;
        det[0] = det[1] = -99.0;
        dgediXXY_(a.a.data(), &a.lda, &a.n, ipvt.data(), det, work.data(), &job);
    };
    ColMajor both = m, det_only = m, inv_only = m, neither = m;
    double d_both[2], d_det[2], d_inv[2], d_none[2];
    run(11, both, d_both);
    run(10, det_only, d_det);
    run(1, inv_only, d_inv);
    run(0, neither, d_none);

    EXPECT_EQ(det_only.a, factors.a);  // the determinant alone leaves the factors
    EXPECT_EQ(neither.a, factors.a);
    EXPECT_EQ(d_none[0], -99.0);
    EXPECT_EQ(d_inv[0], -99.0);
    EXPECT_EQ(bits(d_both[0]), bits(d_det[0]));
    EXPECT_EQ(bits(d_both[1]), bits(d_det[1]));
    EXPECT_DOUBLE_EQ(d_det[0], -1.6);
    EXPECT_EQ(d_det[1], 1.0);
    for (size_t t = 0; t < both.a.size(); ++t) EXPECT_EQ(bits(both.a[t]), bits(inv_only.a[t])) << t;
    EXPECT_NE(inv_only.a, factors.a);
}

// ---------------------------------------------------------------- DGECO

namespace {

struct Estimate {
    double rcond;
    ColMajor factors;
    std::vector<int> ipvt;
    std::vector<double> z;
};

Estimate estimate(const ColMajor &m) {
    Estimate e{0.0, m, std::vector<int>(m.n), std::vector<double>(m.n, kNaN)};
    EXPECT_EQ(dgecoXXY_(e.factors.a.data(), &e.factors.lda, &e.factors.n, e.ipvt.data(), &e.rcond, e.z.data()), 0);
    return e;
}

ColMajor hilbert(int n) {
    ColMajor h(n, n);
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) h(i, j) = 1.0 / (i + j - 1);
    return h;
}

long double binomial(int n, int k) {
    long double r = 1.0L;
    for (int t = 1; t <= k; ++t) r = r * (n - k + t) / t;
    return r;
}

// The classical closed form of the inverse of the Hilbert matrix, whose
// entries are integers.  The Hilbert matrix held in doubles is rounded, so
// its true inverse differs from this one by about cond * eps relative (1e-9
// at order 6): negligible against the tolerances below.
std::vector<std::vector<long double>> hilbert_inverse(int n) {
    std::vector<std::vector<long double>> inv(n, std::vector<long double>(n));
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
            const long double c = binomial(i + j - 2, i - 1);
            inv[i - 1][j - 1] = ((i + j) % 2 ? -1.0L : 1.0L) * (i + j - 1) * binomial(n + i - 1, n - j) *
                                binomial(n + j - 1, n - i) * c * c;
        }
    return inv;
}

// I with -2 on the superdiagonal: its inverse has 2^(j-i) on and above the
// diagonal, so cond_1 = 3 * (2^n - 1).
ColMajor doubling_bidiagonal(int n) {
    ColMajor b(n, n, 0.0);
    for (int i = 1; i <= n; ++i) {
        b(i, i) = 1.0;
        if (i < n) b(i, i + 1) = -2.0;
    }
    return b;
}

struct ConditionCase {
    const char *name;
    ColMajor matrix;
    long double exact_rcond;
};

std::vector<ConditionCase> condition_cases() {
    std::vector<ConditionCase> cases;
    auto by_adjugate = [&](const char *name, const ColMajor &m) {
        cases.push_back({name, m, 1.0L / (one_norm(dense(m)) * one_norm(adjugate_inverse(m)))});
    };
    ColMajor i4(4, 4, 0.0);
    for (int i = 1; i <= 4; ++i) i4(i, i) = 1.0;
    by_adjugate("identity4", i4);
    by_adjugate("twobytwo", from_rows(2, {4, 7, 2, 6}));
    by_adjugate("pivoting3", from_rows(3, {2, 1, 1, 4, -6, 0, -2, 7, 2}));
    by_adjugate("general4", from_rows(4, {1, 2, -1, 3, -3, 0.5, 4, 1, 3, -2, 2, 0, 2, 7, 1, -5}, 5));
    by_adjugate("nearly_singular3", from_rows(3, {1, 2, 3, 4, 5, 6, 7, 8, 9 + 1e-6}));
    by_adjugate("graded3", from_rows(3, {1e-8, 1, 0, 1, 1, 1, 0, 1, 1e8}));
    for (int n : {4, 6}) {
        const ColMajor h = hilbert(n);
        cases.push_back({n == 4 ? "hilbert4" : "hilbert6", h, 1.0L / (one_norm(dense(h)) * one_norm(hilbert_inverse(n)))});
    }
    const ColMajor b = doubling_bidiagonal(10);
    cases.push_back({"doubling_bidiagonal10", b, 1.0L / (3.0L * 1023.0L)});
    return cases;
}

}  // namespace

TEST(Dgeco, EstimateBoundsTheExactReciprocalConditionFromAboveWithinAFactorOfTwo) {
    for (const ConditionCase &c : condition_cases()) {
        const Estimate e = estimate(c.matrix);
        const double exact = (double)c.exact_rcond;
        // The estimate of ||inverse(A)|| is a ratio ||z|| / ||y|| with A z = y,
        // never more than the norm itself.
        EXPECT_GE(e.rcond, exact * (1 - 1e-12)) << c.name;
        // LINPACK's estimate is usually within a factor of a few; for these
        // matrices it is within 1.5.
        EXPECT_LE(e.rcond, 2 * exact) << c.name;
    }
}

TEST(Dgeco, HandTracedEstimates) {
    // Upper triangular without pivoting, so y = w and the estimate of
    // ||inverse(A)|| is ||inverse(A) w||_1 / ||w||_1 for the w of the first
    // solve, traced by hand:
    //  - rows (1, 1), (0, 1): e(2) takes the sign opposite to z(2) = w(1),
    //    w = (1, -2), inverse(A) w = (3, -2): RCOND = 3 / (5 * 2).
    //  - rows (1, 0.5, 3), (0, 1, 2), (0, 0, 1): at step 2 the local choice
    //    w(2) = -1.5 would cancel z(3); the look-ahead takes w(2) = 0.5
    //    instead, giving w proportional to (2, 1, -10), inverse(A) w =
    //    (21.5, 21, -10), ||A||_1 = 6: RCOND = 13 / (52.5 * 6).
    struct Case {
        int n;
        std::initializer_list<double> rows;
        double rcond;
    } cases[] = {
        {2, {1, 1, 0, 1}, 0.3},
        {3, {1, 0.5, 3, 0, 1, 2, 0, 0, 1}, 13.0 / 315.0},
    };
    for (const Case &c : cases) {
        const Estimate e = estimate(from_rows(c.n, c.rows));
        EXPECT_NEAR(e.rcond, c.rcond, 1e-15) << "order " << c.n;
    }
}

TEST(Dgeco, RescalingKeepsTheEstimateFiniteBeyondTheRangeOfDoubles) {
    // Rows (1, 1), (0, d) with d = 1e-310: ||A||_1 = 1 and inverse(A) has
    // entries 1/d = 1e310, beyond the largest double, so ||inverse(A)||_1 =
    // 2/d cannot be held and RCOND = d/2 can be reached only through the
    // rescalings of w and z.  (The last pivot is never inverted by DGEFA.)
    const double d = 1e-310;
    const Estimate e = estimate(from_rows(2, {1, 1, 0, d}));
    EXPECT_NEAR(e.rcond / (d / 2), 1.0, 1e-9);
    for (double v : e.z) EXPECT_TRUE(isfinite(v));
}

TEST(Dgeco, LeavesTheFactorsOfDgefaAndAnApproximateNullVector) {
    for (const ConditionCase &c : condition_cases()) {
        ColMajor gefa = c.matrix;
        std::vector<int> ipvt;
        factor(gefa, ipvt);
        const Estimate e = estimate(c.matrix);
        EXPECT_EQ(e.factors.a, gefa.a) << c.name;
        EXPECT_EQ(e.ipvt, ipvt) << c.name;
        // z has unit 1-norm and A z = y with ||y||_1 = RCOND * ||A||_1.
        long double znorm = 0.0L, aznorm = 0.0L;
        for (int i = 1; i <= c.matrix.n; ++i) {
            long double s = 0.0L;
            for (int j = 1; j <= c.matrix.n; ++j) s += (long double)c.matrix(i, j) * e.z[j - 1];
            aznorm += fabsl(s);
            znorm += fabsl(e.z[i - 1]);
        }
        const double anorm = (double)one_norm(dense(c.matrix));
        EXPECT_NEAR((double)znorm, 1.0, 1e-15) << c.name;
        EXPECT_NEAR((double)aznorm, e.rcond * anorm, 1e-13 * anorm) << c.name;
    }
}

TEST(Dgeco, SingularAndZeroMatricesGiveZero) {
    struct Case {
        int n;
        std::initializer_list<double> rows;
    } cases[] = {
        {2, {0, 0, 0, 0}},          // ||A|| = 0
        {2, {1, 2, 2, 4}},          // exactly singular: U(2,2) = 0
        {3, {1, 2, 3, 2, 4, 6, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        const Estimate e = estimate(from_rows(c.n, c.rows));
        EXPECT_EQ(e.rcond, 0.0) << "order " << c.n << ", second entry " << *(c.rows.begin() + 1);
    }
    // The null vector of the singular 2x2: z proportional to (2, -1).
    const Estimate e = estimate(from_rows(2, {1, 2, 2, 4}));
    EXPECT_NEAR(e.z[0] + 2 * e.z[1], 0.0, 1e-15);
    EXPECT_NEAR(fabs(e.z[0]) + fabs(e.z[1]), 1.0, 1e-15);
}

TEST(Dgeco, EmptyMatrixGivesZeroWithoutTouchingAnything) {
    double a[1] = {3.0}, z[1] = {4.0}, rcond = -1.0;
    int ipvt[1] = {-9}, n = 0, lda = 1;
    EXPECT_EQ(dgecoXXY_(a, &lda, &n, ipvt, &rcond, z), 0);
    EXPECT_EQ(rcond, 0.0);
    EXPECT_EQ(a[0], 3.0);
    EXPECT_EQ(z[0], 4.0);
    EXPECT_EQ(ipvt[0], -9);
}
