/* Internal helpers of the matrix toolkit: allocation, the library error and
 * the release rule of the keep convention, with the host layer that every
 * toolkit source uses.  Nothing here is exported. */
#ifndef QUIBRA_MAT_INTERNAL_H
#define QUIBRA_MAT_INTERNAL_H

#include <stddef.h>

#include "../error/library_error.h"
#include "../host/host.h"
#include "matrix.h"
#include "runs.h"

namespace qb {

/* The release half of the keep convention. */
inline void release_if_temp(matrix_rec *m) {
    if (m != nullptr && m->keep == MAT_TEMP) destroy_matrix(m);
}

/* create_matrix without messages or raise: NULL when the element count is
 * invalid or the memory cannot be had.  Lets an operation free what it holds
 * before it raises the library error. */
matrix_rec *try_create_matrix(int nrows, int ncols, int keep);

/* The messages of create_matrix for a failed array request, then the
 * library error. */
[[noreturn]] void create_matrix_failed(int nrows, int ncols);

/* Number of elements, in the width that cannot overflow. */
inline long long element_count(const matrix_rec *m) {
    return (long long)m->nrows * (long long)m->ncols;
}

}  // namespace qb

#endif
