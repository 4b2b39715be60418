/* The cluster pass: one cluster's likelihood L_i by Gauss-Hermite
 * quadrature over its random intercept, with its score and information,
 * added into the iteration's totals.
 *
 * For every node k the observations are swept once: x = eta + z_k sigma,
 * p = antilogit(x), log f_k = sum_j y log p + (n - y) log(1 - p), and the
 * derivatives of L_i = sum_k w_k f_k accumulate from the same p.  The
 * second derivatives are formed only when the iteration uses the observed
 * information.  All arithmetic follows the formulas term by term, in the
 * order of accumulation in which they are written; the loops below only
 * avoid recomputing values and allocating. */
#include <math.h>
#include <string.h>

#include "../matrix/mat_internal.h"
#include "../quadrature/quadrature.h"
#include "fit_state.h"

namespace qb {

namespace {

/* antilogit(x) = exp(x) / (exp(x) + 1).  Beyond the range of exp the
 * quotient is inf/inf; the probability there is 1 to double precision. */
inline double probability(double x) {
    double e = exp(x);
    if (e == HUGE_VAL) return 1.0;
    return e / (e + 1.0);
}

/* y log p + (n - y) log(1 - p) for p = antilogit(x).  A term whose count is
 * zero adds nothing, and is skipped; where p has rounded to 0 or 1 the
 * logarithm of the rounded value is -inf, and the logarithm of the exact
 * antilogit is used instead: log p = x - log1p(exp(x)), which is x once
 * exp(x) underflows, and log(1 - p) = -x - log1p(exp(-x)). */
inline double log_binomial_term(double y, double n, double p, double x) {
    double failures = n - y;
    double lp = 0.0, lq = 0.0;
    if (y != 0.0) {
        lp = log(p);
        if (lp == -HUGE_VAL) lp = x - log1p(exp(x));
    }
    if (failures != 0.0) {
        lq = log(1.0 - p);
        if (lq == -HUGE_VAL) lq = -x - log1p(exp(-x));
    }
    if (y == 0.0) return failures * lq;
    if (failures == 0.0) return y * lp;
    return y * lp + failures * lq;
}

/* The read-only view of cluster i that the node loop needs. */
struct Cluster {
    int index, m;
    const double *y, *n, *X, *Z;
    double *eta, *fit;
};

/* Conditional model: x = X beta + z_k sigma, so
 *   x'_r = X_jr (r < p),  x'_r = sigma_j Z_j,r-p z_k (r >= p),
 *   x''_rs = sigma_j Z_j,r-p Z_j,s-p z_k for r, s >= p, else 0. */
struct ConditionalDerivatives {
    const FitState *st;
    const Cluster *c;

    void first(int j, double zk, double *xp) const {
        const int p = st->p, q = st->q;
        const double *xj = c->X + (long long)j * p;
        const double *sz = st->sigma_z + (long long)j * q;
        for (int r = 0; r < p; ++r) xp[r] = xj[r];
        for (int t = 0; t < q; ++t) xp[p + t] = sz[t] * zk;
    }

    /* V_r += (x'_r b) w, with x'_r formed on the fly. */
    void add_score(int j, double zk, double b, double wk, double *__restrict V) const {
        const int p = st->p, q = st->q;
        const double *__restrict xj = c->X + (long long)j * p;
        const double *__restrict sz = st->sigma_z + (long long)j * q;
        for (int r = 0; r < p; ++r) V[r] += (xj[r] * b) * wk;
        for (int t = 0; t < q; ++t) V[p + t] += ((sz[t] * zk) * b) * wk;
    }

