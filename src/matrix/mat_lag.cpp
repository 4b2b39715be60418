/* Lagged cross-products of a multivariate series held one observation per
 * row, and block-Toeplitz matrices built from a row or a column of square
 * blocks.  Both are assembled from the toolkit's own operations, the keep
 * convention freeing every intermediate. */
#include <limits.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* C_h = (1/T) sum over t = 0 .. T-1-h of x_{t+h}^T x_t, in increasing t: the
 * later observation indexes the rows, the earlier one the columns. */
matrix_rec *lag_block(matrix_rec *const *rows, int nrows, int k, int h, double scale) {
    matrix_rec *acc = create_matrix(k, k, MAT_TEMP);
    for (int t = 0; t + h < nrows; ++t) acc = matadd(acc, matmult(transp(rows[t + h]), rows[t]));
    return scalar_times_matrix(scale, acc);
}

/* The largest dimension is a whole number of the smallest; neither is 0. */
bool is_block_line(int r, int c) { return r > c ? r % c == 0 : c % r == 0; }

}  // namespace

extern "C" {

matrix_rec *covlag(matrix_rec *m, int nlags) {
    const int T = m->nrows, k = m->ncols;
    const double scale = 1.0 / T;
    if (T > MAX_COVLAG) {
        err_puts("covlag: arg has > MAX_COVLAG rows. Dies.\n");
        library_error();
    }
    if (nlags < 0) {
        err_printf("covlag: negative number of lags %d. Dies.\n", nlags);
        library_error();
    }
    const long long width = (long long)nlags * k;
    if (width > INT_MAX) {
        err_printf("covlag: %d lags of %d columns are too wide. Dies.\n", nlags, k);
        library_error();
    }
    matrix_rec *r = create_matrix(k, (int)width, MAT_TEMP);

    /* Each row is extracted once and kept across all the products. */
    matrix_rec *rows[MAX_COVLAG];
    for (int t = 0; t < T; ++t) {
        rows[t] = extract_rows(m, t, t);
        rows[t]->keep = MAT_KEEP;
    }
    for (int h = 0; h < nlags; ++h) plug(lag_block(rows, T, k, h, scale), r, 0, h * k);
    for (int t = 0; t < T; ++t) destroy_matrix(rows[t]);
    return r;
}

matrix_rec *toeplitz(matrix_rec *m) {
    const int r = m->nrows, c = m->ncols;
    if (r <= 0 || c <= 0) {
        err_printf("toeplitz: argument of %d x %d has no blocks. Dies.\n", r, c);
        library_error();
    }
    if (!is_block_line(r, c)) {
        err_puts("M+-:toeplitz: argument invalid. Dies.\n");
        library_error();
    }
    /* Band i of w (rows i*b .. i*b+b-1) is B_i for a tall argument and B_i^T
     * for a wide or square one. */
    const bool tall = r > c;
    const int b = tall ? c : r;
    const int nblocks = tall ? r / c : c / r;
    matrix_rec *w;
    if (tall) {
        w = matcopy(m);
        release_if_temp(m);
    } else {
        w = transp(m);  /* releases a MAT_TEMP m itself */
    }

    matrix_rec *result = create_matrix(nblocks * b, nblocks * b, MAT_TEMP);
    for (int i = 0; i < nblocks; ++i) {
        matrix_rec *s = extract_rows(w, i * b, i * b + b - 1);
        s->keep = MAT_KEEP;
        if (i == 0) {
            for (int j = 0; j < nblocks; ++j) plug(tall ? s : transp(s), result, j * b, j * b);
        } else {
            for (int j = 0; j + i < nblocks; ++j) {
                plug(transp(s), result, j * b, (i + j) * b);
                plug(s, result, (i + j) * b, j * b);
            }
        }
        destroy_matrix(s);
    }
    destroy_matrix(w);
    return result;
}

}  // extern "C"
