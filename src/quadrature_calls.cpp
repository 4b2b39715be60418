/* The .Call routines through which R takes its Gauss-Hermite rules and its
 * deconvolutions from the library, so that predictions on new data use the
 * numbers of the fit.  Only the R build compiles this file. */
#include <limits.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "quadrature/quadrature.h"
#include "quadrature/rule_average.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"
#include "quadrature/stored_rules.h"
#include "r_calls.h"

namespace {

/* The kinds of rule that gh_rule hands out. */
enum RuleKind { RULE_TABLE = 0, RULE_COMPUTED = 1 };

int scalar_int(SEXP x, const char *what) {
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] == NA_INTEGER)
        Rf_error("'%s' must be one integer", what);
    return INTEGER(x)[0];
}

void check_doubles(SEXP x, const char *what) {
    if (TYPEOF(x) != REALSXP) Rf_error("'%s' must be a double vector", what);
}

/* list(first_name = first, second_name = second); both must be protected by
 * the caller. */
SEXP named_pair(const char *first_name, SEXP first, const char *second_name, SEXP second) {
    SEXP pair = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(pair, 0, first);
    SET_VECTOR_ELT(pair, 1, second);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar(first_name));
    SET_STRING_ELT(names, 1, Rf_mkChar(second_name));
    Rf_setAttrib(pair, R_NamesSymbol, names);
    UNPROTECT(2);
    return pair;
}

}  // namespace

/* gh_rule(nquad, kind): list(nodes, weights) of the nquad-point rule of the
 * kind given.  Kind 0 is the library's stored table (3, 5, 10, 20 or 50
 * points), kind 1 the rule it computes for the modern path (1 to 100). */
SEXP qb_call_gh_rule(SEXP nquad, SEXP kind) {
    const int q = scalar_int(nquad, "nquad");
    const int k = scalar_int(kind, "kind");
    if (k != RULE_TABLE && k != RULE_COMPUTED)
        Rf_error("'kind' must be 0 (the stored rules) or 1 (computed), not %d", k);
    if (k == RULE_COMPUTED && (q < 1 || q > qb::kMaxComputedPoints))
        Rf_error("the library computes Gauss-Hermite rules of 1 to %d points, not %d",
                 qb::kMaxComputedPoints, q);
    const double *nodes = nullptr, *weights = nullptr;
    if (k == RULE_TABLE && !qb::stored_rule(q, &nodes, &weights))
        Rf_error("the library stores Gauss-Hermite rules of 3, 5, 10, 20 and 50 points, not %d", q);
    SEXP z = PROTECT(Rf_allocVector(REALSXP, q));
    SEXP w = PROTECT(Rf_allocVector(REALSXP, q));
    if (k == RULE_TABLE) {
        memcpy(REAL(z), nodes, (size_t)q * sizeof(double));
        memcpy(REAL(w), weights, (size_t)q * sizeof(double));
    } else {
        qb::hermite_rule(q, REAL(z), REAL(w));
    }
    SEXP rule = named_pair("nodes", z, "weights", w);
    UNPROTECT(2);
    return rule;
}

/* gh_deconvolve(mu, sigma, start, nodes, weights): for each i, the
 * conditional intercept eta_i with sum_k w_k antilogit(eta_i + sigma_i z_k)
 * = mu_i by the library's deconvolve_GH started from start_i, as
 * list(eta, err); err_i is 1 where the iteration did not meet its step
 * tolerance, and eta_i is then where it stopped. */
namespace {

/* The arguments of the two deconvolutions: one value, one SD and one start
 * per observation, and one rule. */
int check_deconvolution(SEXP value, const char *value_name, SEXP sigma, SEXP start, SEXP nodes,
                        SEXP weights) {
    check_doubles(value, value_name);
    check_doubles(sigma, "sigma");
    check_doubles(start, "start");
    check_doubles(nodes, "nodes");
    check_doubles(weights, "weights");
    const R_xlen_t n = XLENGTH(value);
    if (XLENGTH(sigma) != n || XLENGTH(start) != n)
        Rf_error("'%s', 'sigma' and 'start' must have the same length", value_name);
    if (XLENGTH(nodes) != XLENGTH(weights) || XLENGTH(nodes) < 1 || XLENGTH(nodes) > INT_MAX)
        Rf_error("'nodes' and 'weights' must be one rule: equal lengths of at least 1");
    return (int)XLENGTH(nodes);
}

}  // namespace

