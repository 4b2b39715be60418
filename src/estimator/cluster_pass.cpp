/* The cluster pass: one cluster's likelihood L_i by Gauss-Hermite
 * quadrature over its random intercept, with its score and information,
 * added into the iteration's totals.
 *
 * The quantities, for cluster i, node k and observation j:
 *   b_k, omega_k  the node and its weight: z_k and w_k of the fixed rule, or
 *                 the cluster's own adaptive node and weight;
 *   x       = eta_j + sigma_j b_k, the conditional logit at the node, and
 *   p       = antilogit(x);
 *   x'_r    = dx / dtheta_r  and  x''_rs = d2x / dtheta_r dtheta_s;
 *   f_k     = prod_j p^y (1 - p)^(n - y), formed as exp(sum_j log ...);
 *   residual  a = y - n p            (d log f_k / dx),
 *   curvature c = -n p (1 - p)       (d2 log f_k / dx2);
 *   node score  d_k = sum_j x' a     (d log f_k / dtheta);
 *   V = sum_k omega_k f_k d_k                                   = dL_i/dtheta,
 *   W = sum_k omega_k f_k [sum_j (x' x'^T c + x'' a) + d_k d_k^T] = d2L_i/dtheta2;
 *   L_i = sum_k omega_k f_k,  u_i = V / L_i,  and the cluster's information
 *   is either the outer product u_i u_i^T or the observed information
 *   u_i u_i^T - W / L_i = -d2 log L_i / dtheta2.
 *
 * Every node's likelihood sweep runs first, keeping its probabilities; then
 * the node likelihoods f_k are formed (scaled by the largest where L_i would
 * underflow); then the derivative sweeps.
 *
 * Two arithmetics, as the pass settings say.  The published one follows
 * the formulas term by term, node by node with scalar libm, in the order
 * of accumulation in which they are written; its loops only avoid
 * recomputing values and allocating.  The vector one (the default path)
 * sweeps the logits of all nodes at once through the vector maths, one
 * exponential per observation-node and one logarithm per node, and forms the
 * derivative sums per observation: each observation's sums over the nodes
 * first, then its products with the parameters' derivatives once, instead
 * of once per observation-node. */
#include <math.h>
#include <string.h>

#include "../matrix/matrix.h"
#include "../numeric/vector_math.h"
#include "../quadrature/quadrature.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "binomial.h"
#include "fit_state.h"
#include "posterior_mode.h"

namespace qb {

namespace {

/* Observation-nodes whose exponentials and logarithms the vector sweeps
 * form at once. */
const int kNodeBlock = 256;

/* The largest rule of the modern path: its per-node arrays live on the
 * stack. */
const int kMaxPassNodes = 128;
static_assert(kMaxComputedPoints <= kMaxPassNodes, "the adaptive rule outgrows the node arrays");

/* Cluster i's rows: the data read, and eta and fit, which the pass writes. */
struct Cluster {
    int index, m;
    const double *y, *n, *X, *Z, *offset; /* X and Z at the cluster's first row */
    long long stride; /* of the columns of X and Z */
    double *eta, *fit;
    Row x_row(int j) const { return Row{X + j, stride}; }
    Row z_row(int j) const { return Row{Z + j, stride}; }
};

/* The rule of the current cluster: nodes b_k, weights omega_k and, for the
 * adaptive rule, log_weight_k, which is folded into f_k (omega_k is then 1). */
struct Nodes {
    const double *b, *omega, *log_weight;
};

/* The end of row r of the cluster's W that a pass forms.  W is symmetric:
 * the modern path forms its lower triangle (columns 0 .. r) and mirrors it
 * once per cluster; the published path forms every element, as its
 * arithmetic is fixed element by element. */
inline int row_end(const FitState *st, int r, int np) {
    return st->settings.shape == InformationShape::LowerMirrored ? r + 1 : np;
}

/* The design's widths p and q as the pass's loops see them: fixed at
 * compile time for the common small models (the loops over the parameters
 * then unroll into straight code, the same operations in the same order),
 * read from the state otherwise (N = -1). */
template <int N>
inline int width(int runtime) {
    return N >= 0 ? N : runtime;
}

/* One observation's sums over the nodes, with fw_k = f_k omega_k, the
 * residual a = y - n p, the curvature c = -n p (1 - p) and u_k the node's
 * multiplier of the SD directions (b_k, or b_k + eta_s in model 1):
 *   Sa = sum fw a,  Sau = sum fw a u,  Sc = sum fw c,  Scu = sum fw c u,
 *   Scuu = sum fw c u^2. */
struct ObservationSums {
    double Sa, Sau, Sc, Scu, Scuu;
};

/* Conditional model: x = X beta + b_k sigma, so
 *   x'_r = X_jr (r < p),  x'_r = sigma_j Z_j,r-p b_k (r >= p),
 *   x''_rs = sigma_j Z_j,r-p Z_j,s-p b_k for r, s >= p, and 0 otherwise. */
template <int P, int Q>
struct ConditionalDerivatives {
    static constexpr int kWidth = P >= 0 && Q >= 0 ? P + Q : -1;
    const FitState *st;
    const PassScratch *scratch;
    const Cluster *c;

    static bool fills_fit() { return true; }
    int p() const { return width<P>(st->p); }
    int q() const { return width<Q>(st->q); }

    void first(int j, double bk, double *xp) const {
        const int p = this->p(), q = this->q();
        const Row xj = c->x_row(j);
        const double *sz = scratch->sigma_z + (long long)j * q;
#pragma GCC unroll 16
        for (int r = 0; r < p; ++r) xp[r] = xj[r];
#pragma GCC unroll 16
        for (int t = 0; t < q; ++t) xp[p + t] = sz[t] * bk;
    }