    /* W_rs += ((x'_s g_r + x''_rs a) f) w with g_r = x'_r c. */
    void second(int j, double zk, const double *__restrict xp, double a, double cc, double f,
                double wk, double *__restrict W) const {
        const int p = st->p, q = st->q, np = st->npar;
        const double *__restrict zj = c->Z + (long long)j * q;
        const double *__restrict sz = st->sigma_z + (long long)j * q;
        const double zero_a = 0.0 * a;
        for (int r = 0; r < np; ++r) {
            const double g = xp[r] * cc;
            double *__restrict wr = W + (long long)r * np;
            if (r < p) {
                for (int s = 0; s < np; ++s) wr[s] += ((xp[s] * g + zero_a) * f) * wk;
            } else {
                for (int s = 0; s < p; ++s) wr[s] += ((xp[s] * g + zero_a) * f) * wk;
                const double szr = sz[r - p];
                for (int s = p; s < np; ++s) {
                    double xpp = szr * zj[s - p] * zk;
                    wr[s] += ((xp[s] * g + xpp * a) * f) * wk;
                }
            }
        }
    }
};

/* Marginalized model: eta_j is a function of l_j = X_j beta and sigma_j,
 * with the derivatives (el, es, ell, els, ess) of row j of the table, so
 *   x'_r = X_jr el (r < p),  x'_r = (z_k + es) Z_j,r-p dsigma_j (r >= p),
 * and x''_rs as in the chain rule below. */
struct MarginalDerivatives {
    const FitState *st;
    const Cluster *c;

    void first(int j, double zk, double *xp) const {
        const int p = st->p, q = st->q;
        const double *xj = c->X + (long long)j * p;
        const double *zj = c->Z + (long long)j * q;
        const double *dj = st->deriv + (long long)j * 5;
        const double el = dj[0], es = dj[1], ds = st->sigma[j];
        for (int r = 0; r < p; ++r) xp[r] = xj[r] * el;
        for (int t = 0; t < q; ++t) xp[p + t] = (zk + es) * zj[t] * ds;
    }

    /* V_r += (x'_r b) w, with x'_r formed on the fly. */
    void add_score(int j, double zk, double b, double wk, double *__restrict V) const {
        const int p = st->p, q = st->q;
        const double *__restrict xj = c->X + (long long)j * p;
        const double *__restrict zj = c->Z + (long long)j * q;
        const double *dj = st->deriv + (long long)j * 5;
        const double el = dj[0], es = dj[1], ds = st->sigma[j];
        for (int r = 0; r < p; ++r) V[r] += ((xj[r] * el) * b) * wk;
        for (int t = 0; t < q; ++t) V[p + t] += ((((zk + es) * zj[t]) * ds) * b) * wk;
    }

