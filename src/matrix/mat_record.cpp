/* The matrix record: creation, copy, destruction and constant patterns. */
#include <limits.h>
#include <string.h>

#include "mat_internal.h"

namespace qb {

namespace {
/* Which block of a matrix could not be had. */
enum AllocFailure { ALLOC_OK, ALLOC_RECORD, ALLOC_ARRAY };

// Returns null on failure and raises no error itself; *failure then tells the caller whether the
// record or the array was refused. A negative or oversized shape counts as an array failure.
matrix_rec *allocate_matrix(int nrows, int ncols, int keep, AllocFailure *failure) {
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass for an empty
    // matrix.
    long long count = (long long)nrows * (long long)ncols;
    *failure = ALLOC_ARRAY;
    if (nrows < 0 || ncols < 0 || count > INT_MAX) return nullptr;
    matrix_rec *m = (matrix_rec *)qb_malloc(sizeof(matrix_rec));
    if (m == nullptr) {
        *failure = ALLOC_RECORD;
        return nullptr;
    }
    m->nrows = nrows;
    m->ncols = ncols;
    m->keep = keep;
    // An empty shape such as 0 x 5 succeeds and keeps this null array, so code must check the
    // count before touching data.
    m->data = nullptr;
    if (count > 0) {
        m->data = (double *)qb_malloc((size_t)count * sizeof(double));
        if (m->data == nullptr) {
            // The record is freed here because the caller gets only null; *failure still holds
            // ALLOC_ARRAY.
            qb_free(m);
            return nullptr;
        }
        // Callers build on these zeros: ident writes only the diagonal, and lag_block starts its
        // sum from them.
        memset(m->data, 0, (size_t)count * sizeof(double));
    }
    *failure = ALLOC_OK;
    return m;
}
}  // namespace

matrix_rec *try_create_matrix(int nrows, int ncols, int keep) {
    AllocFailure failure;
    return allocate_matrix(nrows, ncols, keep, &failure);
}

void create_matrix_failed(int nrows, int ncols) {
    /* The element count is reported at full width, so that a request whose
     * 32-bit product would overflow shows its true size. */
    err_printf("create_matrix: malloc attempt %lld d.\n", (long long)nrows * (long long)ncols);
    err_printf("create_matrix: nrows=%d ncols=%d.\n", nrows, ncols);
    library_error();
}

}  // namespace qb

using namespace qb;

extern "C" {

matrix_rec *create_matrix(int nrows, int ncols, int keep) {
    AllocFailure failure;
    matrix_rec *m = allocate_matrix(nrows, ncols, keep, &failure);
    if (m != nullptr) return m;
    if (failure == ALLOC_RECORD) {
        err_printf("create_matrix: malloc attempt %d d.\n", (int)sizeof(matrix_rec));
        library_error();
    }
    // Control must not come back from this call, as no return value follows it.
    create_matrix_failed(nrows, ncols);
}

// Frees whatever the keep flag says, so MAT_KEEP matrices end here too.
void destroy_matrix(matrix_rec *m) {
    if (m == nullptr) return;
    qb_free(m->data);
    qb_free(m);
}

// The copy is MAT_TEMP whatever m's flag, and m is not released; band and toeplitz do that
// themselves.
matrix_rec *matcopy(matrix_rec *m) {
    matrix_rec *r = create_matrix(m->nrows, m->ncols, MAT_TEMP);
    long long count = element_count(m);
    if (count > 0) memcpy(r->data, m->data, (size_t)count * sizeof(double));
    return r;
}

matrix_rec *col_1s(int nrows) {
    matrix_rec *r = create_matrix(nrows, 1, MAT_TEMP);
    for (int i = 0; i < nrows; ++i) r->data[i] = 1.0;
    return r;
}

matrix_rec *ident(int n) {
    matrix_rec *r = create_matrix(n, n, MAT_TEMP);
    // Element (i, i) lies at i * (n + 1): 0, 4 and 8 for n = 3.
    for (int i = 0; i < n; ++i) r->data[(long long)i * n + i] = 1.0;
    return r;
}

}  // extern "C"
