/* Matrix arithmetic: product, sum, difference, scalar multiple, transpose,
 * and scaling of rows or columns by a vector. */
#include <math.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* The conformance failure of matadd and matsub: both report their shapes
 * with " + " between them. */
[[noreturn]] void elementwise_mismatch(const char *op, const matrix_rec *a, const matrix_rec *b) {
    err_printf("%s: args (%dx%d) + (%dx%d) don't conform.\n", op, a->nrows, a->ncols,
            b->nrows, b->ncols);
    err_printf("%s: fatal error.  exits. \n", op);
    library_error();
}

/* The element-by-element combination of two matrices of the same shape,
 * r(i, j) = combine(a(i, j), b(i, j)): the body of matadd and matsub. */
template <typename Combine>
matrix_rec *combine_elements(const char *op, matrix_rec *a, matrix_rec *b, Combine combine) {
    if (a->ncols != b->ncols || a->nrows != b->nrows) elementwise_mismatch(op, a, b);
    matrix_rec *r = create_matrix(a->nrows, a->ncols, MAT_TEMP);
    const long long count = element_count(a);
    for (long long t = 0; t < count; ++t) r->data[t] = combine(a->data[t], b->data[t]);
    release_if_temp(a);
    release_if_temp(b);
    return r;
}

/* v must be a column with as many rows as a. */
void check_row_scaler(const char *op, const char *which, const matrix_rec *v, const matrix_rec *a) {
    if (v->ncols != 1) {
        err_printf("M+-: %s: %s not a col-vec. Dies.\n", op, which);
        library_error();
    }
    if (v->nrows != a->nrows) {
        err_printf("M+-: %s: args not conforming.  Dies.\n", op);
        library_error();
    }
}

/* A copy of a with each element of row i replaced by scale(v(i), element):
 * the body of px1_times_pxq and pxq_divby_px1, which name v as argument
 * `which` in their messages. */
template <typename Scale>
matrix_rec *scale_rows(const char *op, const char *which, matrix_rec *v, matrix_rec *a, Scale scale) {
    check_row_scaler(op, which, v, a);
    matrix_rec *r = matcopy(a);
    for (int i = 0; i < r->nrows; ++i)
        for (int j = 0; j < r->ncols; ++j) {
            double *x = r->data + (long long)i * r->ncols + j;
            *x = scale(v->data[i], *x);
        }
    release_if_temp(v);
    release_if_temp(a);
    return r;
}

}  // namespace

extern "C" {

matrix_rec *matmult(matrix_rec *a, matrix_rec *b) {
    if (a->ncols != b->nrows) {
        err_printf("matmult: args (%dx%d) * (%dx%d) don't conform.\n", a->nrows, a->ncols,
                b->nrows, b->ncols);
        err_puts("matmult: fatal error.  exits. \n");
        library_error();
    }
    matrix_rec *r = create_matrix(a->nrows, b->ncols, MAT_TEMP);
    const int n = a->nrows, inner = a->ncols, m = b->ncols;
    for (int i = 0; i < n; ++i) {
        const double *arow = a->data + (long long)i * inner;
        double *rrow = r->data + (long long)i * m;
        for (int j = 0; j < m; ++j) {
            double s = 0.0;  /* +0.0, what create_matrix left in R(i, j) */
            for (int k = 0; k < inner; ++k) s += arow[k] * b->data[(long long)k * m + j];
            rrow[j] = s;
        }
    }
    release_if_temp(a);
    release_if_temp(b);
    return r;
}

matrix_rec *matadd(matrix_rec *a, matrix_rec *b) {
    return combine_elements("matadd", a, b, [](double x, double y) { return x + y; });
}

matrix_rec *matsub(matrix_rec *a, matrix_rec *b) {
    return combine_elements("matsub", a, b, [](double x, double y) { return x - y; });
}

matrix_rec *scalar_times_matrix(double s, matrix_rec *m) {
    matrix_rec *r = matcopy(m);
    const long long count = element_count(r);
    for (long long t = 0; t < count; ++t) r->data[t] *= s;
    release_if_temp(m);
    return r;
}

matrix_rec *transp(matrix_rec *m) {
    matrix_rec *r = create_matrix(m->ncols, m->nrows, MAT_TEMP);
    for (int i = 0; i < m->nrows; ++i)
        for (int j = 0; j < m->ncols; ++j)
            r->data[(long long)j * m->nrows + i] = m->data[(long long)i * m->ncols + j];
    release_if_temp(m);
    return r;
}

matrix_rec *px1_times_pxq(matrix_rec *v, matrix_rec *a) {
    return scale_rows("px1_times_pxq", "arg1", v, a, [](double vi, double x) { return vi * x; });
}

matrix_rec *pxq_divby_px1(matrix_rec *a, matrix_rec *v) {
    return scale_rows("pxq_divby_px1", "arg2", v, a, [](double vi, double x) { return x / vi; });
}

matrix_rec *matxdiagasvec(matrix_rec *x, matrix_rec *d) {
    matrix_rec *r = create_matrix(x->nrows, x->ncols, MAT_TEMP);
    if (d->ncols != 1) err_puts("M+-: matxdiagasvec: d is not a vec.\n");
    if (x->ncols != d->nrows) err_puts("M+-: matxdiagasvec: x and d do not conform\n");
    /* Column j of x is scaled by element j of d's first column.  A column of
     * x beyond d's rows (or a d with no columns) has no factor and is scaled
     * by NaN instead of reading outside d. */
    for (int i = 0; i < x->nrows; ++i)
        for (int j = 0; j < x->ncols; ++j) {
            double f = (j < d->nrows && d->ncols > 0) ? d->data[(long long)j * d->ncols] : NAN;
            r->data[(long long)i * x->ncols + j] = x->data[(long long)i * x->ncols + j] * f;
        }
    release_if_temp(x);
    release_if_temp(d);
    return r;
}

}  // extern "C"
