/* The data vectors of a fit hosted by R as doubles for the library (see
 * r_host_vectors.h).  The buffers are plain heap memory, not R's: they are
 * gone the moment the fit has returned, where memory that R allocated
 * would stay until its next garbage collection, possibly across the next
 * fit of the same call. */
#include "r_host_vectors.h"

#include "r_constant_vectors.h"

#include <R.h>

#include <stdlib.h>
#include <string.h>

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

const double *HostDoubles::filled(double value, R_xlen_t n) {
    double *out = fresh(n);
    if (out != nullptr)
        for (R_xlen_t i = 0; i < n; ++i) out[i] = value;
    return out;
}

double *HostDoubles::copy_of(SEXP v) {
    const R_xlen_t n = XLENGTH(v);
    double *out = TYPEOF(v) == REALSXP ? fresh(n) : nullptr;
    if (out != nullptr && n > 0) memcpy(out, REAL_RO(v), (size_t)n * sizeof(double));
    return out;
}

const double *HostDoubles::values(SEXP v) {
    double constant = 0.0;
    if (qbr::constant_value(v, &constant)) return filled(constant, XLENGTH(v));
    if (TYPEOF(v) == REALSXP) return REAL_RO(v);
    if (TYPEOF(v) != INTSXP && TYPEOF(v) != LGLSXP) return nullptr;
    const R_xlen_t n = XLENGTH(v);
    double *out = fresh(n);
    if (out == nullptr) return nullptr;
    const int *in = TYPEOF(v) == INTSXP ? INTEGER_RO(v) : LOGICAL_RO(v);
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
        number_runs(INTEGER_RO(id), n, out);
    else
        number_runs(REAL_RO(id), n, out);
    return out;
}

namespace {

/* The first column of ones of a column-major matrix of p columns, or NULL. */
const double *ones_column(const double *M, int p, R_xlen_t rows) {
    for (int j = 0; j < p; ++j)
        if (all_ones(M + (R_xlen_t)j * rows, rows)) return M + (R_xlen_t)j * rows;
    return nullptr;
}

bool all_trials_one(SEXP n) {
    double constant = 0.0;
    if (qbr::constant_value(n, &constant)) return constant == 1.0;
    if (TYPEOF(n) != INTSXP) return false;
    const int *count = INTEGER_RO(n);
    const R_xlen_t rows = XLENGTH(n);
    for (R_xlen_t i = 0; i < rows; ++i)
        if (count[i] != 1) return false;
    return true;
}

}  // namespace

const double *HostDoubles::design(SEXP M, const double *X, int p, R_xlen_t rows) {
    double constant = 0.0;
    if (!qbr::constant_value(M, &constant)) return REAL_RO(M);
    const R_xlen_t len = XLENGTH(M);
    if (constant == 1.0 && len == rows && rows > 0) {
        const double *ones = ones_column(X, p, rows);
        if (ones != nullptr) return ones;
    }
    return filled(constant, len);
}

const double *HostDoubles::ones_for_trials(SEXP n, const double *X, int p, const double *Z,
                                           int q) {
    if (!all_trials_one(n)) return nullptr;
    const R_xlen_t rows = XLENGTH(n);
    const double *ones = ones_column(X, p, rows);
    return ones != nullptr ? ones : ones_column(Z, q, rows);
}

const int *host_ints(SEXP v) {
    double constant = 0.0;
    if (TYPEOF(v) != INTSXP && TYPEOF(v) != LGLSXP) return nullptr;
    if (qbr::constant_value(v, &constant)) return nullptr;
    const int *in = TYPEOF(v) == INTSXP ? INTEGER_RO(v) : LOGICAL_RO(v);
    const R_xlen_t n = XLENGTH(v);
    for (R_xlen_t i = 0; i < n; ++i)
        if (in[i] == NA_INTEGER) return nullptr;
    return in;
}

}  // namespace qbr
