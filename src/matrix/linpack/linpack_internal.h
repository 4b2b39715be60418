/* Addressing shared by the LINPACK routines.  Nothing here is exported. */
#ifndef QUIBRA_LINPACK_INTERNAL_H
#define QUIBRA_LINPACK_INTERNAL_H

#include <stddef.h>

namespace qb {

/* The unit increment, passed by address to the BLAS like every argument. */
constexpr int kUnitStride = 1;

/* Address of A(1, j), j 1-based, in a column-major array with leading
 * dimension lda: so column(a, lda, j)[i - 1] is A(i, j). */
inline double *column(double *a, int lda, int j) { return a + (ptrdiff_t)(j - 1) * lda; }

}  // namespace qb

#endif
