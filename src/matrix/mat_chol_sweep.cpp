/* The upper Cholesky factor of a symmetric positive definite matrix and the
 * sweep operator on every diagonal pivot.  Both work on a copy of their
 * argument. */
#include <math.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* The factor being built is a working matrix of the operation, not an
 * argument: it is freed before the library error so that the caller, who
 * never sees it, does not lose it. */
[[noreturn]] void cholesky_failed(matrix_rec *u, const char *first, const char *second) {
    destroy_matrix(u);
    err_puts(first);
    if (second != nullptr) err_puts(second);
    library_error();
}

/* Sum over l < i of u[l][a] * u[l][b], in increasing l: the finished part of
 * columns a and b above row i. */
double column_products_above(const matrix_rec *u, int i, int a, int b) {
    const long long n = u->ncols;
    double s = 0.0;
    for (int l = 0; l < i; ++l) s += u->data[l * n + a] * u->data[l * n + b];
    return s;
}

}  // namespace

extern "C" {

matrix_rec *Cchol(matrix_rec *m) {
    if (m->ncols != m->nrows) {
        err_puts("Cchol: not a square matrix\n. Dies.\n");
        library_error();
    }
    const int n = m->nrows;
    matrix_rec *u = matcopy(m);
    double *U = u->data;
    for (int i = 0; i < n; ++i) {
        const long long ii = (long long)i * n + i;
        const double r = U[ii] - column_products_above(u, i, i, i);
        if (!(r >= 0.0))
            cholesky_failed(u, "Cchol: illegal diag element encountered.", "Dies.\n");
        U[ii] = sqrt(r);
        for (int k = i + 1; k < n; ++k) {
            const double t = column_products_above(u, i, i, k);
            if (!(U[ii] > 0.0)) cholesky_failed(u, "Cchol: non-positive pivot.  Dies.\n", nullptr);
            U[(long long)i * n + k] = (U[(long long)i * n + k] - t) / U[ii];
            U[(long long)k * n + i] = 0.0;
        }
    }
    release_if_temp(m);
    return u;
}

matrix_rec *sweep(matrix_rec *m) {
    if (m->ncols != m->nrows) {
        err_puts("sweep: not a square matrix.\n");
        library_error();
    }
    const long long n = m->nrows;
    matrix_rec *s = matcopy(m);
    double *S = s->data;
    for (long long k = 0; k < n; ++k) {
        double *pivot_row = S + k * n;
        const double d = pivot_row[k];
        for (long long j = 0; j < n; ++j) pivot_row[j] = pivot_row[j] / d;
        for (long long i = 0; i < n; ++i) {
            if (i == k) continue;
            double *row = S + i * n;
            const double f = row[k];
            for (long long j = 0; j < n; ++j) row[j] = row[j] - f * pivot_row[j];
            row[k] = -f / d;
        }
        pivot_row[k] = 1.0 / d;
    }
    release_if_temp(m);
    return s;
}

}  // extern "C"
