/* The general matrix inverse, by LU factorisation with partial pivoting
 * (DGEFA) and inversion from the factors (DGEDI). */
#include <stdio.h>
#include <string.h>

#include "linpack/linpack.h"
#include "mat_internal.h"

using namespace qb;

namespace {

/* DGEDI's JOB: units digit set, tens digit clear -- the inverse only. */
const int kInverseOnly = 1;

/* The factorisation is undefined for an empty matrix, and a non-square one
 * would have DGEFA address beyond its array. */
void check_square(const matrix_rec *m) {
    if (m->nrows != m->ncols || m->nrows <= 0) {
        err_printf("luinv: argument must be a non-empty square matrix (%dx%d).\n", m->nrows,
                m->ncols);
        library_error();
    }
}

}  // namespace

extern "C" {

/* The kernels are column-major and are handed R's row-major array as it is,
 * so they factor and invert the transpose of M.  Since inverse(trans(M)) =
 * trans(inverse(M)), the array they leave, read row-major, is inverse(M).
 * Their pivoting thus exchanges columns of M rather than rows. */
matrix_rec *luinv(matrix_rec *m) {
    check_square(m);
    int n = m->nrows;
    matrix_rec *r = create_matrix(n, n, MAT_TEMP);
    memcpy(r->data, m->data, (size_t)element_count(m) * sizeof(double));

    int *ipvt = (int *)qb_malloc((size_t)n * sizeof(int));
    double *work = (double *)qb_malloc((size_t)n * sizeof(double));
    if (ipvt == nullptr || work == nullptr) {
        qb_free(ipvt);
        qb_free(work);
        destroy_matrix(r);
        err_printf("luinv: cannot allocate the pivot and work vectors of order %d.\n", n);
        library_error();
    }

    /* A singular M is not reported: INFO is set but DGEDI divides by the zero
     * pivot and the result carries the infinities and NaNs that gives. */
    int info, job = kInverseOnly;
    double det[2];
    dgefaXXY_(r->data, &n, &n, ipvt, &info);
    dgediXXY_(r->data, &n, &n, ipvt, det, work, &job);

    qb_free(ipvt);
    qb_free(work);
    release_if_temp(m);
    return r;
}

}  // extern "C"
