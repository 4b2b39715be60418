/*
 * quibra dense-matrix toolkit.
 *
 * A matrix_rec is a dense, heap-allocated, row-major matrix of doubles with
 * an ownership flag.  Consuming operations release every matrix argument
 * whose keep is MAT_TEMP once their result is complete, so nested
 * expressions free their own intermediates; mark a matrix MAT_KEEP (any
 * non-zero value) to keep it across such calls and free it later with
 * destroy_matrix.
 *
 * Failures that cannot be recovered inside an operation raise the library
 * error: the operation's message lines, then "Brimtab library error Code ,
 * returning." on standard error, then a longjmp with the value 1 to the
 * recovery point that the calling thread registered with
 * mat_set_recovery_point() (declared in error/recovery.h, included here,
 * which says what a client registers, that the point is per thread, and
 * what happens with none).
 */
#ifndef QUIBRA_MATRIX_H
#define QUIBRA_MATRIX_H

#include <stdio.h>

#include "../error/recovery.h"
#include "../host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAT_TEMP 0
#define MAT_KEEP 1

typedef struct matrix_rec {
    int nrows;
    int ncols;
    double *data;
    int keep;
} matrix_rec;

/* ---- record and lifecycle ---- */
QB_EXPORT matrix_rec *create_matrix(int nrows, int ncols, int keep);
QB_EXPORT void destroy_matrix(matrix_rec *m);
QB_EXPORT matrix_rec *matcopy(matrix_rec *m);
QB_EXPORT matrix_rec *col_1s(int nrows);
QB_EXPORT matrix_rec *ident(int n);

/* ---- arithmetic ---- */
QB_EXPORT matrix_rec *matmult(matrix_rec *a, matrix_rec *b);
QB_EXPORT matrix_rec *matadd(matrix_rec *a, matrix_rec *b);
QB_EXPORT matrix_rec *matsub(matrix_rec *a, matrix_rec *b);
QB_EXPORT matrix_rec *scalar_times_matrix(double s, matrix_rec *m);
QB_EXPORT matrix_rec *transp(matrix_rec *m);
QB_EXPORT matrix_rec *px1_times_pxq(matrix_rec *v, matrix_rec *a);
QB_EXPORT matrix_rec *pxq_divby_px1(matrix_rec *a, matrix_rec *v);
QB_EXPORT matrix_rec *matxdiagasvec(matrix_rec *x, matrix_rec *d);

/* ---- element-wise maps, reductions, scalar functions ---- */
QB_EXPORT matrix_rec *matexp(matrix_rec *m);
QB_EXPORT matrix_rec *matantilogit(matrix_rec *m);
QB_EXPORT matrix_rec *oneminus(matrix_rec *m);
QB_EXPORT matrix_rec *matabs(matrix_rec *m);
QB_EXPORT double matmaxabs(matrix_rec *m);
QB_EXPORT double matmax(matrix_rec *m);
QB_EXPORT double elsum(matrix_rec *m);
QB_EXPORT double logit(double x);
QB_EXPORT double antilogit(double x);
/* n(n-1)/2, computed at 64-bit width; a count beyond the int range raises
 * the library error. */
QB_EXPORT int choose2(int n);

/* ---- rows, partition, stacking ---- */
/* A range outside the matrix (extract_rows, extract_cols, and split through
 * them) prints one line on standard output and raises the library error;
 * so does a key matrix of other than one column (split, nchanges), after
 * its lines on standard error. */
QB_EXPORT matrix_rec *extract_rows(matrix_rec *source, int start, int end);
QB_EXPORT matrix_rec *extract_cols(matrix_rec *m, int start, int end);
QB_EXPORT int split(matrix_rec *m, matrix_rec *discriminator, matrix_rec **groups);
QB_EXPORT int nchanges(matrix_rec *discriminator);
QB_EXPORT matrix_rec *stack(matrix_rec *a, matrix_rec *b);

/* ---- placement and patterned matrices ---- */
QB_EXPORT void plug(matrix_rec *piece, matrix_rec *socket, int row, int col);
QB_EXPORT matrix_rec *corner(matrix_rec *m, int nrows, int ncols);
QB_EXPORT matrix_rec *tilde(matrix_rec *v);
QB_EXPORT matrix_rec *star(matrix_rec *v);
QB_EXPORT matrix_rec *form_diag(matrix_rec *v);
QB_EXPORT matrix_rec *band(matrix_rec *m, int bandwidth);

/* ---- text input and output ---- */
QB_EXPORT matrix_rec *matread(const char *path);
QB_EXPORT int wc(FILE *stream);
QB_EXPORT void matdump(matrix_rec *m);
QB_EXPORT void fmatdump(FILE *stream, matrix_rec *m);
QB_EXPORT void fmatdump_SN(FILE *stream, matrix_rec *m);

/* ---- inversion ---- */
QB_EXPORT matrix_rec *luinv(matrix_rec *m);

/* ---- Cholesky factor and sweep operator ---- */
QB_EXPORT matrix_rec *Cchol(matrix_rec *m);
QB_EXPORT matrix_rec *sweep(matrix_rec *m);

/* ---- lagged cross-products and block Toeplitz ---- */
#define MAX_COVLAG 30
QB_EXPORT matrix_rec *covlag(matrix_rec *m, int nlags);
QB_EXPORT matrix_rec *toeplitz(matrix_rec *m);

#ifdef __cplusplus
}
#endif

#endif
