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
 * Two forms of the node terms exist: the published one, p = exp(x) /
 * (exp(x) + 1), q = 1 - p and t = ((p w)(1 - 2p)) q, its arithmetic kept
 * to the bit; and the one accurate in both tails, p and q from the one
 * exponential exp(-|x|) and t = v (q - p), whose exponentials come from the
 * vector maths (numeric/vector_math.h). */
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
    static double complement(double p) { return 1.0 - p; }
    static void probabilities(double x, double *p, double *q) {
        *p = antilogit(x);
        *q = complement(*p);
    }
    static double curvature(double pw, double v, double p, double q) {
        (void)v;
        return pw * (1.0 - 2.0 * p) * q;
    }
};

/* The node terms accurate in both tails: p and q each with full relative
 * accuracy, also where the other is close to 1, both from the one
 * exponential e = exp(-|x|): the larger of the two is 1 / (1 + e), the
 * smaller e / (1 + e). */
struct TailNodes {
    static void probabilities(double x, double e, double *p, double *q) {
        /* The sign selects the factors (1 or e) of 1 / (1 + e), which
         * compiles without a branch that random signs would mispredict. */
        const double larger = 1.0 / (1.0 + e);
        const bool positive = x >= 0.0;
        *p = (positive ? 1.0 : e) * larger;
        *q = (positive ? e : 1.0) * larger;
    }
    static double curvature(double pw, double v, double p, double q) {
        (void)pw;
        return v * (q - p);
    }
};

/* Which sums a sweep forms: A and B; A, B and M (a Newton step); or all. */
enum class RuleSumsWanted { kAverages, kSlope, kAll };

/* The terms of node k, with weight wk and node zk, added into s. */
template <class Nodes>
inline void add_node(double p, double q, double wk, double zk, RuleSumsWanted wanted,
                     RuleSums *s) {
    const double pw = p * wk;
    s->A += pw;
    s->B += q * wk;
    if (wanted == RuleSumsWanted::kAverages) return;
    const double v = pw * q;
    s->M += v;
    if (wanted == RuleSumsWanted::kSlope) return;
    const double t = Nodes::curvature(pw, v, p, q);
    s->S += v * zk;
    s->T += t;
    s->Tz += t * zk;
    s->Tzz += t * zk * zk;
}

/* One sweep over the n nodes z and weights w at (eta, sigma); where kept
 * is not NULL, each p_k is stored in kept[k]. */
template <class Nodes>
inline RuleSums rule_sums(double eta, double sigma, const double *z, const double *w, int n,
                          RuleSumsWanted wanted, double *kept = nullptr) {
    RuleSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < n; ++k) {
        double p, q;
        Nodes::probabilities(sigma * z[k] + eta, &p, &q);
        if (kept != nullptr) kept[k] = p;
        add_node<Nodes>(p, q, w[k], z[k], wanted, &s);
    }
    return s;
}

/* The sweep of the tail form: the exponentials of all nodes at once, by
 * the vector maths, then the sums in node order.  Where kept_p and kept_q
 * are not NULL, p_k and q_k are stored there. */
RuleSums tail_rule_sums(double eta, double sigma, const double *z, const double *w, int n,
                        RuleSumsWanted wanted, double *kept_p, double *kept_q);

/* Every sum from the p_k and q_k that a sweep of the tail form kept. */
RuleSums tail_sums_from_kept(const double *kept_p, const double *kept_q, const double *z,
                             const double *w, int n);

template <>
inline RuleSums rule_sums<TailNodes>(double eta, double sigma, const double *z, const double *w,
                                     int n, RuleSumsWanted wanted, double *kept) {
    return tail_rule_sums(eta, sigma, z, w, n, wanted, kept, nullptr);
}

/* Every sum from the p_k that a sweep of the published form kept: the same
 * bits as that sweep with every sum wanted, without its exponentials. */
inline RuleSums published_sums_from_kept(const double *kept, const double *z, const double *w,
                                         int n) {
    RuleSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < n; ++k)
        add_node<PublishedNodes>(kept[k], PublishedNodes::complement(kept[k]), w[k], z[k],
                                 RuleSumsWanted::kAll, &s);
    return s;
}

}  // namespace qb

#endif