    /* V_r += (x'_r b) omega with b = f a, x'_r formed on the fly. */
    void add_score(int j, double bk, double fa, double wk, double *__restrict V) const {
        const int p = this->p(), q = this->q();
        const Row xj = c->x_row(j);
        const double *__restrict sz = scratch->sigma_z + (long long)j * q;
        for (int r = 0; r < p; ++r) V[r] += (xj[r] * fa) * wk;
        for (int t = 0; t < q; ++t) V[p + t] += ((sz[t] * bk) * fa) * wk;
    }

    /* W_rs += ((x'_s g_r + x''_rs a) f) omega with g_r = x'_r c. */
    void second(int j, double bk, const double *__restrict xp, double a, double curv, double f,
                double wk, double *__restrict W) const {
        const int p = this->p(), q = this->q(), np = p + q;
        const Row zj = c->z_row(j);
        const double *__restrict sz = scratch->sigma_z + (long long)j * q;
        /* x''_rs a with x''_rs = 0 in the blocks that touch beta: 0 a, not
         * a literal 0, so that a residual that is not finite spreads as the
         * formula says. */
        const double zero_times_a = 0.0 * a;
        for (int r = 0; r < np; ++r) {
            const double g = xp[r] * curv;
            double *__restrict wr = W + (long long)r * np;
            const int end = row_end(st, r, np);
            if (r < p) {
                for (int s = 0; s < end; ++s) wr[s] += ((xp[s] * g + zero_times_a) * f) * wk;
            } else {
                for (int s = 0; s < p; ++s) wr[s] += ((xp[s] * g + zero_times_a) * f) * wk;
                const double szr = sz[r - p];
                for (int s = p; s < end; ++s) {
                    const double xpp = szr * zj[s - p] * bk;
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
            }
        }
    }

    /* The node offset of the SD directions' multiplier u = b_k + offset. */
    double node_offset(int) const { return 0.0; }

    /* Observation j's share from its node sums: x' = A + b_k B with
     * A = (X_j, 0) and B = (0, sigma_j Z_j), x'' = b_k E with E the
     * alpha-alpha block sigma_j Z_j Z_j^T. */
    void add_observation(int j, const ObservationSums &S, bool second, double *__restrict V,
                         double *__restrict W) const {
        const int p = this->p(), q = this->q(), np = p + q;
        const Row xj = c->x_row(j);
        const Row zj = c->z_row(j);
        const double *__restrict sz = scratch->sigma_z + (long long)j * q;
        for (int r = 0; r < p; ++r) V[r] += xj[r] * S.Sa;
        for (int t = 0; t < q; ++t) V[p + t] += sz[t] * S.Sau;
        if (!second) return;
        for (int r = 0; r < np; ++r) {
            double *__restrict wr = W + (long long)r * np;
            const int end = row_end(st, r, np), beta_end = end < p ? end : p;
            if (r < p) {
                for (int s = 0; s < beta_end; ++s) wr[s] += xj[r] * xj[s] * S.Sc;
                for (int s = p; s < end; ++s) wr[s] += xj[r] * sz[s - p] * S.Scu;
            } else {
                const double szr = sz[r - p];
                for (int s = 0; s < p; ++s) wr[s] += szr * xj[s] * S.Scu;
                for (int s = p; s < end; ++s)
                    wr[s] += szr * sz[s - p] * S.Scuu + szr * zj[s - p] * S.Sau;
            }
        }
    }
};

/* Marginalized model: eta_j is a function of l_j = X_j beta and sigma_j with
 * the derivatives of its deconvolution, so
 *   x'_r = X_jr eta_l (r < p),  x'_r = (b_k + eta_s) Z_j,r-p sigma_j (r >= p),
 * and the second derivatives of the chain rule, block by block:
 *   beta, beta:   X_jr eta_ll X_js
 *   alpha, beta:  X_js eta_ls Z_j,r-p sigma_j
 *   beta, alpha:  X_jr eta_ls Z_j,s-p sigma_j
 *   alpha, alpha: sigma_j^2 eta_ss Z_j,r-p Z_j,s-p
 *                 + (b_k + eta_s) sigma_j Z_j,r-p Z_j,s-p.
 * (sigma_j appears both as itself and as d sigma / d(Z alpha), which for the
 * exponential is the same number.) */
template <int P, int Q>
struct MarginalDerivatives {
    static constexpr int kWidth = P >= 0 && Q >= 0 ? P + Q : -1;
    const FitState *st;
    const PassScratch *scratch;
    const Cluster *c;

    static bool fills_fit() { return false; }
    int p() const { return width<P>(st->p); }
    int q() const { return width<Q>(st->q); }

    const InterceptDerivatives &deriv(int j) const { return scratch->deriv[j]; }

    void first(int j, double bk, double *xp) const {
        const int p = this->p(), q = this->q();
        const Row xj = c->x_row(j);
        const Row zj = c->z_row(j);
        const InterceptDerivatives &e = deriv(j);
        const double sigma = scratch->sigma[j];
#pragma GCC unroll 16
        for (int r = 0; r < p; ++r) xp[r] = xj[r] * e.l;
#pragma GCC unroll 16
        for (int t = 0; t < q; ++t) xp[p + t] = (bk + e.s) * zj[t] * sigma;
    }

    /* V_r += (x'_r b) omega with b = f a, x'_r formed on the fly. */
    void add_score(int j, double bk, double fa, double wk, double *__restrict V) const {
        const int p = this->p(), q = this->q();
        const Row xj = c->x_row(j);
        const Row zj = c->z_row(j);
        const InterceptDerivatives &e = deriv(j);
        const double sigma = scratch->sigma[j];
        for (int r = 0; r < p; ++r) V[r] += ((xj[r] * e.l) * fa) * wk;
        for (int t = 0; t < q; ++t) V[p + t] += ((((bk + e.s) * zj[t]) * sigma) * fa) * wk;
    }

