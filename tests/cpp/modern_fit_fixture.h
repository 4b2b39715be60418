// The caller's side of quibra_fit for the tests of the modern path: data
// simulated from the raw output of std::mt19937 (the same numbers under any
// standard library), a call that keeps every result, and the cluster
// likelihood and posterior moments of b computed independently of the
// library, by the trapezoid rule on a fine grid in b.
#ifndef QUIBRA_MODERN_FIT_FIXTURE_H
#define QUIBRA_MODERN_FIT_FIXTURE_H

#include <math.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

#include <stdlib.h>

#include "estimator/quibra_fit.h"
#include "quadrature/quadrature.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"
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

inline double inverse_logit(double x) { return 1.0 / (1.0 + exp(-x)); }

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
            d.y.push_back(binomial_draw(g, trials, inverse_logit(s.beta0 + s.beta1 * xj + b)));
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

// y log p + (n - y) log(1 - p), p = inverse_logit(x), no binomial coefficient.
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
// [-12, 12], in logarithms.  The integrand is analytic and log-concave with
// curvature at least 1, so it is below e^-32 of its peak at the ends for
// every mode within 4 of 0, and on such a grid the rule is accurate to
// about 1e-12 even for peaks of SD 0.03.  Being unimodal, it is evaluated
// only from its peak outwards until it falls below e^-60 of the peak.
inline ClusterIntegral integrate_cluster(int m, const double *y, const double *n, const double *eta,
                                         const double *sigma) {
    const int N = 2400;
    const double h = 24.0 / N;
    auto node = [h](int t) { return -12.0 + h * t; };
    auto log_integrand = [&](int t) {
        const double b = node(t);
        double s = -0.5 * b * b - 0.9189385332046727;
        for (int j = 0; j < m; ++j) s += log_binomial(y[j], n[j], eta[j] + sigma[j] * b);
        return s;
    };
    // Climb from b = 0 to the grid's peak.
    int peak = N / 2;
    double top = log_integrand(peak);
    for (int dir : {1, -1}) {
        while (peak + dir >= 0 && peak + dir <= N) {
            const double next = log_integrand(peak + dir);
            if (!(next > top)) break;
            peak += dir;
            top = next;
        }
    }
    std::vector<std::pair<int, double>> points = {{peak, top}};
    for (int dir : {1, -1})
        for (int t = peak + dir; t >= 0 && t <= N; t += dir) {
            const double g = log_integrand(t);
            points.push_back({t, g});
            if (g < top - 60.0) break;
        }
    long double s0 = 0, s1 = 0, s2 = 0;
    for (const auto &pt : points) {
        const long double e = expl((long double)pt.second - top) * ((pt.first == 0 || pt.first == N) ? 0.5L : 1.0L);
        s0 += e;
        s1 += e * node(pt.first);
    }
    const long double mean = s1 / s0;
    for (const auto &pt : points) {
        const long double e = expl((long double)pt.second - top) * ((pt.first == 0 || pt.first == N) ? 0.5L : 1.0L);
        const long double c = node(pt.first) - mean;
        s2 += e * c * c;
    }
    ClusterIntegral r;
    r.logL = (double)(top + logl(s0 * h));
    r.mean = (double)mean;
    r.sd = (double)sqrtl(s2 / s0);
    return r;
}

// The mode of h(b) = sum_j log f_j(eta_j + sigma_j b) - b^2 / 2 by
// bisection on h'(b) = sum_j (y_j - n_j p_j) sigma_j - b, which is strictly
// decreasing, in long double.  h' > 0 below -(sum n |sigma| + 1) and < 0
// above its negative, so the root lies in between.
inline long double mode_slope(int m, const double *y, const double *n, const double *eta,
                              const double *sigma, long double b) {
    long double s = -b;
    for (int j = 0; j < m; ++j) {
        const long double p = 1.0L / (1.0L + expl(-((long double)eta[j] + sigma[j] * b)));
        s += (y[j] - n[j] * p) * sigma[j];
    }
    return s;
}

