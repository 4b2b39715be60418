/* Nested adaptive quadrature of one cluster of three-level data.
 *
 * The joint log integrand of cluster i in its effects zeta = (b, c_1 .. c_J),
 *   h(b, c) = sum_k l_k(x_k) - b^2/2 - sum_j c_j^2/2,
 *   x_k = eta_k + sigma3_k b + sigma2_k c_j(k),
 * is jointly concave.  With, at x_k, a = y - n p (dl/dx), v = -n p (1 - p)
 * (d2l/dx2) and v3 = v (1 - 2p) (d3l/dx3):
 *
 * Outer rule.  Centred at the mode bhat of the profile P(b) = max_c h(b, c)
 * (the b part of the joint mode), scaled by S = (-P''(bhat))^(-1/2), where
 * P'' = H_bb - sum_j H_bj^2 / H_jj is the curvature of the integrand in b
 * once each c_j has been integrated out to the order of the Laplace rule:
 *   H_bb = sum_k v sigma3^2 - 1,  H_bj = sum_(k in j) v sigma3 sigma2,
 *   H_jj = sum_(k in j) v sigma2^2 - 1.
 * b_m = bhat + S z_m with log weight log w_m + log S + (z_m^2 - b_m^2)/2.
 *
 * Inner rule.  At each b_m, unit j's integrand in c is centred at its own
 * mode chat_j(b_m) and scaled by s_j = (-h_cc)^(-1/2); c_n = chat + s z_n
 * with log weight log w_n + log s + (z_n^2 - c_n^2)/2, and
 *   log g_jm = log sum_n exp(log weight_n + sum_(k in j) l_k(x_k)),
 *   log L_i = log sum_m exp(log weight_m + sum_j log g_jm).
 *
 * The score differentiates exactly that value, the nodes moving with theta.
 * For the inner rule of unit j, with psi = (theta, b) and rho_n the
 * weights of its nodes in g_jm, as for the one-level adaptive rule:
 *   d log g / d psi = sum_n rho_n d/dpsi sum_k l_k (nodes held)
 *                   + d log s + sum_n rho_n h'(c_n) (d chat + z_n s d log s),
 *   d chat / d psi = -h_c,psi / h_cc,
 *   d log s / d psi = -(h_cc,psi + h_ccc d chat / d psi) / (2 h_cc),
 * h'(c) = sum_k a sigma2 - c the slope of the unit's log integrand.  The
 * outer nodes move with the joint mode, d zeta / d theta = -H^-1 h_zeta,theta
 * (H arrowhead, solved through its Schur complement), and
 *   d log S / d theta = -(d P'' / d theta) / (2 P''),
 * whose total derivatives of H_bb, H_bj, H_jj carry v3 times the total
 * derivative of each x_k, the joint mode moving.  With
 * d b_m = d bhat + z_m S d log S, node m's log integrand changes by
 *   d log S - b_m d b_m + sum_j (d log g_jm / d theta + d log g_jm / d b d b_m),
 * and the score is its average under the weights of the outer nodes. */
#include <math.h>
#include <string.h>

#include "../host/host.h"
#include "../numeric/vector_math.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "binomial.h"
#include "nested_pass.h"

