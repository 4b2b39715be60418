/* The safeguarded solve of a marginal mean for its conditional intercept,
 * with the implicit derivatives of the solution.  Internal to the library:
 * the default fitting path uses it; the published entry point keeps
 * deconvolve_GH. */
#ifndef QUIBRA_QUADRATURE_CONDITIONAL_INTERCEPT_H
#define QUIBRA_QUADRATURE_CONDITIONAL_INTERCEPT_H

namespace qb {

/* The five derivatives of the conditional intercept eta(l, sigma):
 * d/dl, d/dsigma, d2/dl2, d2/dl dsigma, d2/dsigma2. */
struct InterceptDerivatives {
    double l, s, ll, ls, ss;
};

/* The conditional intercept eta whose average over the rule reproduces the
 * marginal logit l:  logit( sum_k w_k antilogit(eta + sigma z_k) / sum_k w_k )
 * = l.  Newton's method on that logit, which increases in eta and is close
 * to linear in both tails, kept inside a bracket by bisection.  *eta holds
 * the start value on entry and the solution on return.  The derivatives are
 * those of the implicit solution at the returned eta.  Returns false, leaving
 * *eta at the start value, when no finite solution was found. */
bool solve_conditional_intercept(double l, double sigma, const double *z, const double *w,
                                 int n, double *eta, InterceptDerivatives *d);

}  // namespace qb

#endif
