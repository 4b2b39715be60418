// The caller's side of quibra_fit for the tests of the modern path: data
// simulated from the raw output of std::mt19937 (the same numbers under any
// standard library), a call that keeps every result, and the cluster
// likelihood and posterior moments of b computed independently of the
// library, by the trapezoid rule on a fine grid in b.
#ifndef QUIBRA_MODERN_FIT_FIXTURE_H
#define QUIBRA_MODERN_FIT_FIXTURE_H

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "estimator/quibra_fit.h"
#include "quadrature/rules.h"
#include "test_support.h"

namespace qbmodern {

// ---- random numbers from the raw 32-bit output ----

inline double uniform(std::mt19937 &g) { return ((double)g() + 0.5) / 4294967296.0; }

// Box-Muller; the second variate of each pair is dropped.
inline double standard_normal(std::mt19937 &g) {
    const double u = uniform(g), v = uniform(g);
    return sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v);
}

inline int binomial_draw(std::mt19937 &g, int trials, double p) {
    int s = 0;
    for (int t = 0; t < trials; ++t) s += uniform(g) < p ? 1 : 0;
    return s;
}

inline double antilogit(double x) { return 1.0 / (1.0 + exp(-x)); }

// ---- data ----

// The data of a fit, column-major as quibra_fit takes them.  X = (1, x)
// with x standard normal; Z = (1) or (1, g) with g = cluster index mod 2.
struct Data {
    int model = 2, p = 2, q = 1, nclust = 0;
    std::vector<double> id, y, n, X, Z, offset;
    int nobs() const { return (int)y.size(); }
    qb_data view() const {
        qb_data d;
        memset(&d, 0, sizeof d);
        d.model = model;
        d.p = p;
        d.q = q;
        d.nobs = nobs();
        d.nclust = nclust;
        d.cluster_id = id.data();
        d.y = y.data();
        d.n = n.data();
        d.X = X.data();
        d.Z = Z.data();
        d.offset = offset.empty() ? nullptr : offset.data();
        return d;
    }
    double x(int j, int r) const { return X[(size_t)r * nobs() + j]; }
    double z(int j, int t) const { return Z[(size_t)t * nobs() + j]; }
};

struct Design {
    int nclust = 20, m_lo = 2, m_hi = 6, trials_lo = 1, trials_hi = 4, q = 1;
    double beta0 = -0.4, beta1 = 0.8;
    double alpha0 = 0.0, alpha1 = 0.0;  // log SD = alpha0 + alpha1 g
};

// Simulated from the conditional model (the data serve either model).
inline Data simulate(const Design &s, unsigned seed) {
    std::mt19937 g(seed);
    Data d;
    d.q = s.q;
    d.nclust = s.nclust;
    std::vector<double> x, grp;
    for (int i = 0; i < s.nclust; ++i) {
        const int m = s.m_lo + (int)(g() % (unsigned)(s.m_hi - s.m_lo + 1));
        const double group = i % 2;
        const double b = standard_normal(g) * exp(s.alpha0 + s.alpha1 * group);
        for (int j = 0; j < m; ++j) {
            const double xj = standard_normal(g);
            const int trials = s.trials_lo + (int)(g() % (unsigned)(s.trials_hi - s.trials_lo + 1));
            d.id.push_back(i + 1);
            d.y.push_back(binomial_draw(g, trials, antilogit(s.beta0 + s.beta1 * xj + b)));
            d.n.push_back(trials);
            x.push_back(xj);
            grp.push_back(group);
        }
    }
    const int nobs = d.nobs();
    d.X.assign(nobs, 1.0);
    d.X.insert(d.X.end(), x.begin(), x.end());
    d.Z.assign(nobs, 1.0);
    if (s.q == 2) d.Z.insert(d.Z.end(), grp.begin(), grp.end());
    return d;
}

// ---- calls ----

inline qb_options options(int rule, int points, int steps = QB_STEPS_NEWTON, int maxiter = 200) {
    qb_options o;
    qb_default_options(&o);
    o.rule = rule;
    o.points = points;
    o.steps = steps;
    o.maxiter = maxiter;
    return o;
}

// Everything one call returns.  The arrays start at a sentinel, so that
// what a call leaves alone shows.
struct Fit {
    int status = -1;
    std::string err;  // standard error during the call
    std::vector<double> beta, alpha, eta, fitted, covariance, scores, ranef_mean, ranef_sd;
    qb_result r;
    int nclust = 0, npar = 0;