SEXP qb_call_gh_deconvolve(SEXP mu, SEXP sigma, SEXP start, SEXP nodes, SEXP weights) {
    const int q = check_deconvolution(mu, "mu", sigma, start, nodes, weights);
    const R_xlen_t n = XLENGTH(mu);
    /* deconvolve_GH takes the rule by non-const address; it only reads it. */
    double *z = (double *)R_alloc((size_t)q, sizeof(double));
    double *w = (double *)R_alloc((size_t)q, sizeof(double));
    memcpy(z, REAL(nodes), (size_t)q * sizeof(double));
    memcpy(w, REAL(weights), (size_t)q * sizeof(double));

    SEXP eta = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP err = PROTECT(Rf_allocVector(INTSXP, n));
    const double *m = REAL(mu), *s = REAL(sigma), *e0 = REAL(start);
    for (R_xlen_t i = 0; i < n; ++i) {
        double e = e0[i], el, es, ell, els, ess;
        int failed = 0;
        deconvolve_GH(&e, &el, &es, &ell, &els, &ess, m[i], s[i], z, w, q, &failed);
        REAL(eta)[i] = e;
        INTEGER(err)[i] = failed;
    }
    SEXP result = named_pair("eta", eta, "err", err);
    UNPROTECT(2);
    return result;
}

/* gh_solve_intercept(l, sigma, start, nodes, weights): the modern path's
 * deconvolution of marginal logits l, on the logit scale, as list(eta, err);
 * err_i is 1 where no finite solution was found (eta_i is then its start). */
SEXP qb_call_gh_solve_intercept(SEXP l, SEXP sigma, SEXP start, SEXP nodes, SEXP weights) {
    const int q = check_deconvolution(l, "l", sigma, start, nodes, weights);
    const R_xlen_t n = XLENGTH(l);
    SEXP eta = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP err = PROTECT(Rf_allocVector(INTSXP, n));
    const double *lv = REAL(l), *s = REAL(sigma), *e0 = REAL(start);
    for (R_xlen_t i = 0; i < n; ++i) {
        double e = e0[i];
        qb::InterceptDerivatives d;
        const bool found =
            qb::solve_conditional_intercept(lv[i], s[i], REAL(nodes), REAL(weights), q, &e, &d);
        REAL(eta)[i] = e;
        INTEGER(err)[i] = found ? 0 : 1;
    }
    SEXP result = named_pair("eta", eta, "err", err);
    UNPROTECT(2);
    return result;
}

/* gh_average(eta, sigma, nodes, weights, tails): for each i the rule's
 * average of the inverse logit at conditional logit eta_i and SD sigma_i,
 * with its slopes, as list(A, B, M, S): the averages of p and of 1 - p, and
 * dA/deta and dA/dsigma.  tails TRUE takes the node terms of the modern path
 * (each tail to full relative accuracy), FALSE those of the published one. */
SEXP qb_call_gh_average(SEXP eta, SEXP sigma, SEXP nodes, SEXP weights, SEXP tails) {
    check_doubles(eta, "eta");
    check_doubles(sigma, "sigma");
    check_doubles(nodes, "nodes");
    check_doubles(weights, "weights");
    if (TYPEOF(tails) != LGLSXP || XLENGTH(tails) != 1 || LOGICAL(tails)[0] == NA_LOGICAL)
        Rf_error("'tails' must be TRUE or FALSE");
    const R_xlen_t n = XLENGTH(eta);
    if (XLENGTH(sigma) != n) Rf_error("'eta' and 'sigma' must have the same length");
    if (XLENGTH(nodes) != XLENGTH(weights) || XLENGTH(nodes) < 1 || XLENGTH(nodes) > INT_MAX)
        Rf_error("'nodes' and 'weights' must be one rule: equal lengths of at least 1");
    const int q = (int)XLENGTH(nodes);
    const bool tail_form = LOGICAL(tails)[0] != 0;
    const char *names[] = {"A", "B", "M", "S"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 4));
    double *out[4];
    for (int c = 0; c < 4; ++c) {
        SET_VECTOR_ELT(result, c, Rf_allocVector(REALSXP, n));
        SET_STRING_ELT(result_names, c, Rf_mkChar(names[c]));
        out[c] = REAL(VECTOR_ELT(result, c));
    }
    Rf_setAttrib(result, R_NamesSymbol, result_names);
    const double *e = REAL(eta), *s = REAL(sigma), *z = REAL(nodes), *w = REAL(weights);
    for (R_xlen_t i = 0; i < n; ++i) {
        const qb::RuleSums u =
            tail_form ? qb::rule_sums<qb::TailNodes>(e[i], s[i], z, w, q, qb::RuleSumsWanted::kAll)
                      : qb::rule_sums<qb::PublishedNodes>(e[i], s[i], z, w, q,
                                                          qb::RuleSumsWanted::kAll);
        out[0][i] = u.A;
        out[1][i] = u.B;
        out[2][i] = u.M;
        out[3][i] = u.S;
    }
    UNPROTECT(2);
    return result;
}
