/* Dense solves on plain row-major arrays: the Cholesky factor of the
 * symmetric part of a matrix with its solve, and Gaussian elimination with
 * partial pivoting. */
#include <math.h>

#include "dense_solve.h"

namespace qb {

bool cholesky(const double *A, double *F, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.5 * (A[(long long)i * n + j] + A[(long long)j * n + i]);
            for (int k = 0; k < j; ++k) s -= F[(long long)i * n + k] * F[(long long)j * n + k];
            if (i == j) {
                if (!(s > 0.0) || !isfinite(s)) return false;
                F[(long long)i * n + i] = sqrt(s);
            } else {
                F[(long long)i * n + j] = s / F[(long long)j * n + j];
            }
        }
    /* A factor whose diagonal spans more than the double range is singular
     * to working precision. */
    double lo = HUGE_VAL, hi = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = F[(long long)i * n + i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    return lo > hi * 1e-10;
}

/* x = (F F^T)^-1 b, in place. */
void cholesky_solve(const double *F, double *x, int n) {
    for (int i = 0; i < n; ++i) {
        double s = x[i];
        for (int k = 0; k < i; ++k) s -= F[(long long)i * n + k] * x[k];
        x[i] = s / F[(long long)i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = x[i];
        for (int k = i + 1; k < n; ++k) s -= F[(long long)k * n + i] * x[k];
        x[i] = s / F[(long long)i * n + i];
    }
}

/* Elimination row by row below each pivot, the right-hand side alongside,
 * then back substitution. */
void general_solve(double *A, double *x, int n) {
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (fabs(A[(long long)r * n + c]) > fabs(A[(long long)piv * n + c])) piv = r;
        if (piv != c) {
            for (int k = 0; k < n; ++k) {
                const double t = A[(long long)c * n + k];
                A[(long long)c * n + k] = A[(long long)piv * n + k];
                A[(long long)piv * n + k] = t;
            }
            const double t = x[c];
            x[c] = x[piv];
            x[piv] = t;
        }
        for (int r = c + 1; r < n; ++r) {
            const double m = A[(long long)r * n + c] / A[(long long)c * n + c];
            for (int k = c; k < n; ++k) A[(long long)r * n + k] -= m * A[(long long)c * n + k];
            x[r] -= m * x[c];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = x[i];
        for (int k = i + 1; k < n; ++k) s -= A[(long long)i * n + k] * x[k];
        x[i] = s / A[(long long)i * n + i];
    }
}

}  // namespace qb
