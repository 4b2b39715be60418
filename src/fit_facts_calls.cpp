/* The .Call routines through which R reads what the library defines about
 * a fit: its status codes by name, the size of its deconvolution rule and
 * the settings its published entry point serves.  Only the R build
 * compiles this file. */
#include <R.h>
#include <Rinternals.h>

#include "estimator/fit_constants.h"
#include "r_calls.h"

namespace {

int integer_argument(SEXP x, const char *what) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
        Rf_error("'%s' must be one integer", what);
    return INTEGER(x)[0];
}

}  // namespace

/* qb_r_status_codes(): the codes of the statuses, named by their
 * identifiers, in the order of the codes. */
SEXP qb_call_status_codes(void) {
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, qb::kStatusCount));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, qb::kStatusCount));
    for (int k = 0; k < qb::kStatusCount; ++k) {
        INTEGER(codes)[k] = qb::kStatuses[k].code;
        SET_STRING_ELT(names, k, Rf_mkChar(qb::kStatuses[k].identifier));
    }
    Rf_setAttrib(codes, R_NamesSymbol, names);
    UNPROTECT(2);
    return codes;
}

/* qb_r_deconvolution_points(rule, points, requested): the number of points
 * of the rule that deconvolves the marginal means of such a fit. */
SEXP qb_call_deconvolution_points(SEXP rule, SEXP points, SEXP requested) {
    return Rf_ScalarInteger(qb::deconvolution_points(integer_argument(rule, "rule"),
                                                     integer_argument(points, "points"),
                                                     integer_argument(requested, "requested")));
}

/* qb_r_published_entry(rule, steps, has_offset): whether the published
 * entry point serves these settings. */
SEXP qb_call_published_entry(SEXP rule, SEXP steps, SEXP has_offset) {
    if (TYPEOF(has_offset) != LGLSXP || XLENGTH(has_offset) != 1 ||
        LOGICAL(has_offset)[0] == NA_LOGICAL)
        Rf_error("'has_offset' must be TRUE or FALSE");
    return Rf_ScalarLogical(qb::published_entry_serves(integer_argument(rule, "rule"),
                                                      integer_argument(steps, "steps"),
                                                      LOGICAL(has_offset)[0] != 0));
}