    /* W_rs += ((x'_s g_r + x''_rs a) f) omega with g_r = x'_r c, by blocks. */
    void second(int j, double bk, const double *__restrict xp, double a, double curv, double f,
                double wk, double *__restrict W) const {
        const int p = this->p(), np = p + this->q();
        const Row xj = c->x_row(j);
        const Row zj = c->z_row(j);
        const InterceptDerivatives &e = deriv(j);
        const double sigma = scratch->sigma[j];
        for (int r = 0; r < np; ++r) {
            const double g = xp[r] * curv;
            double *__restrict wr = W + (long long)r * np;
            const int end = row_end(st, r, np);
            if (r < p) {
                for (int s = 0; s < (end < p ? end : p); ++s) {
                    const double xpp = xj[r] * e.ll * xj[s];
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
                for (int s = p; s < end; ++s) {
                    const double xpp = xj[r] * e.ls * zj[s - p] * sigma;
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
            } else {
                for (int s = 0; s < p; ++s) {
                    const double xpp = xj[s] * e.ls * zj[r - p] * sigma;
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
                for (int s = p; s < end; ++s) {
                    const double xpp = sigma * sigma * e.ss * zj[r - p] * zj[s - p] +
                                       (bk + e.s) * sigma * zj[r - p] * zj[s - p];
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
            }
        }
    }

    double node_offset(int j) const { return deriv(j).s; }

    /* Observation j's share from its node sums: x' = A + u B with
     * A = (X_j eta_l, 0), B = (0, sigma_j Z_j) and u = b_k + eta_s; x'' =
     * D + u E with D the blocks X eta_ll X^T, X eta_ls sigma Z^T and
     * sigma^2 eta_ss Z Z^T, and E the alpha-alpha block sigma Z Z^T. */
    void add_observation(int j, const ObservationSums &S, bool second, double *__restrict V,
                         double *__restrict W) const {
        const int p = this->p(), q = this->q(), np = p + q;
        const Row xj = c->x_row(j);
        const Row zj = c->z_row(j);
        const InterceptDerivatives &e = deriv(j);
        const double sigma = scratch->sigma[j];
        for (int r = 0; r < p; ++r) V[r] += (xj[r] * e.l) * S.Sa;
        for (int t = 0; t < q; ++t) V[p + t] += (zj[t] * sigma) * S.Sau;
        if (!second) return;
        for (int r = 0; r < np; ++r) {
            double *__restrict wr = W + (long long)r * np;
            const int end = row_end(st, r, np), beta_end = end < p ? end : p;
            if (r < p) {
                const double ar = xj[r] * e.l;
                for (int s = 0; s < beta_end; ++s)
                    wr[s] += ar * (xj[s] * e.l) * S.Sc + xj[r] * e.ll * xj[s] * S.Sa;
                for (int s = p; s < end; ++s)
                    wr[s] += ar * (zj[s - p] * sigma) * S.Scu +
                             xj[r] * e.ls * zj[s - p] * sigma * S.Sa;
            } else {
                const double br = zj[r - p] * sigma;
                for (int s = 0; s < p; ++s)
                    wr[s] += br * (xj[s] * e.l) * S.Scu + xj[s] * e.ls * zj[r - p] * sigma * S.Sa;
                for (int s = p; s < end; ++s)
                    wr[s] += br * (zj[s - p] * sigma) * S.Scuu +
                             sigma * sigma * e.ss * zj[r - p] * zj[s - p] * S.Sa +
                             sigma * zj[r - p] * zj[s - p] * S.Sau;
            }
        }
    }
};

/* The likelihood sweep of node k: its probabilities into row k of the
 * scratch, the fit gaining p omega (model 2), and log f_k returned. */
double likelihood_sweep(PassScratch *scratch, const Cluster &c, const Nodes &nd, int k,
                        bool fill_fit) {
    const double bk = nd.b[k], wk = nd.omega[k];
    double *prob = scratch->prob + (long long)k * c.m;
    double ll = 0.0;
    for (int j = 0; j < c.m; ++j) {
        const double x = c.eta[j] + bk * scratch->sigma[j];
        const double p = probability(x);
        prob[j] = p;
        if (fill_fit) c.fit[j] += p * wk;
        ll += log_binomial_term(c.y[j], c.n[j], p, x);
    }
    return ll;
}

/* h'(b_k) = sum_j (y_j - n_j p_jk) sigma_j - b_k, the slope of the log
 * integrand at node k, from the probabilities of its sweep. */
double integrand_slope(const PassScratch *scratch, const Cluster &c, const Nodes &nd, int k) {
    const double *prob = scratch->prob + (long long)k * c.m;
    double slope = -nd.b[k];
    for (int j = 0; j < c.m; ++j) slope += (c.y[j] - c.n[j] * prob[j]) * scratch->sigma[j];
    return slope;
}

/* The derivative sweep of node k: V (and, with second derivatives, d_k and
 * W) gain the terms of every observation at likelihood f. */
template <typename Derivatives>
void derivative_sweep(PassScratch *scratch, const Cluster &c, const Derivatives &dv,
                      const Nodes &nd, int k, double f, bool second) {
    const int np = dv.p() + dv.q();
    const double bk = nd.b[k], wk = nd.omega[k];
    double *__restrict xp = scratch->xp, *__restrict V = scratch->V;
    double *__restrict node_score = scratch->d;
    const double *__restrict prob = scratch->prob + (long long)k * c.m;
    if (!second) {
        for (int j = 0; j < c.m; ++j) {
            const double residual = c.y[j] - c.n[j] * prob[j];
            dv.add_score(j, bk, f * residual, wk, V);
        }
        return;
    }
    for (int j = 0; j < c.m; ++j) {
        const double p = prob[j];
        const double residual = c.y[j] - c.n[j] * p;
        const double fa = f * residual;
        dv.first(j, bk, xp);
        for (int r = 0; r < np; ++r) V[r] += (xp[r] * fa) * wk;
        const double curvature = -c.n[j] * p * (1.0 - p);
        for (int r = 0; r < np; ++r) node_score[r] += xp[r] * residual;
        dv.second(j, bk, xp, residual, curvature, f, wk, scratch->W);
    }
}

/* W += (f omega) d_k d_k^T.  Each element of the product d_k d_k^T is a sum
 * of one term begun at 0.0, as a matrix product forms it. */
template <typename Derivatives>
void add_node_outer_product(const FitState *st, PassScratch *scratch, const Derivatives &dv,
                            double fw) {
    const int np = dv.p() + dv.q();
    double *__restrict W = scratch->W;
    const double *__restrict d = scratch->d;
    for (int r = 0; r < np; ++r) {
        double *__restrict wr = W + (long long)r * np;
        const int end = row_end(st, r, np);
        for (int s = 0; s < end; ++s) wr[s] += (0.0 + d[r] * d[s]) * fw;
    }
}

/* out[k] = exp(in[k]) for the K nodes: by the vector maths, or by libm
 * node by node as published.  in and out may be the same. */
void node_exponentials(const double *in, double *out, int K, bool vector) {
    if (vector) {
        exp_array(in, out, K);
        return;
    }
    for (int k = 0; k < K; ++k) out[k] = exp(in[k]);
}

/* The node likelihoods f_k into scratch->node_f, and L_i = sum_k f_k omega_k.
 * Where L_i underflows to 0 (or is not finite), and always with the
 * adaptive rule, whose weights live in log_weight, every f_k is divided by
 * the largest: score and information are ratios in which the scale
 * cancels, and log L_i gains the logarithm of the scale, *shift. */
double node_likelihoods(const FitState *st, PassScratch *scratch, const Nodes &nd, double *shift) {
    const int K = st->nquad;
    const bool vector = st->settings.arithmetic == NodeArithmetic::Vector;
    double *f = scratch->node_f, *node_ll = scratch->node_ll;
    double L = 0.0;
    *shift = 0.0;
    if (nd.log_weight == nullptr) {
        node_exponentials(node_ll, f, K, vector);
        for (int k = 0; k < K; ++k) L += f[k] * nd.omega[k];
        if (L > 0.0 && L < HUGE_VAL) return L;
    } else {
        for (int k = 0; k < K; ++k) node_ll[k] += nd.log_weight[k];
    }
    double largest = node_ll[0];
    for (int k = 1; k < K; ++k)
        if (node_ll[k] > largest) largest = node_ll[k];
    if (!(largest > -HUGE_VAL && largest < HUGE_VAL)) {
        if (nd.log_weight != nullptr) {
            node_exponentials(node_ll, f, K, vector);
            L = 0.0;
            for (int k = 0; k < K; ++k) L += f[k] * nd.omega[k];
        }
        return L;
    }
    *shift = largest;
    for (int k = 0; k < K; ++k) f[k] = node_ll[k] - largest;
    node_exponentials(f, f, K, vector);
    L = 0.0;
    for (int k = 0; k < K; ++k) L += f[k] * nd.omega[k];
    return L;
}

/* The posterior mean and SD of b_i from the weighted node likelihoods. */
void posterior_moments(FitState *st, const PassScratch *scratch, const Nodes &nd, double L, int i) {
    double m1 = 0.0, m2 = 0.0;
    for (int k = 0; k < st->nquad; ++k) {
        const double pk = scratch->node_f[k] * nd.omega[k] / L;
        m1 += pk * nd.b[k];
        m2 += pk * nd.b[k] * nd.b[k];
    }
    double var = m2 - m1 * m1;
    st->post_mean[i] = m1;
    st->post_sd[i] = sqrt(var > 0.0 ? var : 0.0);
}

/* The likelihood sweeps of every node at once, by the vector maths: the
 * probabilities p_jk into the scratch (row k, as the node sweeps leave
 * them) and log f_k into node_ll.  The logits x_jk = eta_j + b_k sigma_j go
 * through in blocks of whole nodes (or, for a cluster larger than a block,
 * of pieces of one node): one exponential per observation-node by the
 * vector maths, and the binomial terms of each node summed in observation
 * order with one logarithm for all of them (BinomialLogSum of binomial.h),
 * the logarithms of every node at once at the end. */
void vector_likelihood_sweeps(PassScratch *scratch, const Cluster &c, const Nodes &nd, int K) {
    const int m = c.m;
    double *prob = scratch->prob, *node_ll = scratch->node_ll;
    const double *__restrict sigma = scratch->sigma, *__restrict eta = c.eta;
    const double *__restrict y = c.y, *__restrict n = c.n;
    double x[kNodeBlock], e[kNodeBlock], linear[kNodeBlock];
    BinomialLogSum sums[kMaxPassNodes];
    for (int k = 0; k < K; ++k) sums[k] = BinomialLogSum::empty();
    double trials = 0.0;
    bool binary = true;
    for (int j = 0; j < m; ++j) {
        binary = binary && (n[j] == 0.0 || n[j] == 1.0);
        trials += n[j];
    }
    binary = binary && trials <= BinomialLogSum::kBudget;
    const int piece = m < kNodeBlock ? (m > 0 ? m : 1) : kNodeBlock;
    const int nodes_per_block = kNodeBlock / piece;
    for (int k0 = 0; k0 < K; k0 += nodes_per_block) {
        const int k1 = K - k0 < nodes_per_block ? K : k0 + nodes_per_block;
        for (int j0 = 0; j0 < m; j0 += piece) {
            const int j1 = m - j0 < piece ? m : j0 + piece;
            int count = 0;
            for (int k = k0; k < k1; ++k) {
                const double bk = nd.b[k];
                for (int j = j0; j < j1; ++j) x[count++] = eta[j] + bk * sigma[j];
            }
            tail_exp_log1p_array(x, e, nullptr, count);
            /* Element by element, without branches: the probabilities and
             * the linear parts. */
            for (int k = k0, i = 0; k < k1; ++k) {
                double *__restrict pk = prob + (long long)k * m;
                for (int j = j0; j < j1; ++j, ++i) {
                    pk[j] = tail_probability(x[i], e[i]);
                    linear[i] = binomial_linear_part(y[j], n[j], x[i]);
                }
            }
            /* Each node's sums in observation order.  Where every count is
             * 0 or 1 and they add up to at most the budget, each factor is
             * 1 + n e and the product cannot overflow: no test per element. */
            for (int k = k0, i = 0; k < k1; ++k) {
                BinomialLogSum s = sums[k];
                if (binary) {
                    for (int j = j0; j < j1; ++j, ++i) {
                        s.linear += linear[i];
                        s.product *= 1.0 + n[j] * e[i];
                    }
                } else {
                    for (int j = j0; j < j1; ++j, ++i) {
                        s.linear += linear[i];
                        s.multiply(1.0 + e[i], n[j]);
                    }
                }
                sums[k] = s;
            }
        }
    }
    for (int k = 0; k < K; ++k) node_ll[k] = sums[k].product;
    log_array(node_ll, node_ll, K);
    for (int k = 0; k < K; ++k) node_ll[k] = sums[k].total(node_ll[k]);
}

/* A vector of the parameters' width: on the stack where the width is fixed
 * at compile time (its elements then live in registers), in the scratch
 * otherwise. */
template <int N>
struct ParameterVector {
    double local[N > 0 ? N : 1];
    double *at(double *scratch) { return N > 0 ? local : scratch; }
};

/* The node scores d_k = sum_j a_jk x'_jk, each added in observation order,
 * their outer products (f_k omega_k) d_k d_k^T into W, and, for the
 * adaptive rule, the slopes h'(b_k) = -b_k + sum_j a_jk sigma_j (the same
 * residuals a = y - n p). */
template <typename Derivatives>
void node_scores(const FitState *st, PassScratch *scratch, const Cluster &c, const Derivatives &dv,
                 const Nodes &nd, const double *fw) {
    constexpr int N = Derivatives::kWidth;
    const int np = dv.p() + dv.q(), K = st->nquad, m = c.m;
    const double *__restrict prob = scratch->prob, *__restrict sigma = scratch->sigma;
    const double *__restrict y = c.y, *__restrict n = c.n;
    double *__restrict W = scratch->W, *__restrict slope = scratch->node_slope;
    const bool slopes = nd.log_weight != nullptr;
    ParameterVector<N> xv, dvec;
    double *__restrict xp = xv.at(scratch->xp), *__restrict d = dvec.at(scratch->d);
    for (int k = 0; k < K; ++k) {
        const double bk = nd.b[k];
        const double *__restrict pk = prob + (long long)k * m;
#pragma GCC unroll 16
        for (int r = 0; r < np; ++r) d[r] = 0.0;
        double h1 = -bk;
        for (int j = 0; j < m; ++j) {
            const double a = y[j] - n[j] * pk[j];
            dv.first(j, bk, xp);
#pragma GCC unroll 16
            for (int r = 0; r < np; ++r) d[r] += xp[r] * a;
            h1 += a * sigma[j];
        }
        if (slopes) slope[k] = h1;
#pragma GCC unroll 16
        for (int r = 0; r < np; ++r) {
            double *__restrict wr = W + (long long)r * np;
            const int end = row_end(st, r, np);
#pragma GCC unroll 16
            for (int s = 0; s < end; ++s) wr[s] += (0.0 + d[r] * d[s]) * fw[k];
        }
    }
}

/* The node sums of observations j .. j + G - 1 at once (G independent
 * chains of additions, each in node order, which the processor overlaps),
 * then each observation's share. */
template <int G, typename Derivatives>
void observation_group(const Cluster &c, const Derivatives &dv, const Nodes &nd, int K,
                       const double *__restrict prob, const double *__restrict fw, int j,
                       bool second, double *__restrict V, double *__restrict W) {
    const int m = c.m;
    double y[G], n[G], offset[G];
    ObservationSums s[G];
    for (int g = 0; g < G; ++g) {
        y[g] = c.y[j + g];
        n[g] = c.n[j + g];
        offset[g] = dv.node_offset(j + g);
        s[g] = ObservationSums{0.0, 0.0, 0.0, 0.0, 0.0};
    }
    for (int k = 0; k < K; ++k) {
        const double *__restrict pk = prob + (long long)k * m + j;
        const double bk = nd.b[k], w = fw[k];
        for (int g = 0; g < G; ++g) {
            const double p = pk[g], u = bk + offset[g];
            const double fa = w * (y[g] - n[g] * p);
            s[g].Sa += fa;
            s[g].Sau += fa * u;
            if (!second) continue;
            const double fc = w * (-n[g] * p * (1.0 - p));
            s[g].Sc += fc;
            s[g].Scu += fc * u;
            s[g].Scuu += fc * u * u;
        }
    }
    for (int g = 0; g < G; ++g) dv.add_observation(j + g, s[g], second, V, W);
}

/* The derivative sums of the cluster, observation by observation: with
 * x'_jk = A_j + u_jk B_j (A_j in the beta directions, B_j in the alpha
 * directions) and x''_jk = D_j + u_jk E_j, the sums over the nodes of
 *   fw a x' = A Sa + B Sau,
 *   fw (c x' x'^T + a x'') = A A^T Sc + (A B^T + B A^T) Scu + B B^T Scuu
 *                            + D Sa + E Sau
 * take the p x p products once per observation instead of once per
 * observation-node.  The node scores d_k = sum_j a_jk x'_jk and their
 * outer products (f_k omega_k) d_k d_k^T stay node by node. */
template <typename Derivatives>
void derivatives_by_observation(const FitState *st, PassScratch *scratch, const Cluster &c,
                                const Derivatives &dv, const Nodes &nd, bool second) {
    const int K = st->nquad, m = c.m;
    double fw[kMaxPassNodes];
    for (int k = 0; k < K; ++k) fw[k] = scratch->node_f[k] * nd.omega[k];
    if (second) node_scores(st, scratch, c, dv, nd, fw);
    else if (nd.log_weight != nullptr)
        for (int k = 0; k < K; ++k) scratch->node_slope[k] = integrand_slope(scratch, c, nd, k);
    int j = 0;
    for (; j + 4 <= m; j += 4)
        observation_group<4>(c, dv, nd, K, scratch->prob, fw, j, second, scratch->V, scratch->W);
    for (; j < m; ++j)
        observation_group<1>(c, dv, nd, K, scratch->prob, fw, j, second, scratch->V, scratch->W);
}

/* The quadrature of the cluster.  Returns log L_i; *L_out is the likelihood
 * that the derivatives are relative to. */
template <typename Derivatives>
double quadrature(FitState *st, PassScratch *scratch, const Cluster &c, const Derivatives &dv,
                  const Nodes &nd, bool second, double *L_out) {
    const int np = st->npar;
    const bool vector = st->settings.arithmetic == NodeArithmetic::Vector;
    if (vector)
        vector_likelihood_sweeps(scratch, c, nd, st->nquad);
    else
        for (int k = 0; k < st->nquad; ++k)
            scratch->node_ll[k] =
                likelihood_sweep(scratch, c, nd, k, Derivatives::fills_fit() && st->settings.deconvolution == Deconvolution::Published);
    double shift;
    const double L = node_likelihoods(st, scratch, nd, &shift);
    *L_out = L;
    if (st->value_only) return log(L) + shift;
    if (vector) {
        derivatives_by_observation(st, scratch, c, dv, nd, second);
        if (st->post_mean != nullptr) posterior_moments(st, scratch, nd, L, c.index);
        return log(L) + shift;
    }
    if (nd.log_weight != nullptr)
        for (int k = 0; k < st->nquad; ++k)
            scratch->node_slope[k] = integrand_slope(scratch, c, nd, k);
    for (int k = 0; k < st->nquad; ++k) {
        if (second) memset(scratch->d, 0, (size_t)np * sizeof(double));
        derivative_sweep(scratch, c, dv, nd, k, scratch->node_f[k], second);
        if (second) add_node_outer_product(st, scratch, dv, scratch->node_f[k] * nd.omega[k]);
    }
    if (st->post_mean != nullptr) posterior_moments(st, scratch, nd, L, c.index);
    return log(L) + shift;
}

/* sigma_ij = exp(Z_ij alpha), and sigma_ij Z_ij[t] for the first
 * derivatives of the conditional model. */
void prologue(const FitState *st, PassScratch *scratch, const Cluster &c) {
    const int q = st->q;
    const double *alpha = st->alpha->data;
    double *sigma = scratch->sigma;
    for (int j = 0; j < c.m; ++j) sigma[j] = row_dot(c.z_row(j), alpha, q);
    /* The vector maths on the default path, libm's exp on the published
     * one. */
    if (st->settings.arithmetic == NodeArithmetic::Vector) exp_array(sigma, sigma, c.m);
    else
        for (int j = 0; j < c.m; ++j) sigma[j] = exp(sigma[j]);
    for (int j = 0; j < c.m; ++j) {
        const Row zj = c.z_row(j);
        for (int t = 0; t < q; ++t) scratch->sigma_z[(long long)j * q + t] = sigma[j] * zj[t];
    }
    const int np = st->npar;
    memset(scratch->V, 0, (size_t)np * sizeof(double));
    memset(scratch->W, 0, (size_t)np * np * sizeof(double));
}

/* The cluster's linear predictors X_j beta (+ offset) into out. */
void cluster_linear_predictors(const FitState *st, const Cluster &c, double *out) {
    const int p = st->p;
    const double *beta = st->beta->data;
    for (int j = 0; j < c.m; ++j)
        out[j] = linear_predictor(c.x_row(j), beta, p, c.offset == nullptr ? nullptr : c.offset + j);
}

/* A failed deconvolution into the log: kept, or written to the trace at
 * once. */
void log_failure(FitState *st, FailureLog *log, int cluster, int subject, double mu, double eta) {
    if (log->records == nullptr) {
        trace_deconvolution_error(st, cluster, subject, mu, eta);
        return;
    }
    log->records[log->count] = DeconvolutionFailure{cluster, subject, mu, eta};
    log->count = log->count + 1;
}

/* Model 1 as published: the marginal means, then one deconvolution per
 * observation by deconvolve_GH, warm-started from the intercept that the
 * previous pass left; a failure keeps the old intercept, with zero
 * derivatives, and is counted and recorded in the trace. */
void deconvolve_cluster(FitState *st, PassScratch *scratch, const Cluster &c, ClusterResult *out,
                        FailureLog *log) {
    cluster_linear_predictors(st, c, c.fit);
    for (int j = 0; j < c.m; ++j) c.fit[j] = probability(c.fit[j]);
    for (int j = 0; j < c.m; ++j) {
        InterceptDerivatives &e = scratch->deriv[j];
        double eta = c.eta[j];
        int err = 0;
        e = InterceptDerivatives{0.0, 0.0, 0.0, 0.0, 0.0};
        deconvolve_GH(&eta, &e.l, &e.s, &e.ll, &e.ls, &e.ss, c.fit[j], scratch->sigma[j], st->gh_z,
                      st->gh_w, st->nquad, &err);
        if (err == 0) {
            c.eta[j] = eta;
        } else {
            e = InterceptDerivatives{0.0, 0.0, 0.0, 0.0, 0.0};
            out->deconvolution_failures = out->deconvolution_failures + 1;
            log_failure(st, log, c.index, j, c.fit[j], eta);
        }
    }
}

/* Model 1 on the modern path: the marginal logit solved on the logit scale
 * with the deconvolution rule; failures are counted. */
void solve_cluster_intercepts(const FitState *st, PassScratch *scratch, const Cluster &c,
                              ClusterResult *out) {
    cluster_linear_predictors(st, c, c.fit);
    for (int j = 0; j < c.m; ++j) {
        const double l = c.fit[j];
        c.fit[j] = probability(l);
        InterceptDerivatives &e = scratch->deriv[j];
        double eta = c.eta[j];
        if (solve_conditional_intercept(l, scratch->sigma[j], st->dec_z, st->dec_w, st->dec_n, &eta,
                                        &e)) {
            c.eta[j] = eta;
        } else {
            e = InterceptDerivatives{0.0, 0.0, 0.0, 0.0, 0.0};
            out->deconvolution_failures = out->deconvolution_failures + 1;
        }
    }
}

/* Cluster i has a mode from an earlier pass to start from (and its nodes
 * are centred there): its scale is set, which a failed search leaves 0. */
bool mode_known(const FitState *st, int i) { return st->mode_s[i] > 0.0; }

/* The adaptive rule of cluster i: centred at the mode of its integrand in
 * b and scaled by the curvature there,
 *   b_k = mode + scale z_k,
 *   log omega_k = log w_k + log scale + (z_k^2 - b_k^2) / 2,
 * the last term being log phi(b_k) - log phi(z_k). */
Nodes adaptive_nodes(FitState *st, PassScratch *scratch, const Cluster &c, ClusterResult *out) {
    const int i = c.index;
    double mode = mode_known(st, i) ? st->mode_b[i] : 0.0, scale = 1.0;
    const bool found = posterior_mode(c.m, c.y, c.n, c.eta, scratch->sigma, &mode, &scale);
    if (!found) {
        out->mode_failures = out->mode_failures + 1;
        mode = 0.0;
        scale = 1.0;
    }
    st->mode_b[i] = mode;
    st->mode_s[i] = found ? scale : 0.0;
    const double log_scale = log(scale);
    for (int k = 0; k < st->nquad; ++k) {
        const double z = st->gh_z[k], b = mode + scale * z;
        scratch->node_z[k] = b;
        scratch->node_w[k] = 1.0;
        scratch->node_lw[k] = st->gh_log_w[k] + log_scale + 0.5 * (z * z - b * b);
    }
    return Nodes{scratch->node_z, scratch->node_w, scratch->node_lw};
}

/* How the adaptive nodes move with theta.  The mode solves h'(mode) = 0 and
 * the scale is (-h''(mode))^(-1/2), so with the partial derivatives at fixed b
 *   d mode / d theta      = -h'_theta / h'',
 *   d log scale / d theta = -(h''_theta + h''' d mode / d theta) / (2 h''),
 * where, with a = y - n p, c = -n p (1 - p), c' = dc/dx = c (1 - 2p) and
 * x' = dx/dtheta at the mode,
 *   h'_theta  = sum_j (c sigma x' + a dsigma/dtheta),
 *   h''_theta = sum_j (c' sigma^2 x' + 2 c sigma dsigma/dtheta),
 *   h''' = sum_j c' sigma^3,  h'' = sum_j c sigma^2 - 1,
 * and dsigma/dalpha = sigma Z.  Into scratch->motion: d mode, then d log scale. */
template <typename Derivatives>
void node_motion(PassScratch *scratch, const Cluster &c, const Derivatives &dv, double mode) {
    const int p = dv.p(), q = dv.q(), np = p + q;
    double *d_mode = scratch->motion, *d_log_scale = scratch->motion + np, *xp = scratch->xp;
    memset(scratch->motion, 0, 2 * (size_t)np * sizeof(double));
    double h2 = -1.0, h3 = 0.0;
    /* The probabilities at the mode, a block of observations at a time,
     * from one exponential each by the vector maths. */
    const int kModeBlock = 64;
    double x_at[kModeBlock], e_at[kModeBlock];
    for (int j = 0; j < c.m; ++j) {
        const int i = j % kModeBlock;
        if (i == 0) {
            const int count = c.m - j < kModeBlock ? c.m - j : kModeBlock;
            for (int t = 0; t < count; ++t) x_at[t] = c.eta[j + t] + scratch->sigma[j + t] * mode;
            tail_exp_log1p_array(x_at, e_at, nullptr, count);
        }
        if (c.n[j] == 0.0 && c.y[j] == 0.0) continue;
        const double sigma = scratch->sigma[j], pr = tail_probability(x_at[i], e_at[i]);
        const double a = c.y[j] - c.n[j] * pr, cv = -c.n[j] * pr * (1.0 - pr);
        const double c3 = cv * (1.0 - 2.0 * pr);
        dv.first(j, mode, xp);
        for (int r = 0; r < np; ++r) {
            d_mode[r] += cv * sigma * xp[r];
            d_log_scale[r] += c3 * sigma * sigma * xp[r];
        }
        const Row zj = c.z_row(j);
        for (int t = 0; t < q; ++t) {
            d_mode[p + t] += a * sigma * zj[t];
            d_log_scale[p + t] += 2.0 * cv * sigma * sigma * zj[t];
        }
        h2 += cv * sigma * sigma;
        h3 += c3 * sigma * sigma * sigma;
    }
    for (int r = 0; r < np; ++r) {
        d_mode[r] = -d_mode[r] / h2;
        d_log_scale[r] = -0.5 * (d_log_scale[r] + h3 * d_mode[r]) / h2;
    }
}

/* The score's share from the moving nodes: with pi_k = omega_k f_k / L,
 *   d log L / d theta gains  d log s + sum_k pi_k h'(b_k) (d mode + z_k s d log s),
 * z_k the node of the base rule and s the scale.  Into u, added. */
void add_node_motion(const FitState *st, const PassScratch *scratch, const Nodes &nd, double L,
                     double scale, double *u) {
    const int np = st->npar;
    double slope = 0.0, slope_z = 0.0;
    for (int k = 0; k < st->nquad; ++k) {
        const double pk = scratch->node_f[k] * nd.omega[k] / L;
        slope += pk * scratch->node_slope[k];
        slope_z += pk * scratch->node_slope[k] * st->gh_z[k];
    }
    const double *d_mode = scratch->motion, *d_log_scale = scratch->motion + np;
    for (int r = 0; r < np; ++r)
        u[r] += d_log_scale[r] + slope * d_mode[r] + slope_z * scale * d_log_scale[r];
}

/* u_i = V / L and h_i, from the outer product or the observed information,
 * into the kept contribution.  With moving adaptive nodes the score gains
 * their share (after h_i, which is the information of the quadrature with
 * its nodes held where they are). */
void finish(const FitState *st, const PassScratch *scratch, ClusterResult *out, double L,
            bool second, const Nodes *moving, double scale) {
    const int np = st->npar;
    double *u = out->u, *h = out->h;
    for (int r = 0; r < np; ++r) u[r] = scratch->V[r] / L;
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < row_end(st, r, np); ++c) {
            const long long rc = (long long)r * np + c;
            h[rc] = second ? u[r] * u[c] - scratch->W[rc] / L : u[r] * u[c];
        }
    if (st->settings.shape == InformationShape::LowerMirrored)
        for (int r = 0; r < np; ++r)
            for (int c = r + 1; c < np; ++c) h[(long long)r * np + c] = h[(long long)c * np + r];
    if (moving != nullptr) add_node_motion(st, scratch, *moving, L, scale, u);
}

/* The quadrature of the cluster and, with moving nodes, their motion, for
 * the model's derivatives at p and q fixed in the code (P, Q >= 0) or read
 * at run time (-1). */
template <int P, int Q>
double integrate(FitState *st, PassScratch *scratch, const Cluster &c, const Nodes &nodes,
                 bool second, bool moving, double *L) {
    double logL;
    if (st->model == MODEL_CONDITIONAL) {
        ConditionalDerivatives<P, Q> body{st, scratch, &c};
        logL = quadrature(st, scratch, c, body, nodes, second, L);
        if (moving) node_motion(scratch, c, body, st->mode_b[c.index]);
    } else {
        MarginalDerivatives<P, Q> body{st, scratch, &c};
        logL = quadrature(st, scratch, c, body, nodes, second, L);
        if (moving) node_motion(scratch, c, body, st->mode_b[c.index]);
    }
    return logL;
}

double integrate_any_shape(FitState *st, PassScratch *scratch, const Cluster &c, const Nodes &nodes,
                           bool second, bool moving, double *L) {
    switch (st->q == 1 || st->q == 2 ? st->p * 10 + st->q : -1) {
    case 11: return integrate<1, 1>(st, scratch, c, nodes, second, moving, L);
    case 21: return integrate<2, 1>(st, scratch, c, nodes, second, moving, L);
    case 31: return integrate<3, 1>(st, scratch, c, nodes, second, moving, L);
    case 41: return integrate<4, 1>(st, scratch, c, nodes, second, moving, L);
    case 12: return integrate<1, 2>(st, scratch, c, nodes, second, moving, L);
    case 22: return integrate<2, 2>(st, scratch, c, nodes, second, moving, L);
    case 32: return integrate<3, 2>(st, scratch, c, nodes, second, moving, L);
    case 42: return integrate<4, 2>(st, scratch, c, nodes, second, moving, L);
    default: return integrate<-1, -1>(st, scratch, c, nodes, second, moving, L);
    }
}

}  // namespace

void run_cluster_pass(FitState *st, PassScratch *scratch, int i, ClusterResult *out,
                      FailureLog *log) {
    const long long first = st->cluster_begin[i];
    Cluster c;
    c.index = i;
    c.m = cluster_size(st, i);
    c.y = st->y.rows(first, c.m, scratch->y_rows);
    c.n = st->n.rows(first, c.m, scratch->n_rows);
    c.X = st->X + first;
    c.Z = st->Z + first;
    c.stride = st->nobs;
    c.offset = st->offset != nullptr ? st->offset + first : nullptr;
    c.eta = st->eta != nullptr ? st->eta + first : scratch->eta_rows;
    c.fit = st->fit != nullptr ? st->fit + first : scratch->fit_rows;
    out->deconvolution_failures = 0;
    out->mode_failures = 0;

    /* The modern path always forms the observed information; the published
     * one from the sixteenth iteration on. */
    const bool second = st->observed_always || st->iter > kLastOuterProductIter;
    prologue(st, scratch, c);
    if (st->model == MODEL_CONDITIONAL) {
        cluster_linear_predictors(st, c, c.eta);
        memset(c.fit, 0, (size_t)c.m * sizeof(double));
    } else if (st->settings.deconvolution == Deconvolution::Safeguarded) {
        solve_cluster_intercepts(st, scratch, c, out);
    } else {
        deconvolve_cluster(st, scratch, c, out, log);
    }
    const Nodes nodes =
        st->adaptive ? adaptive_nodes(st, scratch, c, out) : Nodes{st->gh_z, st->gh_w, nullptr};
    /* The nodes move with theta unless the mode search failed and the rule
     * fell back to the fixed one. */
    const bool moving = st->adaptive && !st->value_only && mode_known(st, i);
    double L = 0.0;
    out->logL = integrate_any_shape(st, scratch, c, nodes, second, moving, &L);
    if (!st->value_only)
        finish(st, scratch, out, L, second, moving ? &nodes : nullptr,
               st->adaptive ? st->mode_s[i] : 1.0);
}

void add_cluster_result(FitState *st, int i, const ClusterResult &r, PassTotals *totals) {
    totals->deconvolution_failures = totals->deconvolution_failures + r.deconvolution_failures;
    totals->mode_failures = totals->mode_failures + r.mode_failures;
    totals->logL = r.logL + totals->logL;
    if (st->value_only) return;
    const int np = st->npar;
    double *U = st->U->data, *H = st->H->data;
    const double *u = r.u;
    for (long long rc = 0; rc < (long long)np * np; ++rc) H[rc] = r.h[rc] + H[rc];
    for (int k = 0; k < np; ++k) U[k] = u[k] + U[k];
    if (st->B != nullptr)
        for (int a = 0; a < np; ++a)
            for (int b = 0; b < np; ++b) st->B[(long long)a * np + b] += u[a] * u[b];
    if (st->scores != nullptr)
        for (int k = 0; k < np; ++k) st->scores[(long long)k * st->nclust + i] = u[k];
}

}  // namespace qb
