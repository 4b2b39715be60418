/* Computed Gauss-Hermite rules of any size, and the safeguarded solve of a
 * marginal mean for its conditional intercept.  Internal to the library:
 * the modern fitting path uses them; the published entry point keeps the
 * stored tables and deconvolve_GH. */
#ifndef QUIBRA_QUADRATURE_RULES_H
#define QUIBRA_QUADRATURE_RULES_H

namespace qb {

/* The largest rule that hermite_rule computes. */
const int kMaxComputedPoints = 100;

/* The n-point Gauss-Hermite rule for the standard normal density: nodes
 * z[0] < ... < z[n-1] and weights w[k] that integrate every polynomial of
 * degree below 2n exactly.  Returns false for n outside 1..100. */
bool hermite_rule(int n, double *z, double *w);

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
