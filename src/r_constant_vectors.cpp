/* Constant vectors as R's alternative representations (see
 * r_constant_vectors.h).  data1 holds the value and the length (both as
 * doubles); data2 the elements, once something has asked for them, after
 * which every method reads them there (they may have been changed in
 * place). */
#include "r_constant_vectors.h"

#include <R.h>
#include <R_ext/Altrep.h>

#include <climits>
#include <cmath>

#include "r_calls.h"

namespace {

R_altrep_class_t real_class, integer_class;

double value_of(SEXP x) { return REAL(R_altrep_data1(x))[0]; }

R_xlen_t length_of(SEXP x) {
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? XLENGTH(d2) : (R_xlen_t)REAL(R_altrep_data1(x))[1];
}

bool is_constant(SEXP x) {
    return ALTREP(x) && (R_altrep_inherits(x, real_class) || R_altrep_inherits(x, integer_class));
}

/* The elements in memory, made on the first request. */
SEXP elements(SEXP x) {
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue) return d2;
    const R_xlen_t n = length_of(x);
    const double v = value_of(x);
    if (R_altrep_inherits(x, real_class)) {
        d2 = PROTECT(Rf_allocVector(REALSXP, n));
        double *p = REAL(d2);
        for (R_xlen_t i = 0; i < n; ++i) p[i] = v;
    } else {
        d2 = PROTECT(Rf_allocVector(INTSXP, n));
        int *p = INTEGER(d2);
        const int iv = ISNAN(v) ? NA_INTEGER : (int)v;
        for (R_xlen_t i = 0; i < n; ++i) p[i] = iv;
    }
    R_set_altrep_data2(x, d2);
    UNPROTECT(1);
    return d2;
}

SEXP make_constant(double value, R_xlen_t n, bool integer) {
    SEXP state = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(state)[0] = value;
    REAL(state)[1] = (double)n;
    SEXP x = R_new_altrep(integer ? integer_class : real_class, state, R_NilValue);
    UNPROTECT(1);
    return x;
}

R_xlen_t length_method(SEXP x) { return length_of(x); }

Rboolean inspect_method(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
    Rprintf(" quibra constant %g x %.0f%s\n", value_of(x), (double)length_of(x),
            R_altrep_data2(x) != R_NilValue ? " (in memory)" : "");
    return TRUE;
}

/* A copy: a constant again while the elements are not in memory. */
SEXP duplicate_method(SEXP x, Rboolean) {
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue) return Rf_duplicate(d2);
    return make_constant(value_of(x), length_of(x), R_altrep_inherits(x, integer_class));
}

void *dataptr_method(SEXP x, Rboolean) { return DATAPTR(elements(x)); }

const void *dataptr_or_null_method(SEXP x) {
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? DATAPTR(d2) : nullptr;
}

double real_elt(SEXP x, R_xlen_t i) {
    SEXP d2 = R_altrep_data2(x);
    return d2 != R_NilValue ? REAL(d2)[i] : value_of(x);
}

int integer_elt(SEXP x, R_xlen_t i) {
    SEXP d2 = R_altrep_data2(x);
    if (d2 != R_NilValue) return INTEGER(d2)[i];
    const double v = value_of(x);
    return ISNAN(v) ? NA_INTEGER : (int)v;
}

/* A region of up to n elements from i into buf; returns how many. */
template <typename T, typename Elt>
R_xlen_t region(SEXP x, R_xlen_t i, R_xlen_t n, T *buf, Elt elt) {
    const R_xlen_t len = length_of(x);
    const R_xlen_t count = i >= len ? 0 : (n < len - i ? n : len - i);
    for (R_xlen_t k = 0; k < count; ++k) buf[k] = elt(x, i + k);
    return count;
}

R_xlen_t real_region(SEXP x, R_xlen_t i, R_xlen_t n, double *buf) {
    return region(x, i, n, buf, real_elt);
}

R_xlen_t integer_region(SEXP x, R_xlen_t i, R_xlen_t n, int *buf) {
    return region(x, i, n, buf, integer_elt);
}

/* min() and max() of elements not in memory are the value; NULL leaves
 * the rest (the elements in memory, an empty vector) to R. */
SEXP real_extreme(SEXP x, Rboolean) {
    if (R_altrep_data2(x) != R_NilValue || length_of(x) == 0 || ISNAN(value_of(x)))
        return nullptr;
    return Rf_ScalarReal(value_of(x));
}

SEXP integer_extreme(SEXP x, Rboolean) {
    if (R_altrep_data2(x) != R_NilValue || length_of(x) == 0 || ISNAN(value_of(x)))
        return nullptr;
    return Rf_ScalarInteger((int)value_of(x));
}

/* sum() of integers not in memory, where it stays an integer. */
SEXP integer_sum(SEXP x, Rboolean) {
    if (R_altrep_data2(x) != R_NilValue || ISNAN(value_of(x))) return nullptr;
    const double total = value_of(x) * (double)length_of(x);
    if (!(std::fabs(total) <= (double)INT_MAX)) return nullptr;
    return Rf_ScalarInteger((int)total);
}

int no_na_method(SEXP x) { return R_altrep_data2(x) == R_NilValue && !ISNAN(value_of(x)); }

void common_methods(R_altrep_class_t cls) {
    R_set_altrep_Length_method(cls, length_method);
    R_set_altrep_Inspect_method(cls, inspect_method);
    R_set_altrep_Duplicate_method(cls, duplicate_method);
    R_set_altvec_Dataptr_method(cls, dataptr_method);
    R_set_altvec_Dataptr_or_null_method(cls, dataptr_or_null_method);
}

}  // namespace

namespace qbr {

void register_constant_vectors(DllInfo *dll) {
    real_class = R_make_altreal_class("constant_real", "quibra", dll);
    common_methods(real_class);
    R_set_altreal_Elt_method(real_class, real_elt);
    R_set_altreal_Get_region_method(real_class, real_region);
    R_set_altreal_No_NA_method(real_class, no_na_method);
    R_set_altreal_Min_method(real_class, real_extreme);
    R_set_altreal_Max_method(real_class, real_extreme);
    integer_class = R_make_altinteger_class("constant_integer", "quibra", dll);
    common_methods(integer_class);
    R_set_altinteger_Elt_method(integer_class, integer_elt);
    R_set_altinteger_Get_region_method(integer_class, integer_region);
    R_set_altinteger_No_NA_method(integer_class, no_na_method);
    R_set_altinteger_Min_method(integer_class, integer_extreme);
    R_set_altinteger_Max_method(integer_class, integer_extreme);
    R_set_altinteger_Sum_method(integer_class, integer_sum);
}

bool constant_value(SEXP x, double *value) {
    if (!is_constant(x) || R_altrep_data2(x) != R_NilValue) return false;
    *value = value_of(x);
    return true;
}

}  // namespace qbr

/* constant_vector(value, n): n copies of one number, an integer vector
 * for an integer value, a double one otherwise, that holds no elements
 * until asked for them. */
extern "C" SEXP qb_r_constant_vector(SEXP value, SEXP n) {
    const double len = Rf_asReal(n);
    if (XLENGTH(value) != 1 || (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP) ||
        !R_FINITE(len) || len < 0 || len > (double)R_XLEN_T_MAX)
        Rf_error("quibra: a constant vector needs one number and a length");
    const bool integer = TYPEOF(value) == INTSXP;
    const double v = integer ? (INTEGER(value)[0] == NA_INTEGER ? NA_REAL : INTEGER(value)[0])
                             : REAL(value)[0];
    return make_constant(v, (R_xlen_t)len, integer);
}
