/* R's door to the fit of three-level data: quibra_fit with a unit
 * identifier and the unit level's SD design.  Only the R build compiles
 * this file. */
#include <R.h>
#include <Rinternals.h>

#include <string.h>

#include "estimator/nested_fit.h"
#include "estimator/quibra_fit.h"
#include "r_calls.h"

/* fit_nested(model, dims = c(p, q3, q2, nobs, nclust, nunits), cluster_id,
 *            unit_id, y, n, X, Z3, Z2, offset, beta, alpha (q3 + q2),
 *            options = c(points, maxiter, deconvolution_points, threads[,
 *                        score_only[, steps[, start[, check, free (npar)]]]]),
 *            reals = c(tol, lambda[, logL, loglik_tolerance, step_tolerance,
 *                      V (npar x npar)]), fixed)
 * With check 1 the fit starts with the check of the smaller rule's fit
 * whose log-likelihood and covariance follow in reals (NestedRuleCheck);
 * rule_check is then c(loglik_change, step_se, settled). */
extern "C" SEXP qb_r_fit_nested(SEXP model, SEXP dims, SEXP cluster_id, SEXP unit_id, SEXP y,
                                SEXP n, SEXP X, SEXP Z3, SEXP Z2, SEXP offset, SEXP beta,
                                SEXP alpha, SEXP options, SEXP reals, SEXP fixed) {
    const int *dm = INTEGER(dims), *op = INTEGER(options);
    const int p = dm[0], q3 = dm[1], q2 = dm[2], nobs = dm[3], nclust = dm[4], nunits = dm[5];
    const int npar = p + q3 + q2;
    if (XLENGTH(cluster_id) != nobs || XLENGTH(unit_id) != nobs || XLENGTH(y) != nobs ||
        XLENGTH(n) != nobs || XLENGTH(X) != (R_xlen_t)nobs * p ||
        XLENGTH(Z3) != (R_xlen_t)nobs * q3 || XLENGTH(Z2) != (R_xlen_t)nobs * q2 ||
        XLENGTH(beta) != p || XLENGTH(alpha) != q3 + q2 ||
        (!Rf_isNull(offset) && XLENGTH(offset) != nobs) ||
        (!Rf_isNull(fixed) && XLENGTH(fixed) != npar))
        Rf_error("quibra: a vector passed to the fit does not have the length that dims says");

    qb_data d;
    memset(&d, 0, sizeof d);
    d.model = Rf_asInteger(model);
    d.p = p;
    d.q = q3;
    d.nobs = nobs;
    d.nclust = nclust;
    d.cluster_id = REAL(cluster_id);
    d.y = REAL(y);
    d.n = REAL(n);
    d.X = REAL(X);
    d.Z = REAL(Z3);
    d.offset = Rf_isNull(offset) ? nullptr : REAL(offset);
    d.unit_id = REAL(unit_id);
    d.nunits = nunits;
    d.q2 = q2;
    d.Z2 = REAL(Z2);

    qb_options o;
    qb_default_options(&o);
    o.points = op[0];
    o.maxiter = op[1];
    o.deconvolution_points = op[2];
    o.threads = op[3];
    if (XLENGTH(options) > 5) o.steps = op[5];
    /* start 1: beta from the library's logistic fit of the data. */
    if (XLENGTH(options) > 6) o.start = op[6];
    o.tol = REAL(reals)[0];
    o.lambda = REAL(reals)[1];
    o.fixed = Rf_isNull(fixed) ? nullptr : INTEGER(fixed);

    qb::NestedRuleCheck check;
    const bool checked = XLENGTH(options) > 7 && op[7] != 0;
    if (checked) {
        if (XLENGTH(options) != 8 + npar || XLENGTH(reals) != 5 + (R_xlen_t)npar * npar)
            Rf_error("quibra: the check of the rule needs free (npar) and V (npar x npar)");
        const double *re = REAL(reals);
        check.free = op + 8;
        check.logL = re[2];
        check.loglik_tolerance = re[3];
        check.step_tolerance = re[4];
        check.V = re + 5;
    }

    const char *names[] = {"beta", "alpha", "eta", "fitted", "covariance", "cluster_scores",
                           "ranef_mean", "ranef_sd", "unit_ranef_mean", "unit_ranef_sd",
                           "sd", "sd2", "logL", "last_step", "status", "iterations",
                           "deconvolution_failures", "mode_failures", "information_pd",
                           "diverging", "interrupt", "rule_check", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    auto slot = [out](int i, R_xlen_t len) {
        SEXP v = Rf_allocVector(REALSXP, len);
        SET_VECTOR_ELT(out, i, v);
        return REAL(v);
    };
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = slot(0, p);
    r.alpha = slot(1, q3 + q2);
    memcpy(r.beta, REAL(beta), (size_t)p * sizeof(double));
    memcpy(r.alpha, REAL(alpha), (size_t)(q3 + q2) * sizeof(double));
    r.eta = slot(2, nobs);
    r.fitted = slot(3, nobs);
    /* score_only (with maxiter 0): the log-likelihood and the cluster
     * scores, without the information. */
    const bool score_only = XLENGTH(options) > 4 && op[4] != 0;
    double *cov = slot(4, (R_xlen_t)npar * npar);
    r.covariance = score_only ? nullptr : cov;
    if (score_only)
        for (R_xlen_t e = 0; e < (R_xlen_t)npar * npar; ++e) cov[e] = NA_REAL;
    r.cluster_scores = slot(5, (R_xlen_t)nclust * npar);
    r.ranef_mean = slot(6, nclust);
    r.ranef_sd = slot(7, nclust);
    r.unit_ranef_mean = slot(8, nunits);
    r.unit_ranef_sd = slot(9, nunits);
    r.sd = slot(10, nobs);
    r.sd2 = slot(11, nobs);
    SEXP dv = Rf_allocVector(INTSXP, npar);
    SET_VECTOR_ELT(out, 19, dv);
    r.diverging = INTEGER(dv);
    memset(r.diverging, 0, (size_t)npar * sizeof(int));
    qb::set_nested_rule_check(checked ? &check : nullptr);
    SEXP caught = PROTECT(qb_r_run_watched_fit(&d, &o, &r));
    qb::set_nested_rule_check(nullptr);
    SET_VECTOR_ELT(out, 20, caught);
    if (checked) {
        double *c = slot(21, 3);
        c[0] = check.done ? check.loglik_change : NA_REAL;
        c[1] = check.done && !ISNAN(check.step_se) ? check.step_se : NA_REAL;
        c[2] = check.done && check.settled ? 1.0 : 0.0;
    }
    qb_r_set_fit_scalars(out, 12, &r);
    UNPROTECT(2);
    return out;
}