namespace qb {

struct NestedScratch {
    int np, max_m, max_units, outer_n, inner_n;
    /* per observation of the cluster */
    double *eta, *s3, *s2, *A, *shift, *a, *v, *v3, *ra, *mode_p; /* mode_p: p at a unit's mode */
    double *node_a; /* max_m * inner_n: a at the inner nodes of one unit, row by row */
    /* per unit */
    double *chat, *Hbj, *Hjj, *dc; /* dc: max_units * np */
    /* np vectors */
    double *db, *dlogS, *xp, *gb, *t1, *t2, *t3, *e_theta;
    /* outer nodes */
    double *node_lw, *E, *mc, *mc2; /* K, K np, K J, K J */
    /* inner nodes */
    double *inner_ll, *inner_c, *inner_slope;
    double *inner_product, *inner_exp; /* the nodes' products of factors, e^(sigma2 s z_n) */
    /* The joint mode of the last evaluation (b, then each unit's c at b)
     * and the start of the next one's search when warm. */
    double *warm_chat, *warm_eta; /* warm_eta: each row's conditional intercept */
    double *centre_chat, *centre_eta;
    double last_b, warm_b;
    bool last_found, warm, warm_modes;
    /* the central differences */
    double *theta, *u_plus, *u_minus;
    void *block;
};

namespace {

/* The one-point rule: node 0, weight 1, for an effect whose SD is 0 on
 * every row it enters. */
const double kZeroNode = 0.0, kZeroLogWeight = 0.0;
/* The average of antilogit(eta + tau z) over z standard normal is close to
 * antilogit(eta / sqrt(1 + kAttenuation tau^2)). */
const double kAttenuation = 0.346;
/* Products of likelihoods are kept above this. */
const double kSmallestFactor = 1e-250;

struct ClusterView {
    int r0, m, j0, J;
};

ClusterView view_of(const NestedModel &M, int i) {
    ClusterView c;
    c.r0 = M.cluster_begin[i];
    c.m = M.cluster_begin[i + 1] - c.r0;
    c.j0 = M.cluster_units[i];
    c.J = M.cluster_units[i + 1] - c.j0;
    return c;
}

inline double Z3(const NestedModel &M, int row, int t) { return M.Z3[(long long)t * M.nobs + row]; }
inline double Z2(const NestedModel &M, int row, int t) { return M.Z2[(long long)t * M.nobs + row]; }

/* The derivatives of one observation's log-likelihood in its logit x. */
struct Slopes {
    double l, a, v, v3;
};

/* a, v and v3 of an observation from its probability p (l not formed). */
inline Slopes slopes_of(double y, double n, double p) {
    Slopes s{0.0, 0.0, 0.0, 0.0};
    if (n == 0.0 && y == 0.0) return s;
    s.a = y - n * p;
    s.v = -n * p * (1.0 - p);
    s.v3 = s.v * (1.0 - 2.0 * p);
    return s;
}

/* Whether every SD of a unit's (or a cluster's) m rows is 0. */
bool all_zero(const double *sd, int m) {
    for (int k = 0; k < m; ++k)
        if (sd[k] != 0.0) return false;
    return true;
}

/* log sum_k exp(v_k), from the largest, with the weights exp(v_k) / sum
 * into w (which may be v) where that is finite. */
double log_sum_exp_weights(const double *v, int n, double *w) {
    double top = v[0];
    for (int k = 1; k < n; ++k)
        if (v[k] > top) top = v[k];
    if (!(top > -HUGE_VAL && top < HUGE_VAL)) {
        for (int k = 0; k < n; ++k) w[k] = exp(v[k] - top);
        return top;
    }
    for (int k = 0; k < n; ++k) w[k] = v[k] - top;
    exp_array(w, w, n);
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += w[k];
    const double inverse = 1.0 / s;
    for (int k = 0; k < n; ++k) w[k] = w[k] * inverse;
    return top + log(s);
}

/* log sum_k exp(v_k), from the largest. */
double log_sum_exp(const double *v, int n) {
    double top = v[0];
    for (int k = 1; k < n; ++k)
        if (v[k] > top) top = v[k];
    if (!(top > -HUGE_VAL && top < HUGE_VAL)) return top;
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += exp(v[k] - top);
    return top + log(s);
}

/* The partial derivatives of x_k in theta at fixed (b, c):
 *   x'_k = A_k + b dsigma3_k + c dsigma2_k,
 * with dsigma3 = sigma3 Z3 in alpha3's block, dsigma2 = sigma2 Z2 in
 * alpha2's block, and A_k the derivatives of eta_k (X in beta's block;
 * in the marginalized model X eta_l and eta_tau dtau). */
void partials(const NestedModel &M, const NestedScratch *s, int row, int k, double b, double c,
              double *xp) {
    const int p = M.p, q3 = M.q3, q2 = M.q2, np = M.npar;
    const double *A = s->A + (long long)k * np;
    for (int r = 0; r < np; ++r) xp[r] = A[r];
    for (int t = 0; t < q3; ++t) xp[p + t] += b * (s->s3[k] * Z3(M, row, t));
    for (int t = 0; t < q2; ++t) xp[p + q3 + t] += c * (s->s2[k] * Z2(M, row, t));
}

/* dsigma3_k and dsigma2_k in component r (0 outside their blocks). */
inline double dsigma3(const NestedModel &M, const NestedScratch *s, int row, int k, int r) {
    const int t = r - M.p;
    return t >= 0 && t < M.q3 ? s->s3[k] * Z3(M, row, t) : 0.0;
}
inline double dsigma2(const NestedModel &M, const NestedScratch *s, int row, int k, int r) {
    const int t = r - M.p - M.q3;
    return t >= 0 && t < M.q2 ? s->s2[k] * Z2(M, row, t) : 0.0;
}

/* The per-observation quantities at theta: eta, the two SDs and A. */
void prepare(const NestedModel &M, const double *theta, const ClusterView &cv, NestedScratch *s,
             NestedClusterFacts *facts) {
    const int p = M.p, q3 = M.q3, q2 = M.q2, np = M.npar;
    const double *beta = theta, *a3 = theta + p, *a2 = theta + p + q3;
    for (int k = 0; k < cv.m; ++k) {
        const int row = cv.r0 + k;
        double l = 0.0;
        for (int r = 0; r < p; ++r) l += M.X[(long long)r * M.nobs + row] * beta[r];
        if (M.offset != nullptr) l += M.offset[row];
        double ls3 = 0.0, ls2 = 0.0;
        for (int t = 0; t < q3; ++t) ls3 += Z3(M, row, t) * a3[t];
        for (int t = 0; t < q2; ++t) ls2 += Z2(M, row, t) * a2[t];
        const double sd3 = exp(ls3), sd2 = exp(ls2);
        s->s3[k] = sd3;
        s->s2[k] = sd2;
        double *A = s->A + (long long)k * np;
        for (int r = 0; r < np; ++r) A[r] = 0.0;
        double eta = l, el = 1.0, et = 0.0;
        const double tau = sqrt(sd3 * sd3 + sd2 * sd2);
        if (M.model == 1 && tau > 0.0) {
            InterceptDerivatives d{0.0, 0.0, 0.0, 0.0, 0.0};
            /* The search starts from the solution at a neighbouring theta
             * where there is one, else from the marginal logit scaled up as
             * the logistic-normal average attenuates it. */
            double e = s->warm ? s->warm_eta[k] : l * sqrt(1.0 + kAttenuation * (tau * tau));
            if (solve_conditional_intercept(l, tau, M.dec_z, M.dec_w, M.dec_n, &e, &d)) {
                eta = e;
                el = d.l;
                et = d.s;
            } else {
                facts->deconvolution_failures = facts->deconvolution_failures + 1;
                el = 0.0;
                et = 0.0;
            }
            /* dtau / dalpha3 = sigma3^2 Z3 / tau, likewise for alpha2. */
            for (int t = 0; t < q3; ++t) A[p + t] = et * (sd3 * sd3 * Z3(M, row, t) / tau);
            for (int t = 0; t < q2; ++t) A[p + q3 + t] = et * (sd2 * sd2 * Z2(M, row, t) / tau);
        }
        for (int r = 0; r < p; ++r) A[r] = M.X[(long long)r * M.nobs + row] * el;
        s->eta[k] = eta;
    }
}

/* The mode in c of one unit's log integrand
 *   h(c) = sum_k l_k(shift_k + sigma2_k c) - c^2 / 2,
 * by Newton's method on its slope g(c) = sum_k a_k sigma2_k - c, which
 * falls strictly (g' = sum_k v_k sigma2_k^2 - 1 <= -1): a step that leaves
 * the bracket the signs of g have set is replaced by bisection.  *scale is
 * (-h''(mode))^(-1/2).  False when g is not finite or the search does not
 * settle in 100 steps. */
bool unit_mode(int m, const double *y, const double *n, const double *shift, const double *sigma,
               double *mode, double *scale, double *p_at_mode = nullptr) {
    double c = isfinite(*mode) ? *mode : 0.0;
    double lo = -HUGE_VAL, hi = HUGE_VAL;
    for (int step = 0; step < 100; ++step) {
        double g = -c, dg = -1.0;
        for (int k = 0; k < m; ++k) {
            if (n[k] == 0.0 && y[k] == 0.0) continue;
            const double p = probability(shift[k] + sigma[k] * c);
            g += (y[k] - n[k] * p) * sigma[k];
            dg -= n[k] * p * (1.0 - p) * sigma[k] * sigma[k];
        }
        if (!isfinite(g) || !isfinite(dg)) return false;
        if (g > 0.0) lo = c;
        else hi = c;
        double next = c - g / dg;
        if (!(next > lo && next < hi)) next = isfinite(lo) && isfinite(hi) ? 0.5 * (lo + hi) : next;
        const bool settled = fabs(next - c) <= 1e-10 * (1.0 + fabs(c)) || g == 0.0;
        c = g == 0.0 ? c : next;
        if (settled) {
            double curvature = -1.0;
            for (int k = 0; k < m; ++k) {
                if (n[k] == 0.0 && y[k] == 0.0) continue;
                const double p = probability(shift[k] + sigma[k] * c);
                if (p_at_mode != nullptr) p_at_mode[k] = p;
                curvature -= n[k] * p * (1.0 - p) * sigma[k] * sigma[k];
            }
            *mode = c;
            *scale = 1.0 / sqrt(-curvature);
            return isfinite(c);
        }
    }
    return false;
}

/* The profile P(b) = max_c h(b, c) and its first two derivatives, each
 * unit's mode searched from s->chat; at the modes, a, v and v3 of every
 * observation and H_bj, H_jj of every unit stay in the scratch. */
struct Profile {
    double P, dP, d2P;
    bool ok;
};

Profile profile_at(const NestedModel &M, const ClusterView &cv, NestedScratch *s, double b) {
    Profile pr{-0.5 * b * b, -b, 0.0, true};
    double Hbb = -1.0, reduce = 0.0;
    for (int k = 0; k < cv.m; ++k) s->shift[k] = s->eta[k] + s->s3[k] * b;
    for (int j = 0; j < cv.J; ++j) {
        const int u0 = M.unit_begin[cv.j0 + j] - cv.r0, u1 = M.unit_begin[cv.j0 + j + 1] - cv.r0;
        double c = s->chat[j], scale = 1.0;
        if (!unit_mode(u1 - u0, M.y + cv.r0 + u0, M.n + cv.r0 + u0, s->shift + u0, s->s2 + u0,
                            &c, &scale, s->mode_p + u0)) {
            pr.ok = false;
            return pr;
        }
        s->chat[j] = c;
        double hj = -0.5 * c * c, Hbj = 0.0, Hjj = -1.0;
        for (int k = u0; k < u1; ++k) {
            const int row = cv.r0 + k;
            /* At the mode, where the search left each p. */
            Slopes d = slopes_of(M.y[row], M.n[row], s->mode_p[k]);
            if (!(M.n[row] == 0.0 && M.y[row] == 0.0))
                d.l = log_binomial_term(M.y[row], M.n[row], s->mode_p[k], s->shift[k] + s->s2[k] * c);
            s->a[k] = d.a;
            s->v[k] = d.v;
            s->v3[k] = d.v3;
            hj += d.l;
            pr.dP += d.a * s->s3[k];
            Hbb += d.v * s->s3[k] * s->s3[k];
            Hbj += d.v * s->s3[k] * s->s2[k];
            Hjj += d.v * s->s2[k] * s->s2[k];
        }
        s->Hbj[j] = Hbj;
        s->Hjj[j] = Hjj;
        reduce += Hbj * Hbj / Hjj;
        pr.P += hj;
    }
    pr.d2P = Hbb - reduce;
    if (!isfinite(pr.P) || !isfinite(pr.dP) || !(pr.d2P < 0.0)) pr.ok = false;
    return pr;
}

const int kMaxNewtonSteps = 100;
const int kMaxHalvings = 60;
const double kTrustedStep = 1e-4;

/* The mode of P by Newton's method with step halving (P is concave); on
 * return the scratch holds the profile at *mode.  False when a search
 * fails. */
bool profile_mode(const NestedModel &M, const ClusterView &cv, NestedScratch *s, double *mode,
                  double *scale, bool warm) {
    for (int j = 0; j < cv.J; ++j) s->chat[j] = warm ? s->warm_chat[j] : 0.0;
    double b = warm ? s->warm_b : 0.0;
    Profile pr = profile_at(M, cv, s, b);
    if (!pr.ok) return false;
    bool settled = false;
    for (int step = 0; step < kMaxNewtonSteps && !settled; ++step) {
        double delta = -pr.dP / pr.d2P;
        if (fabs(delta) <= 1e-10 * (1.0 + fabs(b))) {
            b += delta;
            settled = true;
            break;
        }
        Profile next = profile_at(M, cv, s, b + delta);
        if (fabs(delta) < kTrustedStep && next.ok) {
            b += delta;
            pr = next;
            continue;
        }
        int halvings = 0;
        while (!(next.ok && next.P >= pr.P) && halvings < kMaxHalvings) {
            delta *= 0.5;
            next = profile_at(M, cv, s, b + delta);
            ++halvings;
        }
        if (!(next.ok && next.P >= pr.P)) {
            settled = true; /* no step raises P: b is its maximiser to working precision */
            break;
        }
        b += delta;
        pr = next;
    }
    if (!settled) return false;
    pr = profile_at(M, cv, s, b);
    if (!pr.ok) return false;
    *mode = b;
    *scale = 1.0 / sqrt(-pr.d2P);
    return true;
}

/* How the joint mode and the outer scale move with theta, at the profile
 * that the scratch holds (at bhat): d bhat into s->db, d chat_j into
 * s->dc, d log S into s->dlogS. */
void joint_motion(const NestedModel &M, const ClusterView &cv, NestedScratch *s, double bhat,
                  double curvature) {
    const int np = M.npar;
    double *xp = s->xp, *gb = s->gb;
    for (int r = 0; r < np; ++r) gb[r] = 0.0;
    /* h_b,theta and h_cj,theta (into dc). */
    for (int j = 0; j < cv.J; ++j) {
        double *gj = s->dc + (long long)j * np;
        for (int r = 0; r < np; ++r) gj[r] = 0.0;
        const int u0 = M.unit_begin[cv.j0 + j] - cv.r0, u1 = M.unit_begin[cv.j0 + j + 1] - cv.r0;
        for (int k = u0; k < u1; ++k) {
            const int row = cv.r0 + k;
            partials(M, s, row, k, bhat, s->chat[j], xp);
            const double vb = s->v[k] * s->s3[k], vc = s->v[k] * s->s2[k];
            for (int r = 0; r < np; ++r) {
                gb[r] += vb * xp[r] + s->a[k] * dsigma3(M, s, row, k, r);
                gj[r] += vc * xp[r] + s->a[k] * dsigma2(M, s, row, k, r);
            }
        }
    }
    /* The arrowhead solve: H (d bhat, d chat) = -(h_b,theta, h_c,theta). */
    for (int r = 0; r < np; ++r) {
        double rhs = -gb[r];
        for (int j = 0; j < cv.J; ++j) rhs += s->Hbj[j] * s->dc[(long long)j * np + r] / s->Hjj[j];
        s->db[r] = rhs / curvature;
    }
    for (int j = 0; j < cv.J; ++j) {
        double *dj = s->dc + (long long)j * np;
        for (int r = 0; r < np; ++r) dj[r] = (-dj[r] - s->Hbj[j] * s->db[r]) / s->Hjj[j];
    }
    /* d P'' = d H_bb - sum_j (2 H_bj d H_bj / H_jj - H_bj^2 d H_jj / H_jj^2). */
    double *dP2 = s->t1, *dHbj = s->t2, *dHjj = s->t3;
    for (int r = 0; r < np; ++r) dP2[r] = 0.0;
    for (int j = 0; j < cv.J; ++j) {
        for (int r = 0; r < np; ++r) dHbj[r] = dHjj[r] = 0.0;
        const double *dj = s->dc + (long long)j * np;
        const int u0 = M.unit_begin[cv.j0 + j] - cv.r0, u1 = M.unit_begin[cv.j0 + j + 1] - cv.r0;
        for (int k = u0; k < u1; ++k) {
            const int row = cv.r0 + k;
            partials(M, s, row, k, bhat, s->chat[j], xp);
            const double s3 = s->s3[k], s2 = s->s2[k], v = s->v[k], v3 = s->v3[k];
            for (int r = 0; r < np; ++r) {
                const double total = xp[r] + s3 * s->db[r] + s2 * dj[r];
                const double d3 = dsigma3(M, s, row, k, r), d2 = dsigma2(M, s, row, k, r);
                dP2[r] += v3 * s3 * s3 * total + 2.0 * v * s3 * d3;
                dHbj[r] += v3 * s3 * s2 * total + v * (d3 * s2 + s3 * d2);
                dHjj[r] += v3 * s2 * s2 * total + 2.0 * v * s2 * d2;
            }
        }
        const double Hbj = s->Hbj[j], Hjj = s->Hjj[j];
        for (int r = 0; r < np; ++r)
            dP2[r] -= 2.0 * Hbj * dHbj[r] / Hjj - Hbj * Hbj * dHjj[r] / (Hjj * Hjj);
    }
    for (int r = 0; r < np; ++r) s->dlogS[r] = -0.5 * dP2[r] / curvature;
}

/* The inner nodes of a unit whose rows are single trials sharing one SD,
 * row by row over all nodes at once: at node n the row's e^x is
 * row_exp_k e^(sigma2 s z_n) (s->ra, s->inner_exp), and the factors of the
 * likelihood are multiplied in row order, as the general loop does; its
 * log weights, products, abscissae and slopes into the scratch.  False,
 * with nothing of use formed, where some product falls to the smallest
 * factor or a node's exponential is not finite: the general loop then
 * takes its logarithms part way. */
bool single_trial_nodes(const NestedModel &M, const ClusterView &cv, NestedScratch *s, int u0,
                        int u1, int K, const double *z, const double *lw, double c, double sc,
                        double log_sc) {
    for (int k = u0; k < u1; ++k)
        if (M.n[cv.r0 + k] != 1.0) return false;
    for (int nd = 0; nd < K; ++nd)
        if (!(s->inner_exp[nd] > 0.0 && s->inner_exp[nd] < HUGE_VAL)) return false;
    double *__restrict__ product = s->inner_product, *__restrict__ slope = s->inner_slope;
    double *__restrict__ ll = s->inner_ll, *__restrict__ cn = s->inner_c;
    const double *__restrict__ node_exp = s->inner_exp;
    for (int nd = 0; nd < K; ++nd) {
        cn[nd] = c + sc * z[nd];
        ll[nd] = lw[nd] + log_sc + 0.5 * (z[nd] * z[nd] - cn[nd] * cn[nd]);
        slope[nd] = -cn[nd];
        product[nd] = 1.0;
    }
    for (int k = u0; k < u1; ++k) {
        const double y = M.y[cv.r0 + k], re = s->ra[k], s2 = s->s2[k];
        const bool success = y == 1.0;
        double *__restrict__ an = s->node_a + (long long)(k - u0) * K;
        for (int nd = 0; nd < K; ++nd) {
            const double e = re * node_exp[nd];
            const double qr = 1.0 / (e + 1.0);
            const double pr = e == HUGE_VAL ? 1.0 : e * qr;
            product[nd] *= success ? pr : qr;
            const double a = y - pr;
            an[nd] = a;
            slope[nd] += a * s2;
        }
    }
    for (int nd = 0; nd < K; ++nd)
        if (!(product[nd] > kSmallestFactor)) return false;
    return true;
}

/* Unit j's integral over c at the outer node b (the shifted logits
 * eta + sigma3 b in s->shift), its log into the return value; with the
 * score, the unit's d log g / d theta added into e_theta and
 * d log g / d b returned in *d_b. */
double unit_integral(const NestedModel &M, const ClusterView &cv, NestedScratch *s, int j, double b,
                     double start, bool score, double *e_theta, double *d_b, double *cm,
                     double *cm2, int *failures) {
    const int np = M.npar;
    const int u0 = M.unit_begin[cv.j0 + j] - cv.r0, u1 = M.unit_begin[cv.j0 + j + 1] - cv.r0;
    const int mj = u1 - u0;
    const bool flat = all_zero(s->s2 + u0, mj);
    const int K = flat ? 1 : M.inner_n;
    const double *z = flat ? &kZeroNode : M.inner_z, *lw = flat ? &kZeroLogWeight : M.inner_lw;
    double c = start, sc = 1.0;
    bool moving = !flat;
    if (!flat && !unit_mode(mj, M.y + cv.r0 + u0, M.n + cv.r0 + u0, s->shift + u0,
                                 s->s2 + u0, &c, &sc, s->mode_p + u0)) {
        *failures = *failures + 1;
        c = 0.0;
        sc = 1.0;
        moving = false;
    }
    if (flat) {
        c = 0.0;
        sc = 1.0;
    }
    const double log_sc = log(sc);
    /* Where the unit's rows share one SD, e^x at inner node n is
     * e^(shift + sigma2 chat) e^(sigma2 s z_n): one exponential per row and
     * one per node instead of one per row and node. */
    bool shared = true;
    for (int k = u0 + 1; k < u1 && shared; ++k) shared = s->s2[k] == s->s2[u0];
    double *row_exp = s->ra;
    if (shared)
        for (int k = u0; k < u1; ++k) {
            row_exp[k] = exp(s->shift[k] + s->s2[k] * c);
            if (!(row_exp[k] > 0.0 && row_exp[k] < HUGE_VAL)) shared = false;
        }
    if (shared) {
        for (int nd = 0; nd < K; ++nd) s->inner_exp[nd] = s->s2[u0] * (sc * z[nd]);
        exp_array(s->inner_exp, s->inner_exp, K);
    }
    const bool fast = shared && single_trial_nodes(M, cv, s, u0, u1, K, z, lw, c, sc, log_sc);
    for (int nd = 0; nd < K && !fast; ++nd) {
        const double cn = c + sc * z[nd];
        double ll = lw[nd] + log_sc + 0.5 * (z[nd] * z[nd] - cn * cn), slope = -cn;
        const double node_exp = shared ? s->inner_exp[nd] : 0.0;
        const bool factored = shared && node_exp > 0.0 && node_exp < HUGE_VAL;
        /* The likelihoods of single trials are multiplied, and their
         * product's logarithm taken once (before it could underflow); other
         * counts add their log terms. */
        double product = 1.0;
        for (int k = u0; k < u1; ++k) {
            const int row = cv.r0 + k;
            const double x = s->shift[k] + s->s2[k] * cn;
            double a = 0.0;
            if (!(M.n[row] == 0.0 && M.y[row] == 0.0)) {
                const double e = factored ? row_exp[k] * node_exp : exp(x);
                /* The inverse logit e / (e + 1) as e q, 1 where e has
                 * overflowed, with its complement q = 1 / (e + 1) formed on
                 * its own, which keeps its digits where p is close to 1. */
                const double qr = 1.0 / (e + 1.0);
                const double pr = e == HUGE_VAL ? 1.0 : e * qr;
                const double f = M.n[row] == 1.0 ? (M.y[row] == 1.0 ? pr : qr) : 0.0;
                if (f > kSmallestFactor) {
                    product *= f;
                    if (product < kSmallestFactor) {
                        ll += log(product);
                        product = 1.0;
                    }
                } else {
                    ll += log_binomial_term(M.y[row], M.n[row], pr, x);
                }
                a = M.y[row] - M.n[row] * pr;
            }
            s->node_a[(long long)(k - u0) * K + nd] = a;
            slope += a * s->s2[k];
        }
        s->inner_product[nd] = product;
        s->inner_ll[nd] = ll;
        s->inner_c[nd] = cn;
        s->inner_slope[nd] = slope;
    }
    /* The products' logarithms, all nodes at once. */
    log_array(s->inner_product, s->inner_product, K);
    for (int nd = 0; nd < K; ++nd) s->inner_ll[nd] += s->inner_product[nd];
    /* The nodes' weights rho_n in g, from the exponentials of the sum. */
    const double log_g = log_sum_exp_weights(s->inner_ll, K, s->inner_ll);
    double m1 = 0.0, m2 = 0.0, sl = 0.0, slz = 0.0;
    for (int nd = 0; nd < K; ++nd) {
        const double rho = s->inner_ll[nd];
        m1 += rho * s->inner_c[nd];
        m2 += rho * s->inner_c[nd] * s->inner_c[nd];
        sl += rho * s->inner_slope[nd];
        slz += rho * s->inner_slope[nd] * z[nd];
    }
    *cm = m1;
    *cm2 = m2;
    if (!score) return log_g;

    /* The nodes held: sum_n rho_n sum_k a_kn x'_kn, with
     * x'_kn = (A_k + b dsigma3_k) + c_n dsigma2_k. */
    double *xp = s->xp;
    double db_partial = 0.0;
    for (int k = u0; k < u1; ++k) {
        double ra = 0.0, rac = 0.0;
        for (int nd = 0; nd < K; ++nd) {
            const double t = s->inner_ll[nd] * s->node_a[(long long)(k - u0) * K + nd];
            ra += t;
            rac += t * s->inner_c[nd];
        }
        const int row = cv.r0 + k;
        partials(M, s, row, k, b, 0.0, xp);
        for (int r = 0; r < np; ++r) e_theta[r] += ra * xp[r] + rac * dsigma2(M, s, row, k, r);
        db_partial += ra * s->s3[k];
    }
    double db_total = db_partial;
    if (moving) {
        /* The motion of the unit's mode and scale in theta and in b. */
        double hcc = -1.0, hccc = 0.0, hcb = 0.0, hccb = 0.0;
        double *hct = s->t1, *hcct = s->t2;
        for (int r = 0; r < np; ++r) hct[r] = hcct[r] = 0.0;
        for (int k = u0; k < u1; ++k) {
            const int row = cv.r0 + k;
            /* At the mode, where the search left each p. */
            const Slopes d = slopes_of(M.y[row], M.n[row], s->mode_p[k]);
            const double s2 = s->s2[k], s3 = s->s3[k];
            hcc += d.v * s2 * s2;
            hccc += d.v3 * s2 * s2 * s2;
            hcb += d.v * s2 * s3;
            hccb += d.v3 * s2 * s2 * s3;
            partials(M, s, row, k, b, c, xp);
            for (int r = 0; r < np; ++r) {
                const double d2 = dsigma2(M, s, row, k, r);
                hct[r] += d.v * s2 * xp[r] + d.a * d2;
                hcct[r] += d.v3 * s2 * s2 * xp[r] + 2.0 * d.v * s2 * d2;
            }
        }
        for (int r = 0; r < np; ++r) {
            const double dc = -hct[r] / hcc;
            const double dls = -(hcct[r] + hccc * dc) / (2.0 * hcc);
            e_theta[r] += dls + sl * dc + slz * sc * dls;
        }
        const double dc = -hcb / hcc;
        const double dls = -(hccb + hccc * dc) / (2.0 * hcc);
        db_total += dls + sl * dc + slz * sc * dls;
    }
    *d_b = db_total;
    return log_g;
}

void *carve(char **at, size_t bytes) {
    void *p = *at;
    *at += (bytes + 15) / 16 * 16;
    return p;
}

}  // namespace

NestedScratch *nested_scratch_create(const NestedModel &M) {
    int max_m = 1, max_units = 1;
    for (int i = 0; i < M.nclust; ++i) {
        const int m = M.cluster_begin[i + 1] - M.cluster_begin[i];
        const int J = M.cluster_units[i + 1] - M.cluster_units[i];
        if (m > max_m) max_m = m;
        if (J > max_units) max_units = J;
    }
    const size_t np = (size_t)M.npar, m = (size_t)max_m, J = (size_t)max_units;
    const size_t K = (size_t)(M.outer_n > 1 ? M.outer_n : 1), Kin = (size_t)(M.inner_n > 1 ? M.inner_n : 1);
    const size_t doubles[] = {m, m, m, m * np, m, m, m, m, m, m, Kin * m,     /* per row */
                              J, J, J, J * np,                              /* per unit */
                              np, np, np, np, np, np, np, np,               /* vectors */
                              K, K * np, K * J, K * J, Kin, Kin, Kin, np, np, np,
                              Kin, Kin, J, m, J, m};
    size_t bytes = 0;
    for (size_t d : doubles) bytes += (d * sizeof(double) + 15) / 16 * 16;
    NestedScratch *s = (NestedScratch *)qb_malloc(sizeof(NestedScratch));
    if (s == nullptr) return nullptr;
    memset(s, 0, sizeof *s);
    s->block = qb_malloc(bytes);
    if (s->block == nullptr) {
        qb_free(s);
        return nullptr;
    }
    memset(s->block, 0, bytes);
    char *at = (char *)s->block;
    double **fields[] = {&s->eta,  &s->s3,     &s->s2,    &s->A,     &s->shift,    &s->a,
                         &s->v,    &s->v3,     &s->ra,    &s->mode_p,   &s->node_a,   &s->chat,
                         &s->Hbj,  &s->Hjj,    &s->dc,    &s->db,    &s->dlogS,    &s->xp,
                         &s->gb,   &s->t1,     &s->t2,    &s->t3,    &s->e_theta,  &s->node_lw,
                         &s->E,    &s->mc,     &s->mc2,   &s->inner_ll, &s->inner_c, &s->inner_slope,
                         &s->theta, &s->u_plus, &s->u_minus, &s->inner_product, &s->inner_exp,
                         &s->warm_chat, &s->warm_eta, &s->centre_chat, &s->centre_eta};
    for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f)
        *fields[f] = (double *)carve(&at, doubles[f] * sizeof(double));
    s->np = M.npar;
    s->max_m = max_m;
    s->max_units = max_units;
    s->outer_n = (int)K;
    s->inner_n = (int)Kin;
    return s;
}