    // The score of logL: the column sums of the cluster scores.
    std::vector<double> score() const {
        std::vector<double> s(npar, 0.0);
        for (int k = 0; k < npar; ++k)
            for (int i = 0; i < nclust; ++i) s[k] += scores[(size_t)k * nclust + i];
        return s;
    }
    std::vector<double> theta() const {
        std::vector<double> t = beta;
        t.insert(t.end(), alpha.begin(), alpha.end());
        return t;
    }
    double cov(int a, int b) const { return covariance[(size_t)b * npar + a]; }
};

const double kSentinel = -777.0;

inline Fit fit(const Data &d, const qb_options &o, const std::vector<double> &beta,
               const std::vector<double> &alpha, const std::vector<double> *eta_start = nullptr) {
    Fit f;
    f.nclust = d.nclust;
    f.npar = d.p + d.q;
    f.beta = beta;
    f.alpha = alpha;
    f.eta = eta_start != nullptr ? *eta_start : std::vector<double>(d.nobs(), NAN);
    f.fitted.assign(d.nobs(), kSentinel);
    f.covariance.assign((size_t)f.npar * f.npar, kSentinel);
    f.scores.assign((size_t)d.nclust * f.npar, kSentinel);
    f.ranef_mean.assign(d.nclust, kSentinel);
    f.ranef_sd.assign(d.nclust, kSentinel);
    memset(&f.r, 0, sizeof f.r);
    f.r.beta = f.beta.data();
    f.r.alpha = f.alpha.data();
    f.r.eta = f.eta.data();
    f.r.fitted = f.fitted.data();
    f.r.covariance = f.covariance.data();
    f.r.cluster_scores = f.scores.data();
    f.r.ranef_mean = f.ranef_mean.data();
    f.r.ranef_sd = f.ranef_sd.data();
    const qb_data view = d.view();
    testing::internal::CaptureStderr();
    f.status = quibra_fit(&view, &o, &f.r);
    f.err = testing::internal::GetCapturedStderr();
    f.r.beta = f.r.alpha = f.r.eta = f.r.fitted = f.r.covariance = f.r.cluster_scores = nullptr;
    f.r.ranef_mean = f.r.ranef_sd = nullptr;
    return f;
}

inline std::vector<double> split_beta(const std::vector<double> &theta, int p) {
    return std::vector<double>(theta.begin(), theta.begin() + p);
}
inline std::vector<double> split_alpha(const std::vector<double> &theta, int p) {
    return std::vector<double>(theta.begin() + p, theta.end());
}

// ---- the independent likelihood ----

// y log p + (n - y) log(1 - p), p = antilogit(x), no binomial coefficient.
inline double log_binomial(double y, double n, double x) {
    const double log_p = x > 0.0 ? -log1p(exp(-x)) : x - log1p(exp(x));
    const double log_q = x > 0.0 ? -x - log1p(exp(-x)) : -log1p(exp(x));
    double s = 0.0;
    if (y != 0.0) s += y * log_p;
    if (n - y != 0.0) s += (n - y) * log_q;
    return s;
}

struct ClusterIntegral {
    double logL, mean, sd;
};

// log of the integral of prod_j f_j(eta_j + sigma_j b) phi(b) over b, with
// the posterior mean and SD of b: the trapezoid rule with spacing 0.01 on
// [-12, 12], in logarithms.  The integrand is analytic and, being log-
// concave with curvature at least 1, below e^-32 of its peak at the ends
// for every mode within 4 of 0; on such a grid the rule is accurate to
// about 1e-12 even for peaks of SD 0.03.
inline ClusterIntegral integrate_cluster(int m, const double *y, const double *n, const double *eta,
                                         const double *sigma) {
    const int N = 2400;
    const double h = 24.0 / N;
    std::vector<double> g(N + 1);
    double top = -HUGE_VAL;
    for (int t = 0; t <= N; ++t) {
        const double b = -12.0 + h * t;
        double s = -0.5 * b * b - 0.9189385332046727;
        for (int j = 0; j < m; ++j) s += log_binomial(y[j], n[j], eta[j] + sigma[j] * b);
        g[t] = s;
        if (s > top) top = s;
    }
    long double s0 = 0, s1 = 0;
    for (int t = 0; t <= N; ++t) {
        const long double e = expl((long double)g[t] - top) * ((t == 0 || t == N) ? 0.5L : 1.0L);
        s0 += e;
        s1 += e * (-12.0L + (long double)h * t);
    }
    const long double mean = s1 / s0;
    long double s2 = 0;
    for (int t = 0; t <= N; ++t) {
        const long double e = expl((long double)g[t] - top) * ((t == 0 || t == N) ? 0.5L : 1.0L);
        const long double c = (-12.0L + (long double)h * t) - mean;
        s2 += e * c * c;
    }
    ClusterIntegral r;
    r.logL = (double)(top + logl(s0 * h));
    r.mean = (double)mean;
    r.sd = (double)sqrtl(s2 / s0);
    return r;
}

