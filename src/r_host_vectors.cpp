/* The data vectors of a fit hosted by R as doubles for the library (see
 * r_host_vectors.h).  The buffers are plain heap memory, not R's: they are
 * gone the moment the fit has returned, where memory that R allocated
 * would stay until its next garbage collection, possibly across the next
 * fit of the same call. */
#include "r_host_vectors.h"

#include <R.h>

#include <stdlib.h>

namespace qbr {

double *HostDoubles::fresh(R_xlen_t n) {
    if (used_ == kMaxBuffers) return nullptr;
    double *b = (double *)malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (b != nullptr) buffers_[used_++] = b;
    return b;
}

void HostDoubles::release() {
    for (int k = 0; k < used_; ++k) {
        free(buffers_[k]);
        buffers_[k] = nullptr;
    }
    used_ = 0;
}

const double *HostDoubles::values(SEXP v) {
    if (TYPEOF(v) == REALSXP) return REAL(v);
    if (TYPEOF(v) != INTSXP && TYPEOF(v) != LGLSXP) return nullptr;
    const R_xlen_t n = XLENGTH(v);
    double *out = fresh(n);
    if (out == nullptr) return nullptr;
    const int *in = TYPEOF(v) == INTSXP ? INTEGER(v) : LOGICAL(v);
    /* NA_INTEGER is no count; the library refuses the NaN it becomes. */
    for (R_xlen_t i = 0; i < n; ++i) out[i] = in[i] == NA_INTEGER ? R_NaN : (double)in[i];
    return out;
}

namespace {

template <typename T>
void number_runs(const T *id, R_xlen_t n, double *out) {
    double run = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i == 0 || id[i] != id[i - 1]) run = run + 1.0;
        out[i] = run;
    }
}

bool all_ones(const double *v, R_xlen_t n) {
    for (R_xlen_t i = 0; i < n; ++i)
        if (v[i] != 1.0) return false;
    return true;
}

}  // namespace

const double *HostDoubles::run_numbers(SEXP id) {
    if (TYPEOF(id) != INTSXP && TYPEOF(id) != REALSXP) return nullptr;
    const R_xlen_t n = XLENGTH(id);
    double *out = fresh(n);
    if (out == nullptr) return nullptr;
    if (TYPEOF(id) == INTSXP)
        number_runs(INTEGER(id), n, out);
    else
        number_runs(REAL(id), n, out);
    return out;
}

const double *HostDoubles::trials(SEXP n, const double *X, int p, const double *Z, int q) {
    if (TYPEOF(n) != INTSXP) return values(n);
    const R_xlen_t rows = XLENGTH(n);
    const int *count = INTEGER(n);
    for (R_xlen_t i = 0; i < rows; ++i)
        if (count[i] != 1) return values(n);
    for (int j = 0; j < p; ++j)
        if (all_ones(X + (R_xlen_t)j * rows, rows)) return X + (R_xlen_t)j * rows;
    for (int j = 0; j < q; ++j)
        if (all_ones(Z + (R_xlen_t)j * rows, rows)) return Z + (R_xlen_t)j * rows;
    return values(n);
}

}  // namespace qbr
