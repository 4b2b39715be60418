/* Vectors of one value repeated, as R sees them: the trials of 0/1 data
 * (every row 1) and the design of one SD for every row (a column of
 * ones).  They hold the value and the length only, until something asks
 * for their memory, which then holds every element.  Only the R build
 * compiles this. */
#ifndef QUIBRA_R_CONSTANT_VECTORS_H
#define QUIBRA_R_CONSTANT_VECTORS_H

#include <R_ext/Rdynload.h>
#include <Rinternals.h>

namespace qbr {

/* Registers the two classes (double and integer) with R; at load. */
void register_constant_vectors(DllInfo *dll);

/* Whether x is a constant vector whose elements are not yet in memory,
 * and then its value. */
bool constant_value(SEXP x, double *value);

}  // namespace qbr

#endif
