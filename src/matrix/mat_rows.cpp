/* Row selection, partition by runs of a key column, and stacking. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* The key of a run: its first value truncated toward zero to a 32-bit
 * integer, held as a double for the comparison with later values.  A value
 * with no such integer (NaN, or beyond the 32-bit range) gives a NaN key,
 * which no value equals, so such a value forms a run of its own. */
double run_key(double x) {
    if (!(x > -2147483649.0 && x < 2147483648.0)) return NAN;
    return (double)(int)x;
}

/* The range checks of extract_rows.  A failure prints its line on standard
 * output and raises the library error, so that a client with a recovery
 * point goes on and one without stops with a failure status; nothing has
 * been allocated or released by then.  The row count is formed at full
 * width so that extreme indices cannot wrap it into a positive value.  A
 * negative start would read before the array: it fails the same way, after
 * the end and count tests. */
void check_row_range(int nrows, int start, int end) {
    if (end >= nrows) {
        out_puts("Brimtab: extract_rows() end is beyond rows of Source!\n");
        library_error();
    }
    long long rows_to_get = (long long)end - start + 1;
    if (rows_to_get <= 0) {
        out_printf("Brimtab: extract_rows() rows_to_get = %lld\n", rows_to_get);
        library_error();
    }
    if (start < 0) {
        out_printf("Brimtab: extract_rows() start = %i is before the first row\n", start);
        library_error();
    }
}

}  // namespace

/* The runs as split cuts them, without copying rows: the first row of each
 * run into starts (when not NULL), and the number of runs. */
int qb::run_starts(const double *id, int n, int *starts) {
    if (n <= 0) return 0;
    double key = run_key(id[0]);
    int k = 0;
    if (starts != nullptr) starts[0] = 0;
    for (int i = 1; i < n; ++i)
        if (id[i] != key) {
            key = run_key(id[i]);
            ++k;
            if (starts != nullptr) starts[k] = i;
        }
    return k + 1;
}

extern "C" {

matrix_rec *extract_rows(matrix_rec *source, int start, int end) {
    check_row_range(source->nrows, start, end);
    const int rows = end - start + 1;
    matrix_rec *r = create_matrix(rows, source->ncols, MAT_TEMP);
    const long long count = (long long)rows * source->ncols;
    if (count > 0)
        memcpy(r->data, source->data + (long long)start * source->ncols,
               (size_t)count * sizeof(double));
    return r;
}

matrix_rec *extract_cols(matrix_rec *m, int start, int end) {
    /* The rows of the transpose are the columns of m. */
    check_row_range(m->ncols, start, end);
    const int cols = end - start + 1;
    matrix_rec *r = create_matrix(m->nrows, cols, MAT_TEMP);
    for (int i = 0; i < m->nrows; ++i)
        for (int j = 0; j < cols; ++j)
            r->data[(long long)i * cols + j] = m->data[(long long)i * m->ncols + start + j];
    release_if_temp(m);
    return r;
}

int split(matrix_rec *m, matrix_rec *discriminator, matrix_rec **groups) {
    if (discriminator->ncols != 1) {
        err_puts("split: discriminator must be column vec.\n");
        err_printf("split: ncols = %d.\n", discriminator->ncols);
        err_puts("split: fatal error.\n");
        library_error();
    }
    const int n = discriminator->nrows;
    if (n <= 0) return 0;
    const double *id = discriminator->data;
    double key = run_key(id[0]);
    int start = 0, k = 0;
    for (int i = 1; i <= n; ++i) {
        if (i == n || id[i] != key) {
            matrix_rec *g = extract_rows(m, start, i - 1);
            g->keep = MAT_KEEP;
            groups[k++] = g;
            if (i < n) {
                start = i;
                key = run_key(id[i]);
            }
        }
    }
    return k;
}

int nchanges(matrix_rec *discriminator) {
    if (discriminator->ncols != 1) {
        err_printf("nchanges:  must be column vector; ncols = %d.\n", discriminator->ncols);
        err_puts("nchanges: exiting.\n");
        library_error();
    }
    int count = 1;
    const int n = discriminator->nrows;
    if (n < 2) return 1;
    const double *id = discriminator->data;
    double key = run_key(id[0]);
    for (int i = 1; i < n; ++i)
        if (id[i] != key) {
            key = run_key(id[i]);
            ++count;
        }
    return count;
}

matrix_rec *stack(matrix_rec *a, matrix_rec *b) {
    if (a->ncols != b->ncols) {
        err_puts("M+-: stack: incompatible columns.\n");
        library_error();
    }
    long long rows = (long long)a->nrows + b->nrows;
    if (rows > INT_MAX) create_matrix_failed(INT_MAX, a->ncols);
    matrix_rec *r = create_matrix((int)rows, a->ncols, MAT_TEMP);
    const long long na = element_count(a), nb = element_count(b);
    if (na > 0) memcpy(r->data, a->data, (size_t)na * sizeof(double));
    if (nb > 0) memcpy(r->data + na, b->data, (size_t)nb * sizeof(double));
    release_if_temp(a);
    release_if_temp(b);
    return r;
}

}  // extern "C"