inline double reference_mode(int m, const double *y, const double *n, const double *eta,
                             const double *sigma) {
    long double bound = 1.0L;
    for (int j = 0; j < m; ++j) bound += n[j] * fabs(sigma[j]);
    long double lo = -bound, hi = bound;
    for (int it = 0; it < 400; ++it) {
        const long double mid = 0.5L * (lo + hi);
        if (mid == lo || mid == hi) break;
        if (mode_slope(m, y, n, eta, sigma, mid) > 0) lo = mid;
        else hi = mid;
    }
    return (double)(0.5L * (lo + hi));
}

// (-h''(b))^(-1/2) = (sum n p (1 - p) sigma^2 + 1)^(-1/2).
inline double reference_scale(int m, const double *n, const double *eta, const double *sigma,
                              double b) {
    long double s = 1.0L;
    for (int j = 0; j < m; ++j) {
        const long double p = 1.0L / (1.0L + expl(-((long double)eta[j] + sigma[j] * b)));
        s += n[j] * p * (1.0L - p) * sigma[j] * sigma[j];
    }
    return (double)(1.0L / sqrtl(s));
}

// The conditional intercept whose average over the rule (z, w) has the
// marginal logit l, by bisection on the increasing function
// logit(sum w inverse_logit(eta + sigma z) / sum w) - l, down to the
// resolution of doubles.
inline double deconvolve_by_bisection(double l, double sigma, const std::vector<double> &z,
                                      const std::vector<double> &w) {
    auto gap = [&](double eta) {
        double A = 0, B = 0;
        for (size_t k = 0; k < z.size(); ++k) {
            const double x = eta + sigma * z[k];
            A += w[k] / (1.0 + exp(-x));
            B += w[k] / (1.0 + exp(x));
        }
        return log(A) - log(B) - l;
    };
    double lo = l - 40.0 - 20.0 * fabs(sigma), hi = l + 40.0 + 20.0 * fabs(sigma);
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (mid == lo || mid == hi) break;
        if (gap(mid) < 0) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}

// A rule as two vectors: computed, or a stored table (whose weights sum to
// 0.99999999261 or 1.0000000539, not 1).
struct Rule {
    std::vector<double> z, w;
};

inline Rule computed_rule(int n) {
    Rule r{std::vector<double>(n), std::vector<double>(n)};
    qb::hermite_rule(n, r.z.data(), r.w.data());
    return r;
}

inline Rule table_rule(int n) {
    double *z = get_GH_z(n), *w = get_GH_w(n);
    Rule r{std::vector<double>(z, z + n), std::vector<double>(w, w + n)};
    free(z);
    free(w);
    return r;
}

// logit of the rule's normalised average of inverse_logit(eta + sigma z), in
// long double.
inline double rule_marginal_logit(double eta, double sigma, const Rule &r) {
    long double A = 0, B = 0;
    for (size_t k = 0; k < r.z.size(); ++k) {
        const long double x = (long double)eta + (long double)sigma * r.z[k];
        A += r.w[k] / (1.0L + expl(-x));
        B += r.w[k] / (1.0L + expl(x));
    }
    return (double)(logl(A) - logl(B));
}

// Per-observation conditional logits and SDs at theta; model 1 deconvolves
// each marginal logit with the rule dec.
struct Predictors {
    std::vector<double> eta, sigma, marginal_logit;
};

inline Predictors predictors(const Data &d, const std::vector<double> &beta,
                             const std::vector<double> &alpha, const Rule &dec) {
    const int nobs = d.nobs();
    Predictors pr;
    pr.eta.resize(nobs);
    pr.sigma.resize(nobs);
    pr.marginal_logit.resize(nobs);
    for (int j = 0; j < nobs; ++j) {
        double l = d.offset.empty() ? 0.0 : d.offset[j], s = 0.0;
        for (int r = 0; r < d.p; ++r) l += d.x(j, r) * beta[r];
        for (int t = 0; t < d.q; ++t) s += d.z(j, t) * alpha[t];
        pr.sigma[j] = exp(s);
        pr.marginal_logit[j] = l;
        pr.eta[j] = d.model == 1 ? deconvolve_by_bisection(l, pr.sigma[j], dec.z, dec.w) : l;
    }
    return pr;
}

