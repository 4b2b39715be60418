/* The average of the inverse logit over a Gauss-Hermite rule, and its
 * derivatives: the one sweep over the nodes that both deconvolutions of a
 * marginal mean, the marginal means of the fits and the R helpers take.
 *
 * At the nodes x_k = sigma z_k + eta, with p_k = antilogit(x_k) and
 * q_k = 1 - p_k, v_k = (p_k w_k) q_k and t_k = v_k (1 - 2 p_k), one sweep
 * forms, each sum a double from 0 added in node order,
 *   A   = sum p w          the average of p       (g(eta))
 *   B   = sum q w          the average of 1 - p
 *   M   = sum v            dA/deta
 *   S   = sum v z          dA/dsigma
 *   T   = sum t            d2A/deta2
 *   Tz  = sum t z          d2A/deta dsigma
 *   Tzz = sum t z z        d2A/dsigma2
 * Two forms of the node terms exist, each with its own arithmetic kept to
 * the bit: the published one, p = exp(x) / (exp(x) + 1), q = 1 - p and
 * t = ((p w)(1 - 2p)) q; and the one accurate in both tails, p = 1/(1 + e^-x)
 * and q = 1/(1 + e^x) each from its own exponential, t = v (q - p). */
#ifndef QUIBRA_QUADRATURE_RULE_AVERAGE_H
#define QUIBRA_QUADRATURE_RULE_AVERAGE_H

#include "../numeric/logistic_functions.h"

namespace qb {

struct RuleSums {
    double A, B, M, S, T, Tz, Tzz;
};

/* The published node terms: q by subtraction, which is 0 wherever p has
 * rounded to 1. */
struct PublishedNodes {
    static void probabilities(double x, double *p, double *q) {
        *p = antilogit(x);
        *q = 1.0 - *p;
    }
    static double curvature(double pw, double v, double p, double q) {
        (void)v;
        return pw * (1.0 - 2.0 * p) * q;
    }
};

/* The node terms accurate in both tails: p and q each with full relative
 * accuracy, also where the other is close to 1. */
struct TailNodes {
    static void probabilities(double x, double *p, double *q) {
        *p = logistic(x);
        *q = logistic(-x);
    }
    static double curvature(double pw, double v, double p, double q) {
        (void)pw;
        return v * (q - p);
    }
};

/* Which sums a sweep forms: A and B alone, or all seven. */
enum class RuleSumsWanted { kAverages, kAll };

/* One sweep over the n nodes z and weights w at (eta, sigma). */
template <class Nodes>
inline RuleSums rule_sums(double eta, double sigma, const double *z, const double *w, int n,
                          RuleSumsWanted wanted) {
    RuleSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < n; ++k) {
        double p, q;
        Nodes::probabilities(sigma * z[k] + eta, &p, &q);
        const double pw = p * w[k];
        s.A += pw;
        s.B += q * w[k];
        if (wanted == RuleSumsWanted::kAverages) continue;
        const double v = pw * q, t = Nodes::curvature(pw, v, p, q);
        s.M += v;
        s.S += v * z[k];
        s.T += t;
        s.Tz += t * z[k];
        s.Tzz += t * z[k] * z[k];
    }
    return s;
}

}  // namespace qb

#endif