void nested_scratch_destroy(NestedScratch *s) {
    if (s == nullptr) return;
    qb_free(s->block);
    qb_free(s);
}

void nested_cluster(const NestedModel &M, const double *theta, int i, NestedScratch *s, double *u,
                    NestedClusterFacts *facts, double *unit_mean, double *unit_sd) {
    const int np = M.npar;
    const ClusterView cv = view_of(M, i);
    facts->mode_failures = 0;
    facts->deconvolution_failures = 0;
    prepare(M, theta, cv, s, facts);
    const bool score = u != nullptr;
    s->last_found = false;

    double bhat = 0.0, S = 1.0;
    bool outer_moving = false;
    const bool flat = all_zero(s->s3, cv.m);
    if (!flat) {
        /* From the joint mode of a neighbouring theta where one is given
         * (the information's differences), else from 0. */
        if ((s->warm_modes && profile_mode(M, cv, s, &bhat, &S, true)) ||
            profile_mode(M, cv, s, &bhat, &S, false)) {
            outer_moving = true;
            s->last_b = bhat;
            s->last_found = true;
        } else {
            facts->mode_failures = facts->mode_failures + 1;
            bhat = 0.0;
            S = 1.0;
            for (int j = 0; j < cv.J; ++j) s->chat[j] = s->Hbj[j] = 0.0, s->Hjj[j] = -1.0;
        }
    } else {
        for (int j = 0; j < cv.J; ++j) s->chat[j] = s->Hbj[j] = 0.0, s->Hjj[j] = -1.0;
        profile_at(M, cv, s, 0.0); /* the units' modes at b = 0 for the inner starts */
    }
    if (score) {
        if (outer_moving) {
            joint_motion(M, cv, s, bhat, -1.0 / (S * S));
        } else {
            for (int r = 0; r < np; ++r) s->db[r] = s->dlogS[r] = 0.0;
        }
    }

    const int K = flat ? 1 : M.outer_n;
    const double *z = flat ? &kZeroNode : M.outer_z, *lw = flat ? &kZeroLogWeight : M.outer_lw;
    const double log_S = log(S);
    for (int mm = 0; mm < K; ++mm) {
        const double bm = bhat + S * z[mm];
        double node = lw[mm] + log_S + 0.5 * (z[mm] * z[mm] - bm * bm);
        for (int k = 0; k < cv.m; ++k) s->shift[k] = s->eta[k] + s->s3[k] * bm;
        double *e = s->e_theta;
        for (int r = 0; r < np; ++r) e[r] = 0.0;
        double e_b = 0.0;
        for (int j = 0; j < cv.J; ++j) {
            /* Start each unit's search where its mode moves to along the
             * profile: chat_j + (d chat_j / d b) (b_m - bhat). */
            const double start = s->chat[j] - s->Hbj[j] / s->Hjj[j] * (bm - bhat);
            double d_b = 0.0;
            node += unit_integral(M, cv, s, j, bm, start, score, e, &d_b,
                                  s->mc + (long long)mm * cv.J + j,
                                  s->mc2 + (long long)mm * cv.J + j, &facts->mode_failures);
            e_b += d_b;
        }
        s->node_lw[mm] = node;
        if (score) {
            double *Em = s->E + (long long)mm * np;
            for (int r = 0; r < np; ++r) {
                const double dbm = s->db[r] + z[mm] * S * s->dlogS[r];
                Em[r] = s->dlogS[r] - bm * dbm + e[r] + e_b * dbm;
            }
        }
    }
    const double logL = log_sum_exp(s->node_lw, K);
    facts->logL = logL;
    if (score)
        for (int r = 0; r < np; ++r) u[r] = 0.0;
    double b1 = 0.0, b2 = 0.0;
    for (int mm = 0; mm < K; ++mm) {
        const double pi = exp(s->node_lw[mm] - logL);
        s->node_lw[mm] = pi;
        const double bm = bhat + S * z[mm];
        b1 += pi * bm;
        b2 += pi * bm * bm;
        if (score)
            for (int r = 0; r < np; ++r) u[r] += pi * s->E[(long long)mm * np + r];
    }
    facts->b_mean = b1;
    facts->b_sd = sqrt(fmax(b2 - b1 * b1, 0.0));
    if (unit_mean != nullptr)
        for (int j = 0; j < cv.J; ++j) {
            double c1 = 0.0, c2 = 0.0;
            for (int mm = 0; mm < K; ++mm) {
                c1 += s->node_lw[mm] * s->mc[(long long)mm * cv.J + j];
                c2 += s->node_lw[mm] * s->mc2[(long long)mm * cv.J + j];
            }
            unit_mean[j] = c1;
            if (unit_sd != nullptr) unit_sd[j] = sqrt(fmax(c2 - c1 * c1, 0.0));
        }
}

