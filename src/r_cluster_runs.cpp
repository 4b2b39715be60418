/* The clusters of a fit hosted by R as runs of its rows: one pass over the
 * cluster variable, without the sorting and matching that R needs for rows
 * in any order.  Only the R build compiles this file. */
#include <R.h>
#include <climits>
#include <Rinternals.h>

#include "r_calls.h"

namespace {

/* Whether the identifiers never decrease and none is missing; counts the
 * runs of equal identifiers. */
template <typename T, typename Missing>
bool ascending_runs(const T *id, R_xlen_t n, Missing missing, R_xlen_t *runs) {
    *runs = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (missing(id[i])) return false;
        if (i > 0 && id[i] < id[i - 1]) return false;
        if (i == 0 || id[i] != id[i - 1]) *runs = *runs + 1;
    }
    return true;
}

/* index[i] (when index is not NULL): the run (1, 2, ...) of row i;
 * sizes[k]: the rows of run k. */
template <typename T>
void fill_runs(const T *id, R_xlen_t n, int *index, int *sizes) {
    int run = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i == 0 || id[i] != id[i - 1]) {
            run = run + 1;
            sizes[run - 1] = 0;
        }
        if (index != nullptr) index[i] = run;
        sizes[run - 1] = sizes[run - 1] + 1;
    }
}

}  // namespace

/* cluster_runs(id, with_index): for an integer or double vector whose values
 * never decrease and hold no NA, list(index, sizes), integer vectors (index
 * NULL unless with_index is TRUE); NULL for any other vector, whose runs R
 * finds by sorting. */
extern "C" SEXP qb_r_cluster_runs(SEXP id, SEXP with_index) {
    if (Rf_isObject(id) || (TYPEOF(id) != INTSXP && TYPEOF(id) != REALSXP)) return R_NilValue;
    const R_xlen_t n = XLENGTH(id);
    if (n > INT_MAX) return R_NilValue;
    R_xlen_t runs = 0;
    const bool ascending =
        TYPEOF(id) == INTSXP
            ? ascending_runs(INTEGER_RO(id), n, [](int v) { return v == NA_INTEGER; }, &runs)
            : ascending_runs(REAL_RO(id), n, [](double v) { return ISNAN(v); }, &runs);
    if (!ascending) return R_NilValue;
    const char *names[] = {"index", "sizes", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    /* Without the index the rows' run numbers go nowhere: only the sizes
     * are kept. */
    const bool indexed = Rf_asLogical(with_index) == TRUE;
    SEXP index = indexed ? Rf_allocVector(INTSXP, n) : R_NilValue;
    SET_VECTOR_ELT(out, 0, index);
    SEXP sizes = Rf_allocVector(INTSXP, runs);
    SET_VECTOR_ELT(out, 1, sizes);
    if (TYPEOF(id) == INTSXP)
        fill_runs(INTEGER_RO(id), n, indexed ? INTEGER(index) : nullptr, INTEGER(sizes));
    else
        fill_runs(REAL_RO(id), n, indexed ? INTEGER(index) : nullptr, INTEGER(sizes));
    UNPROTECT(1);
    return out;
}
