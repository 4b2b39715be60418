// The estimator's dense solves: the Cholesky factor of the symmetric part
// with its solve, and Gaussian elimination with partial pivoting, checked
// by the residual of the solution and by the systems each must refuse.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "matrix/dense_solve.h"

namespace {

// |A x - b|_max for row-major A of order n.
double residual(const std::vector<double> &A, const std::vector<double> &x,
                const std::vector<double> &b) {
    const int n = (int)b.size();
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        double s = -b[i];
        for (int k = 0; k < n; ++k) s += A[i * n + k] * x[k];
        worst = fmax(worst, fabs(s));
    }
    return worst;
}

TEST(Cholesky, SolvesPositiveDefiniteSystemsFromTheSymmetricPart) {
    const struct {
        const char *what;
        std::vector<double> A, b;
    } cases[] = {
        {"order 1", {4.0}, {2.0}},
        {"order 3", {4.0, 2.0, 0.6, 2.0, 5.0, 1.5, 0.6, 1.5, 3.0}, {1.0, -2.0, 0.5}},
        // An asymmetric A is factored as (A + A^T) / 2, the matrix of order 2
        // above with the off-diagonal 1.
        {"asymmetric", {3.0, 0.5, 1.5, 2.0}, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        const int n = (int)c.b.size();
        std::vector<double> F(n * n, 0.0), x = c.b, sym(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) sym[i * n + j] = 0.5 * (c.A[i * n + j] + c.A[j * n + i]);
        ASSERT_TRUE(qb::cholesky(c.A.data(), F.data(), n)) << c.what;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) EXPECT_EQ(F[i * n + j], 0.0) << c.what;
        qb::cholesky_solve(F.data(), x.data(), n);
        EXPECT_LT(residual(sym, x, c.b), 1e-14) << c.what;
    }
}

TEST(Cholesky, RefusesWhatIsNotPositiveDefiniteToWorkingPrecision) {
    const struct {
        const char *what;
        std::vector<double> A;
    } cases[] = {
        {"indefinite", {1.0, 2.0, 2.0, 1.0}},
        {"singular", {1.0, 1.0, 1.0, 1.0}},
        {"negative diagonal", {-1.0}},
        {"not a number", {NAN, 0.0, 0.0, 1.0}},
        {"infinite", {INFINITY, 0.0, 0.0, 1.0}},
        // Positive definite in exact arithmetic, but its factor's diagonal
        // spans 1e11: singular to working precision.
        {"diagonal spread", {1.0, 0.0, 0.0, 1e-22}},
    };
    for (const auto &c : cases) {
        const int n = c.A.size() == 1 ? 1 : 2;
        std::vector<double> F(n * n, 0.0);
        EXPECT_FALSE(qb::cholesky(c.A.data(), F.data(), n)) << c.what;
    }
    std::vector<double> F(4, 0.0), spread = {1.0, 0.0, 0.0, 1e-18};
    EXPECT_TRUE(qb::cholesky(spread.data(), F.data(), 2)) << "a spread of 1e9 is kept";
}

TEST(GeneralSolve, SolvesUnsymmetricSystemsThatNeedPivoting) {
    const struct {
        const char *what;
        std::vector<double> A, b, x;
    } cases[] = {
        // A zero first pivot: without the row exchange the elimination
        // divides by zero.
        {"zero pivot", {0.0, 1.0, 2.0, 3.0}, {1.0, 5.0}, {1.0, 1.0}},
        {"unsymmetric", {2.0, 1.0, -1.0, -3.0, -1.0, 2.0, -2.0, 1.0, 2.0},
         {8.0, -11.0, -3.0}, {2.0, 3.0, -1.0}},
        // A tiny first pivot: partial pivoting keeps the solution accurate.
        {"tiny pivot", {1e-20, 1.0, 1.0, 1.0}, {1.0, 2.0}, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        const int n = (int)c.b.size();
        std::vector<double> A = c.A, x = c.b;
        qb::general_solve(A.data(), x.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], c.x[i], 1e-14) << c.what << " " << i;
    }
}

}  // namespace