const double kNestedInformationStep = 1e-5;

void nested_cluster_centre(const NestedModel &M, int i, const NestedScratch *s, NestedCentre *c) {
    const ClusterView cv = view_of(M, i);
    c->b = s->last_b;
    c->found = s->last_found;
    memcpy(c->eta, s->eta, (size_t)cv.m * sizeof(double));
    if (s->last_found) memcpy(c->chat, s->chat, (size_t)cv.J * sizeof(double));
}

/* The displaced evaluations search their conditional intercepts and joint
 * modes from the centre's, a step of about kNestedInformationStep away. */
void nested_cluster_information_around(const NestedModel &M, const double *theta, int i,
                                       NestedScratch *s, const NestedCentre &c, double *h) {
    const int np = M.npar;
    const ClusterView cv = view_of(M, i);
    memcpy(s->warm_eta, c.eta, (size_t)cv.m * sizeof(double));
    s->warm = true;
    if (c.found) {
        memcpy(s->warm_chat, c.chat, (size_t)cv.J * sizeof(double));
        s->warm_b = c.b;
        s->warm_modes = true;
    }
    double *th = s->theta;
    memcpy(th, theta, (size_t)np * sizeof(double));
    NestedClusterFacts side;
    for (int r = 0; r < np; ++r) {
        const double step = kNestedInformationStep * (1.0 + fabs(theta[r]));
        th[r] = theta[r] + step;
        nested_cluster(M, th, i, s, s->u_plus, &side, nullptr, nullptr);
        th[r] = theta[r] - step;
        nested_cluster(M, th, i, s, s->u_minus, &side, nullptr, nullptr);
        th[r] = theta[r];
        const double width = (theta[r] + step) - (theta[r] - step);
        for (int k = 0; k < np; ++k) h[(long long)k * np + r] = -(s->u_plus[k] - s->u_minus[k]) / width;
    }
    s->warm = s->warm_modes = false;
    for (int r = 0; r < np; ++r)
        for (int k = 0; k < r; ++k) {
            const double avg = 0.5 * (h[(long long)r * np + k] + h[(long long)k * np + r]);
            h[(long long)r * np + k] = h[(long long)k * np + r] = avg;
        }
}

void nested_cluster_information(const NestedModel &M, const double *theta, int i,
                                NestedScratch *s, double *u, double *h, NestedClusterFacts *facts,
                                double *unit_mean, double *unit_sd) {
    nested_cluster(M, theta, i, s, u, facts, unit_mean, unit_sd);
    NestedCentre c;
    c.chat = s->centre_chat;
    c.eta = s->centre_eta;
    nested_cluster_centre(M, i, s, &c);
    nested_cluster_information_around(M, theta, i, s, c, h);
}

}  // namespace qb
