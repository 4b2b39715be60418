/* The data vectors of a fit hosted by R as the library reads them: doubles.
 * R's own vector is read where it holds doubles already; an integer vector
 * is converted into a buffer that lives only for the call of the library,
 * so that R keeps no double copy of it.  Only the R build compiles this. */
#ifndef QUIBRA_R_HOST_VECTORS_H
#define QUIBRA_R_HOST_VECTORS_H

#include <Rinternals.h>

namespace qbr {

/* The buffers made for one call of the library, released together. */
class HostDoubles {
public:
    HostDoubles() = default;
    HostDoubles(const HostDoubles &) = delete;
    HostDoubles &operator=(const HostDoubles &) = delete;
    ~HostDoubles() { release(); }

    /* The values of an integer, logical or double vector as doubles: R's
     * own for a double vector, else a converted copy (also of a constant
     * vector, whose elements are not asked for); NULL when a buffer cannot
     * be had or the type is none of these. */
    const double *values(SEXP v);
    /* 1, 2, ... for the runs of equal values of an integer or double vector
     * (a new run wherever a value differs from the one before), as doubles:
     * the identifiers of clusters whose rows stand together.  NULL as
     * above. */
    const double *run_numbers(SEXP id);
    /* A design matrix of rows rows, column-major.  A constant one
     * (r_constant_vectors.h) of one column of ones is read from a column
     * of ones of X (p columns) where X has one (its intercept); another
     * constant from a buffer; any other matrix is R's own. */
    const double *design(SEXP M, const double *X, int p, R_xlen_t rows);
    /* The trials of every row.  Where they are all 1 and one of the
     * columns of the designs holds only ones (the intercept), that column,
     * without a buffer; otherwise values(n). */
    const double *trials(SEXP n, const double *X, int p, const double *Z, int q);

    /* Frees every buffer; the pointers handed out are void after it. */
    void release();

private:
    double *fresh(R_xlen_t n);
    const double *filled(double value, R_xlen_t n);
    static const int kMaxBuffers = 6;
    double *buffers_[kMaxBuffers] = {};
    int used_ = 0;
};

}  // namespace qbr

#endif