// The conditional intercept whose average over the rule (z, w) has the
// marginal logit l, by bisection on the increasing function
// logit(sum w antilogit(eta + sigma z) / sum w) - l.
inline double deconvolve_by_bisection(double l, double sigma, const std::vector<double> &z,
                                      const std::vector<double> &w) {
    auto gap = [&](long double eta) {
        long double A = 0, B = 0;
        for (size_t k = 0; k < z.size(); ++k) {
            const long double x = eta + (long double)sigma * z[k];
            A += w[k] / (1.0L + expl(-x));
            B += w[k] / (1.0L + expl(x));
        }
        return logl(A) - logl(B) - l;
    };
    long double lo = l - 40.0 - 20.0 * fabs(sigma), hi = l + 40.0 + 20.0 * fabs(sigma);
    for (int it = 0; it < 200; ++it) {
        const long double mid = 0.5L * (lo + hi);
        if (mid == lo || mid == hi) break;
        if (gap(mid) < 0) lo = mid;
        else hi = mid;
    }
    return (double)(0.5L * (lo + hi));
}

// The computed rule of n points, as vectors.
inline void computed_rule(int n, std::vector<double> *z, std::vector<double> *w) {
    z->assign(n, 0.0);
    w->assign(n, 0.0);
    qb::hermite_rule(n, z->data(), w->data());
}

// Per-observation conditional logits and SDs at theta; model 1 deconvolves
// each marginal logit with the computed rule of dec_points points.
struct Predictors {
    std::vector<double> eta, sigma, marginal_logit;
};

inline Predictors predictors(const Data &d, const std::vector<double> &beta,
                             const std::vector<double> &alpha, int dec_points = 20) {
    const int nobs = d.nobs();
    Predictors pr;
    pr.eta.resize(nobs);
    pr.sigma.resize(nobs);
    pr.marginal_logit.resize(nobs);
    std::vector<double> z, w;
    if (d.model == 1) computed_rule(dec_points, &z, &w);
    for (int j = 0; j < nobs; ++j) {
        double l = d.offset.empty() ? 0.0 : d.offset[j], s = 0.0;
        for (int r = 0; r < d.p; ++r) l += d.x(j, r) * beta[r];
        for (int t = 0; t < d.q; ++t) s += d.z(j, t) * alpha[t];
        pr.sigma[j] = exp(s);
        pr.marginal_logit[j] = l;
        pr.eta[j] = d.model == 1 ? deconvolve_by_bisection(l, pr.sigma[j], z, w) : l;
    }
    return pr;
}

// Every cluster's integral at theta, in cluster order.
inline std::vector<ClusterIntegral> integrate_all(const Data &d, const std::vector<double> &beta,
                                                  const std::vector<double> &alpha,
                                                  int dec_points = 20) {
    const Predictors pr = predictors(d, beta, alpha, dec_points);
    std::vector<ClusterIntegral> out;
    size_t from = 0;
    while (from < d.y.size()) {
        size_t to = from;
        while (to < d.y.size() && d.id[to] == d.id[from]) ++to;
        out.push_back(integrate_cluster((int)(to - from), &d.y[from], &d.n[from], &pr.eta[from],
                                        &pr.sigma[from]));
        from = to;
    }
    return out;
}

inline double independent_loglik(const Data &d, const std::vector<double> &beta,
                                 const std::vector<double> &alpha, int dec_points = 20) {
    double s = 0.0;
    for (const ClusterIntegral &c : integrate_all(d, beta, alpha, dec_points)) s += c.logL;
    return s;
}

}  // namespace qbmodern

#endif