// The first row and the size of each cluster, in cluster order.
inline std::vector<std::pair<size_t, int>> cluster_rows(const Data &d) {
    std::vector<std::pair<size_t, int>> rows;
    size_t from = 0;
    while (from < d.y.size()) {
        size_t to = from;
        while (to < d.y.size() && d.id[to] == d.id[from]) ++to;
        rows.push_back({from, (int)(to - from)});
        from = to;
    }
    return rows;
}

// Every cluster's integral at theta, in cluster order; model 1 deconvolves
// with the computed rule of dec_points points, as the adaptive path does.
inline std::vector<ClusterIntegral> integrate_all(const Data &d, const std::vector<double> &beta,
                                                  const std::vector<double> &alpha,
                                                  int dec_points = 20) {
    const Predictors pr = predictors(d, beta, alpha, computed_rule(dec_points));
    std::vector<ClusterIntegral> out;
    for (const auto &c : cluster_rows(d))
        out.push_back(integrate_cluster(c.second, &d.y[c.first], &d.n[c.first], &pr.eta[c.first],
                                        &pr.sigma[c.first]));
    return out;
}

inline double independent_loglik(const Data &d, const std::vector<double> &beta,
                                 const std::vector<double> &alpha, int dec_points = 20) {
    double s = 0.0;
    for (const ClusterIntegral &c : integrate_all(d, beta, alpha, dec_points)) s += c.logL;
    return s;
}

// The log-likelihood by a rule centred at 0, written out: the sum over the
// clusters of log sum_k w_k prod_j f_j(eta_j + sigma_j z_k), with model 1
// deconvolving by the same rule.
inline double fixed_rule_loglik(const Data &d, const std::vector<double> &beta,
                                const std::vector<double> &alpha, const Rule &rule) {
    const Predictors pr = predictors(d, beta, alpha, rule);
    long double total = 0;
    for (const auto &c : cluster_rows(d)) {
        std::vector<double> node(rule.z.size());
        double top = -HUGE_VAL;
        for (size_t k = 0; k < rule.z.size(); ++k) {
            double s = log(rule.w[k]);
            for (int j = 0; j < c.second; ++j) {
                const size_t o = c.first + j;
                s += log_binomial(d.y[o], d.n[o], pr.eta[o] + pr.sigma[o] * rule.z[k]);
            }
            node[k] = s;
            if (s > top) top = s;
        }
        long double sum = 0;
        for (double v : node) sum += expl((long double)v - top);
        total += top + logl(sum);
    }
    return (double)total;
}

// The Laplace approximation of the log-likelihood, from the test's own
// modes: sum_i h_i(mode) + log scale_i.
inline double laplace_loglik(const Data &d, const std::vector<double> &beta,
                             const std::vector<double> &alpha) {
    const Predictors pr = predictors(d, beta, alpha, computed_rule(20));
    double total = 0.0;
    for (const auto &c : cluster_rows(d)) {
        const double *y = &d.y[c.first], *n = &d.n[c.first];
        const double *eta = &pr.eta[c.first], *sigma = &pr.sigma[c.first];
        const double b = reference_mode(c.second, y, n, eta, sigma);
        double h = -0.5 * b * b;
        for (int j = 0; j < c.second; ++j) h += log_binomial(y[j], n[j], eta[j] + sigma[j] * b);
        total += h + log(reference_scale(c.second, n, eta, sigma, b));
    }
    return total;
}

// The fourth-order central difference at 0 of f with step h.
template <typename F>
double fourth_order_difference(F f, double h) {
    return (f(-2 * h) - 8 * f(-h) + 8 * f(h) - f(2 * h)) / (12 * h);
}

}  // namespace qbmodern

#endif
