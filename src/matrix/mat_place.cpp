/* Placement and patterned matrices: writing a block into a larger matrix,
 * the top-left block, the pair expansions star and tilde, diagonal matrices
 * from a column, and band matrices. */
#include <limits.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* A column with rows but no columns has no element (i, 0) to copy; the
 * pattern operations refuse it rather than read past its empty array. */
void check_has_first_column(const char *op, const matrix_rec *v) {
    if (v->nrows > 0 && v->ncols <= 0) {
        err_printf("%s: argument has rows but no columns. Dies.\n", op);
        library_error();
    }
}

/* The column of n(n - 1)/2 pairs (a, b), a < b, of row indices of v, in
 * lexicographic order; second_member picks b instead of a.  The pair count
 * is formed at full width: a 32-bit product would wrap for n above 46340 and
 * name a result too small for the pairs written into it. */
matrix_rec *pair_members(const char *op, matrix_rec *v, bool second_member) {
    if (v->ncols > 1) err_printf("M+-: %s: should have colvec.\n", op);
    check_has_first_column(op, v);
    const long long n = v->nrows;
    const long long pairs = n > 1 ? (n - 1) * n / 2 : 0;
    if (pairs > INT_MAX) {
        err_printf("%s: %lld pairs do not fit in one column. Dies.\n", op, pairs);
        library_error();
    }
    matrix_rec *r = create_matrix((int)pairs, 1, MAT_TEMP);
    const long long stride = v->ncols;
    long long t = 0;
    for (long long a = 0; a < n - 1; ++a)
        for (long long b = a + 1; b < n; ++b)
            r->data[t++] = v->data[(second_member ? b : a) * stride];
    release_if_temp(v);
    return r;
}

}  // namespace

extern "C" {

void plug(matrix_rec *piece, matrix_rec *socket, int row, int col) {
    if ((long long)col + piece->ncols > socket->ncols ||
        (long long)row + piece->nrows > socket->nrows) {
        err_puts("M+-: plug: socket too small. Dies.\n");
        library_error();
    }
    if (row < 0 || col < 0) {
        err_printf("plug: negative offset (%d, %d). Dies.\n", row, col);
        library_error();
    }
    const long long width = socket->ncols;
    for (int i = 0; i < piece->nrows; ++i) {
        const double *src = piece->data + (long long)i * piece->ncols;
        double *dst = socket->data + ((long long)row + i) * width + col;
        for (int j = 0; j < piece->ncols; ++j) dst[j] = src[j];
    }
    release_if_temp(piece);
}

matrix_rec *corner(matrix_rec *m, int nrows, int ncols) {
    if (nrows > m->nrows || ncols > m->ncols) {
        err_puts("corner: request not a submatrix.\n");
        err_puts("corner: fatal error.\n");
        library_error();
    }
    if (nrows < 0 || ncols < 0) {
        err_puts("corner: negative size requested.\n");
        library_error();
    }
    matrix_rec *r = create_matrix(nrows, ncols, MAT_TEMP);
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j)
            r->data[(long long)i * ncols + j] = m->data[(long long)i * m->ncols + j];
    release_if_temp(m);
    return r;
}

matrix_rec *star(matrix_rec *v) { return pair_members("star", v, false); }

matrix_rec *tilde(matrix_rec *v) { return pair_members("tilde", v, true); }

matrix_rec *form_diag(matrix_rec *v) {
    check_has_first_column("form_diag", v);
    const int n = v->nrows;
    matrix_rec *r = create_matrix(n, n, MAT_TEMP);
    for (int i = 0; i < n; ++i) r->data[(long long)i * n + i] = v->data[(long long)i * v->ncols];
    release_if_temp(v);
    return r;
}

matrix_rec *band(matrix_rec *m, int bandwidth) {
    if (bandwidth < 0) {
        err_printf("band: negative bandwidth %d.\n", bandwidth);
        library_error();
    }
    matrix_rec *r = matcopy(m);
    const long long rows = m->nrows, cols = m->ncols;
    /* Row i is cleared from column i + bandwidth on; the lower side only
     * through the mirrored positions (k, i) that exist. */
    for (long long i = 0; i < rows; ++i) {
        for (long long k = i + bandwidth; k < cols; ++k) {
            r->data[i * cols + k] = 0.0;
            if (k < rows) r->data[k * cols + i] = 0.0;
        }
    }
    release_if_temp(m);
    return r;
}

}  // extern "C"