    /* W_rs += ((x'_s x'_r c + x''_rs a) f) w. */
    void second(int j, double zk, const double *__restrict xp, double a, double cc, double f,
                double wk, double *__restrict W) const {
        const int p = st->p, q = st->q, np = st->npar;
        const double *__restrict xj = c->X + (long long)j * p;
        const double *__restrict zj = c->Z + (long long)j * q;
        const double *dj = st->deriv + (long long)j * 5;
        const double es = dj[1], ell = dj[2], els = dj[3], ess = dj[4];
        const double ds = st->sigma[j], sg = st->sigma[j];
        for (int r = 0; r < np; ++r) {
            double *__restrict wr = W + (long long)r * np;
            for (int s = 0; s < np; ++s) {
                double xpp;
                if (r < p && s < p)
                    xpp = xj[r] * ell * xj[s];
                else if (r >= p && s < p)
                    xpp = xj[s] * els * zj[r - p] * ds;
                else if (r < p)
                    xpp = xj[r] * els * zj[s - p] * ds;
                else
                    xpp = ds * ds * ess * zj[r - p] * zj[s - p] +
                          (zk + es) * sg * zj[r - p] * zj[s - p];
                wr[s] += ((xp[s] * xp[r] * cc + xpp * a) * f) * wk;
            }
        }
    }
};

/* The derivative sweep of node k: V (and, with second derivatives, d_k and
 * W) gain the terms of every observation at likelihood f. */
template <typename Derivatives>
void derivative_sweep(FitState *st, const Cluster &c, const Derivatives &dv, int k, double f,
                      bool second) {
    const int np = st->npar;
    const double zk = st->gh_z[k], wk = st->gh_w[k];
    double *__restrict xp = st->xp, *__restrict V = st->V, *__restrict d = st->d;
    const double *__restrict prob = st->prob;
    if (!second) {
        for (int j = 0; j < c.m; ++j) {
            const double a = c.y[j] - c.n[j] * prob[j];
            dv.add_score(j, zk, f * a, wk, V);
        }
        return;
    }
    for (int j = 0; j < c.m; ++j) {
        const double p = prob[j];
        const double a = c.y[j] - c.n[j] * p;
        const double b = f * a;
        dv.first(j, zk, xp);
        for (int r = 0; r < np; ++r) V[r] += (xp[r] * b) * wk;
        const double cc = -c.n[j] * p * (1.0 - p);
        for (int r = 0; r < np; ++r) d[r] += xp[r] * a;
        dv.second(j, zk, xp, a, cc, f, wk, st->W);
    }
}

/* The probabilities of node k into the scratch, and log f_k. */
double likelihood_sweep(FitState *st, const Cluster &c, int k, bool fill_fit) {
    const double zk = st->gh_z[k], wk = st->gh_w[k];
    double ll = 0.0;
    for (int j = 0; j < c.m; ++j) {
        const double x = c.eta[j] + zk * st->sigma[j];
        const double p = probability(x);
        st->prob[j] = p;
        if (fill_fit) c.fit[j] += p * wk;
        ll += log_binomial_term(c.y[j], c.n[j], p, x);
    }
    return ll;
}

/* W += (f w) d d' as the product d d', scaled, then added. */
void add_node_outer_product(FitState *st, double fw) {
    const int np = st->npar;
    double *__restrict W = st->W;
    const double *__restrict d = st->d;
    for (int r = 0; r < np; ++r) {
        double *__restrict wr = W + (long long)r * np;
        for (int s = 0; s < np; ++s) wr[s] += (0.0 + d[r] * d[s]) * fw;
    }
}

/* One run over the nodes.  scale_shift is 0 on the first run; on a rerun
 * it is the largest log f_k, by which every f_k is divided. */
template <typename Derivatives>
double node_loop(FitState *st, const Cluster &c, const Derivatives &dv, bool second,
                 bool first_run, double scale_shift) {
    const int np = st->npar;
    double L = 0.0;
    for (int k = 0; k < st->nquad; ++k) {
        if (second) memset(st->d, 0, (size_t)np * sizeof(double));
        double f;
        if (first_run) {
            st->node_ll[k] = likelihood_sweep(st, c, k, dv.fills_fit());
            f = exp(st->node_ll[k]);
        } else {
            likelihood_sweep(st, c, k, false);
            f = exp(st->node_ll[k] - scale_shift);
        }
        derivative_sweep(st, c, dv, k, f, second);
        const double wk = st->gh_w[k];
        L += f * wk;
        if (second) add_node_outer_product(st, f * wk);
    }
    return L;
}

/* The quadrature of the cluster.  Where L_i underflows to 0 (or is not
 * finite) the cluster is computed again with every f_k divided by the
 * largest one: score and information are ratios in which the scale
 * cancels, and log L_i gains the logarithm of the scale.  Returns log L_i;
 * *L_out is the likelihood that the derivatives are relative to. */
template <typename Derivatives>
double quadrature(FitState *st, const Cluster &c, const Derivatives &dv, bool second,
                  double *L_out) {
    double L = node_loop(st, c, dv, second, true, 0.0);
    if (L > 0.0 && L < HUGE_VAL) {
        *L_out = L;
        return log(L);
    }
    double shift = st->node_ll[0];
    for (int k = 1; k < st->nquad; ++k)
        if (st->node_ll[k] > shift) shift = st->node_ll[k];
    if (!(shift > -HUGE_VAL && shift < HUGE_VAL)) {
        *L_out = L;
        return log(L);
    }
    const int np = st->npar;
    memset(st->V, 0, (size_t)np * sizeof(double));
    if (second) memset(st->W, 0, (size_t)np * np * sizeof(double));
    L = node_loop(st, c, dv, second, false, shift);
    *L_out = L;
    return log(L) + shift;
}

/* sigma_ij = exp(Z_ij alpha), and sigma_ij Z_ij[t] for the first
 * derivatives of the conditional model. */
void prologue(FitState *st, const Cluster &c) {
    const int q = st->q;
    const double *alpha = st->alpha->data;
    for (int j = 0; j < c.m; ++j) {
        const double *zj = c.Z + (long long)j * q;
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += zj[t] * alpha[t];
        const double sigma = exp(s);
        st->sigma[j] = sigma;
        for (int t = 0; t < q; ++t) st->sigma_z[(long long)j * q + t] = sigma * zj[t];
    }
    const int np = st->npar;
    memset(st->V, 0, (size_t)np * sizeof(double));
    memset(st->W, 0, (size_t)np * np * sizeof(double));
}

/* eta_j = X_j beta, accumulated from 0 in column order. */
void linear_predictor(const FitState *st, const Cluster &c, double *out) {
    const int p = st->p;
    const double *beta = st->beta->data;
    for (int j = 0; j < c.m; ++j) {
        const double *xj = c.X + (long long)j * p;
        double s = 0.0;
        for (int r = 0; r < p; ++r) s += xj[r] * beta[r];
        out[j] = s;
    }
}

struct ConditionalBody : ConditionalDerivatives {
    bool fills_fit() const { return true; }
};

struct MarginalBody : MarginalDerivatives {
    bool fills_fit() const { return false; }
};

/* Model 1: the marginal means, then one deconvolution per observation,
 * warm-started from the intercept that the previous pass left. */
void deconvolve_cluster(FitState *st, const Cluster &c) {
    linear_predictor(st, c, c.fit);
    for (int j = 0; j < c.m; ++j) c.fit[j] = probability(c.fit[j]);
    for (int j = 0; j < c.m; ++j) {
        double *dj = st->deriv + (long long)j * 5;
        double eta = c.eta[j];
        int err = 0;
        dj[0] = dj[1] = dj[2] = dj[3] = dj[4] = 0.0;
        deconvolve_GH(&eta, &dj[0], &dj[1], &dj[2], &dj[3], &dj[4], c.fit[j], st->sigma[j],
                      st->gh_z, st->gh_w, st->nquad, &err);
        if (err == 0) {
            c.eta[j] = eta;
        } else {
            /* For this pass the intercept is a constant: the old value,
             * with zero derivatives. */
            dj[0] = dj[1] = dj[2] = dj[3] = dj[4] = 0.0;
            trace_deconvolution_error(st, c.index, j, c.fit[j], eta);
        }
    }
}

/* u_i = V / L, h_i from the outer product or the observed information,
 * added into U, H and logL. */
void finish(FitState *st, double L, double logLi, bool second) {
    const int np = st->npar;
    double *u = st->u, *U = st->U->data, *H = st->H->data;
    for (int r = 0; r < np; ++r) u[r] = st->V[r] / L;
    for (int r = 0; r < np; ++r)
        for (int s = 0; s < np; ++s) {
            const long long rs = (long long)r * np + s;
            const double h = second ? u[r] * u[s] - st->W[rs] / L : u[r] * u[s];
            H[rs] = h + H[rs];
        }
    for (int r = 0; r < np; ++r) U[r] = u[r] + U[r];
    st->logL = logLi + st->logL;
}

}  // namespace

void run_cluster_pass(FitState *st, int i) {
    Cluster c;
    c.index = i;
    c.m = st->y_i[i]->nrows;
    c.y = st->y_i[i]->data;
    c.n = st->n_i[i]->data;
    c.X = st->X_i[i]->data;
    c.Z = st->Z_i[i]->data;
    c.eta = st->eta_i[i]->data;
    c.fit = st->fit_i[i]->data;

    const bool second = st->iter > kLastOuterProductIter;
    prologue(st, c);
    double L = 0.0, logLi;
    if (st->model == MODEL_CONDITIONAL) {
        linear_predictor(st, c, c.eta);
        memset(c.fit, 0, (size_t)c.m * sizeof(double));
        ConditionalBody body;
        body.st = st;
        body.c = &c;
        logLi = quadrature(st, c, body, second, &L);
    } else {
        deconvolve_cluster(st, c);
        MarginalBody body;
        body.st = st;
        body.c = &c;
        logLi = quadrature(st, c, body, second, &L);
    }
    finish(st, L, logLi, second);
}

}  // namespace qb
