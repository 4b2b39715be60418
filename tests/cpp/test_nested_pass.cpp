// The nested adaptive quadrature of a three-level cluster: its log L_i
// against a brute-force double integral (trapezoid grids in b and c, which
// converge geometrically for these smooth integrands), its score against
// differences of log L_i, its information against differences of the
// score, and the fit through quibra_fit: the same bits on any number of
// threads, unit identifiers that repeat across clusters, refusals.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "estimator/nested_fit.h"
#include "estimator/nested_pass.h"
#include "estimator/quibra_fit.h"
#include "portable_draws.h"
#include "quadrature/conditional_intercept.h"
#include "quadrature/hermite_rule.h"

namespace {

// A data set of whole clusters: rows ordered by cluster, then unit.
struct Data {
    int model = 2;
    int p = 2, q3 = 1, q2 = 1;
    std::vector<double> cluster, unit, y, n, X, Z3, Z2; // X, Z3, Z2 column-major
    int nobs() const { return (int)y.size(); }
};

// nclust clusters of units units of per_unit observations each (trials
// trials), x standard normal, intercept b0, slope b1, SDs sd3 and sd2.
Data simulate(int nclust, int units, int per_unit, int trials, double b0, double b1, double sd3,
              double sd2, unsigned seed, int model = 2) {
    qbtest::PortableDraws g(seed);
    Data d;
    d.model = model;
    std::vector<double> x;
    for (int i = 0; i < nclust; ++i) {
        const double b = g.normal();
        for (int j = 0; j < units; ++j) {
            const double c = g.normal();
            for (int k = 0; k < per_unit; ++k) {
                const double xv = g.normal();
                const double pr = 1.0 / (1.0 + exp(-(b0 + b1 * xv + sd3 * b + sd2 * c)));
                int yv = 0;
                for (int t = 0; t < trials; ++t) yv += g.unit() < pr ? 1 : 0;
                d.cluster.push_back(i + 1);
                d.unit.push_back(j + 1); // the same ids in every cluster
                d.y.push_back(yv);
                d.n.push_back(trials);
                x.push_back(xv);
            }
        }
    }
    const int N = d.nobs();
    d.X.assign(2 * N, 1.0);
    for (int r = 0; r < N; ++r) d.X[N + r] = x[r];
    d.Z3.assign(N, 1.0);
    d.Z2.assign(N, 1.0);
    return d;
}

struct Model {
    std::vector<int> cb, cu, ub;
    std::vector<double> z, w, lw, dz, dw;
    qb::NestedModel M;
};

void build(const Data &d, int points, Model *m, int dec_points = 20) {
    m->cb = {0};
    m->cu = {0};
    m->ub = {0};
    const int N = d.nobs();
    for (int r = 1; r <= N; ++r) {
        const bool nc = r == N || d.cluster[r] != d.cluster[r - 1];
        if (nc || d.unit[r] != d.unit[r - 1]) m->ub.push_back(r);
        if (nc) {
            m->cb.push_back(r);
            m->cu.push_back((int)m->ub.size() - 1);
        }
    }
    m->z.resize(points);
    m->w.resize(points);
    m->lw.resize(points);
    qb::hermite_rule(points, m->z.data(), m->w.data());
    for (int k = 0; k < points; ++k) m->lw[k] = log(m->w[k]);
    m->dz.resize(dec_points);
    m->dw.resize(dec_points);
    qb::hermite_rule(dec_points, m->dz.data(), m->dw.data());
    qb::NestedModel &M = m->M;
    memset(&M, 0, sizeof M);
    M.model = d.model;
    M.p = d.p;
    M.q3 = d.q3;
    M.q2 = d.q2;
    M.npar = d.p + d.q3 + d.q2;
    M.nobs = N;
    M.nclust = (int)m->cb.size() - 1;
    M.nunits = (int)m->ub.size() - 1;
    M.y = d.y.data();
    M.n = d.n.data();
    M.X = d.X.data();
    M.Z3 = d.Z3.data();
    M.Z2 = d.Z2.data();
    M.cluster_begin = m->cb.data();
    M.cluster_units = m->cu.data();
    M.unit_begin = m->ub.data();
    M.outer_n = M.inner_n = points;
    M.outer_z = M.inner_z = m->z.data();
    M.outer_lw = M.inner_lw = m->lw.data();
    M.dec_n = dec_points;
    M.dec_z = m->dz.data();
    M.dec_w = m->dw.data();
}

double log_term(double y, double n, double x) {
    // y log p + (n - y) log(1 - p), p = 1 / (1 + e^-x)
    const double lp = -log1p(exp(-x)), lq = -log1p(exp(x));
    return (y != 0.0 ? y * lp : 0.0) + (n - y != 0.0 ? (n - y) * lq : 0.0);
}

// log L_i by trapezoid rules on [-L, L] with G points in b and in c, the
// conditional intercepts from the library's deconvolution (they are part
// of the model's definition) in the marginalized model.
double brute_force_logL(const Model &m, const Data &d, const double *theta, int i,
                        int G = 601, double L = 12.0) {
    const qb::NestedModel &M = m.M;
    const int r0 = m.cb[i], r1 = m.cb[i + 1];
    std::vector<double> eta(r1 - r0), s3(r1 - r0), s2(r1 - r0);
    for (int r = r0; r < r1; ++r) {
        double l = 0.0;
        for (int c = 0; c < M.p; ++c) l += d.X[(size_t)c * M.nobs + r] * theta[c];
        double a = 0.0, b = 0.0;
        for (int t = 0; t < M.q3; ++t) a += d.Z3[(size_t)t * M.nobs + r] * theta[M.p + t];
        for (int t = 0; t < M.q2; ++t) b += d.Z2[(size_t)t * M.nobs + r] * theta[M.p + M.q3 + t];
        s3[r - r0] = exp(a);
        s2[r - r0] = exp(b);
        eta[r - r0] = l;
        const double tau = sqrt(s3[r - r0] * s3[r - r0] + s2[r - r0] * s2[r - r0]);
        if (M.model == 1 && tau > 0.0) {
            qb::InterceptDerivatives dd;
            double e = l;
            EXPECT_TRUE(qb::solve_conditional_intercept(l, tau, M.dec_z, M.dec_w, M.dec_n, &e, &dd));
            eta[r - r0] = e;
        }
    }
    const double h = 2.0 * L / (G - 1);
    const double log_phi0 = -0.5 * log(2.0 * M_PI);
    std::vector<double> outer(G);
    for (int gb = 0; gb < G; ++gb) {
        const double b = -L + gb * h;
        double total = log_phi0 - 0.5 * b * b + log(h);
        for (int j = m.cu[i]; j < m.cu[i + 1]; ++j) {
            std::vector<double> inner(G);
            double top = -HUGE_VAL;
            for (int gc = 0; gc < G; ++gc) {
                const double c = -L + gc * h;
                double v = log_phi0 - 0.5 * c * c + log(h);
                for (int r = m.ub[j]; r < m.ub[j + 1]; ++r)
                    v += log_term(d.y[r], d.n[r], eta[r - r0] + s3[r - r0] * b + s2[r - r0] * c);
                inner[gc] = v;
                if (v > top) top = v;
            }
            double s = 0.0;
            for (int gc = 0; gc < G; ++gc) s += exp(inner[gc] - top);
            total += top + log(s);
        }
        outer[gb] = total;
    }
    double top = -HUGE_VAL;
    for (double v : outer) top = v > top ? v : top;
    double s = 0.0;
    for (double v : outer) s += exp(v - top);
    return top + log(s);
}

double value(const Model &m, const double *theta, int i, qb::NestedScratch *s) {
    qb::NestedClusterFacts f;
    qb::nested_cluster(m.M, theta, i, s, nullptr, &f, nullptr, nullptr);
    return f.logL;
}

struct Case {
    const char *what;
    int model, units, per_unit, trials;
    double b0, b1, sd3, sd2;
    unsigned seed;
    std::vector<double> theta; // beta0, beta1, log sd3, log sd2
};

const std::vector<Case> &cases() {
    static const std::vector<Case> cs = {
        {"conditional, binary, large SDs", 2, 4, 3, 1, -0.5, 0.8, 1.5, 1.2, 11, {-0.4, 0.7, 0.3, 0.2}},
        {"marginalized, binary, large SDs", 1, 4, 3, 1, -0.5, 0.8, 1.5, 1.2, 12, {-0.3, 0.5, 0.4, 0.1}},
        {"conditional, binomial 20, small cluster SD", 2, 3, 2, 20, 0.3, -0.5, 0.3, 1.0, 13, {0.2, -0.4, -1.2, 0.0}},
        {"marginalized, binomial 5, unit SD small", 1, 5, 2, 5, 1.0, 0.5, 1.0, 0.2, 14, {0.9, 0.4, 0.0, -1.5}},
        {"conditional, one observation per unit", 2, 6, 1, 1, 0.0, 1.0, 1.0, 1.0, 15, {0.1, 0.9, 0.0, 0.0}},
    };
    return cs;
}

class NestedCluster : public ::testing::TestWithParam<Case> {};

TEST_P(NestedCluster, LogLikelihoodMatchesBruteForceIntegral) {
    const Case &c = GetParam();
    Data d = simulate(2, c.units, c.per_unit, c.trials, c.b0, c.b1, c.sd3, c.sd2, c.seed, c.model);
    Model m;
    build(d, 20, &m);
    qb::NestedScratch *s = qb::nested_scratch_create(m.M);
    for (int i = 0; i < m.M.nclust; ++i) {
        const double ours = value(m, c.theta.data(), i, s);
        const double ref = brute_force_logL(m, d, c.theta.data(), i);
        EXPECT_NEAR(ours, ref, 1e-7 * (1.0 + fabs(ref))) << c.what << ", cluster " << i;
    }
    qb::nested_scratch_destroy(s);
}

TEST_P(NestedCluster, ScoreIsTheDerivativeOfTheValue) {
    const Case &c = GetParam();
    Data d = simulate(2, c.units, c.per_unit, c.trials, c.b0, c.b1, c.sd3, c.sd2, c.seed, c.model);
    // A small rule, so that the value differs from the integral and the
    // motion of the nodes matters to its derivative.
    Model m;
    build(d, 3, &m);
    const int np = m.M.npar;
    qb::NestedScratch *s = qb::nested_scratch_create(m.M);
    std::vector<double> u(np), th = c.theta;
    for (int i = 0; i < m.M.nclust; ++i) {
        qb::NestedClusterFacts f;
        qb::nested_cluster(m.M, c.theta.data(), i, s, u.data(), &f, nullptr, nullptr);
        for (int r = 0; r < np; ++r) {
            // Richardson's extrapolation of two central differences.
            auto diff = [&](double h) {
                th[r] = c.theta[r] + h;
                const double up = value(m, th.data(), i, s);
                th[r] = c.theta[r] - h;
                const double down = value(m, th.data(), i, s);
                th[r] = c.theta[r];
                return (up - down) / (2.0 * h);
            };
            const double ref = (4.0 * diff(1e-4) - diff(2e-4)) / 3.0;
            EXPECT_NEAR(u[r], ref, 1e-7 * (1.0 + fabs(ref))) << c.what << ", cluster " << i << ", r " << r;
        }
    }
    qb::nested_scratch_destroy(s);
}

TEST_P(NestedCluster, InformationIsTheDerivativeOfTheScore) {
    const Case &c = GetParam();
    Data d = simulate(2, c.units, c.per_unit, c.trials, c.b0, c.b1, c.sd3, c.sd2, c.seed, c.model);
    Model m;
    build(d, 5, &m);
    const int np = m.M.npar;
    qb::NestedScratch *s = qb::nested_scratch_create(m.M);
    std::vector<double> u(np), h(np * np), th = c.theta, up(np), down(np);
    qb::NestedClusterFacts f;
    qb::nested_cluster_information(m.M, c.theta.data(), 0, s, u.data(), h.data(), &f, nullptr, nullptr);
    // A reference of higher order: Richardson's extrapolation of central
    // differences of the score with steps 1e-3 and 2e-3.
    for (int r = 0; r < np; ++r) {
        auto diff = [&](double step, int k) {
            th[r] = c.theta[r] + step;
            qb::nested_cluster(m.M, th.data(), 0, s, up.data(), &f, nullptr, nullptr);
            th[r] = c.theta[r] - step;
            qb::nested_cluster(m.M, th.data(), 0, s, down.data(), &f, nullptr, nullptr);
            th[r] = c.theta[r];
            return -(up[k] - down[k]) / (2.0 * step);
        };
        for (int k = 0; k < np; ++k) {
            const double ref = (4.0 * diff(1e-3, k) - diff(2e-3, k)) / 3.0;
            EXPECT_NEAR(h[(size_t)k * np + r], ref, 1e-6 * (1.0 + fabs(ref)))
                << c.what << ", element " << k << ", " << r;
            EXPECT_EQ(h[(size_t)k * np + r], h[(size_t)r * np + k]);
        }
    }
    qb::nested_scratch_destroy(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedCluster, ::testing::ValuesIn(cases()));

// A level whose log SD is -800 (exp() 0 in double) is the model without
// it: the brute-force integral with that SD 0, and its score has no
// component along that level.  The same where the unit level's SD vanishes
// for some units only (Z2 = (1, x2), x2 one for the units whose SD is 0).
TEST(NestedCluster, VanishedLevelIsTheModelWithoutIt) {
    struct Vanished {
        const char *what;
        int level;              // 3 or 2: the level whose SD is 0
        bool some_units_only;   // the unit level's SD 0 for the odd units alone
    };
    const Vanished cases[] = {{"cluster level", 3, false},
                              {"unit level", 2, false},
                              {"unit level, odd units", 2, true}};
    for (const Vanished &v : cases)
        for (int model : {1, 2}) {
            Data d = simulate(1, 4, 3, 2, 0.2, 0.5, 1.0, 1.0, 21, model);
            std::vector<double> theta = {0.1, 0.4, 0.2, -0.1};
            int vanished = v.level == 3 ? 2 : 3;
            if (v.some_units_only) {
                const int N = d.nobs();
                d.q2 = 2;
                d.Z2.resize(2 * N);
                for (int r = 0; r < N; ++r) d.Z2[N + r] = (int)d.unit[r] % 2 == 1 ? 1.0 : 0.0;
                theta.push_back(-800.0);
                vanished = 4;
            } else {
                theta[vanished] = -800.0;
            }
            Model m;
            build(d, 20, &m);
            const int np = m.M.npar;
            qb::NestedScratch *s = qb::nested_scratch_create(m.M);
            std::vector<double> u(np);
            qb::NestedClusterFacts f;
            qb::nested_cluster(m.M, theta.data(), 0, s, u.data(), &f, nullptr, nullptr);
            EXPECT_NEAR(f.logL, brute_force_logL(m, d, theta.data(), 0), 1e-7)
                << v.what << ", model " << model;
            EXPECT_EQ(u[vanished], 0.0) << v.what << ", model " << model;
            if (v.some_units_only) {
                // The units whose SD stays carry the unit level's intercept.
                EXPECT_NE(u[3], 0.0) << v.what << ", model " << model;
            }
            EXPECT_EQ(f.mode_failures, 0);
            qb::nested_scratch_destroy(s);
        }
}

// The posterior moments of the effects against the brute-force grid's.
TEST(NestedCluster, PosteriorMeansOfBothLevels) {
    Data d = simulate(1, 3, 4, 3, 0.0, 0.5, 1.2, 0.9, 31);
    Model m;
    build(d, 20, &m);
    const double theta[] = {0.1, 0.4, 0.1, -0.1};
    qb::NestedScratch *s = qb::nested_scratch_create(m.M);
    qb::NestedClusterFacts f;
    std::vector<double> um(3), us(3);
    qb::nested_cluster(m.M, theta, 0, s, nullptr, &f, um.data(), us.data());
    // E[b | y] by the log-likelihood's derivative in a shift of b's mean:
    // d/dmu log int phi(b - mu) L(b) db at mu = 0 is E[b | y].  Shifting
    // the mean of b is moving every observation's logit by sigma3 mu and
    // adding mu b - mu^2 / 2, which the grid does directly.
    const int G = 801;
    const double L = 10.0, h = 2 * L / (G - 1);
    double tot = 0.0, m1 = 0.0, c1 = 0.0, c2 = 0.0;
    const double s3 = exp(theta[2]), s2 = exp(theta[3]);
    for (int gb = 0; gb < G; ++gb) {
        const double b = -L + gb * h;
        double lw = -0.5 * b * b;
        double e_c = 0.0, e_c2 = 0.0; // of unit 0
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0, sc = 0.0, sc2 = 0.0;
            for (int gc = 0; gc < G; ++gc) {
                const double c = -L + gc * h;
                double v = -0.5 * c * c;
                for (int r = m.ub[j]; r < m.ub[j + 1]; ++r)
                    v += log_term(d.y[r], d.n[r], theta[0] + theta[1] * d.X[d.nobs() + r] + s3 * b + s2 * c);
                const double e = exp(v);
                sum += e;
                sc += e * c;
                sc2 += e * c * c;
            }
            lw += log(sum);
            if (j == 0) {
                e_c = sc / sum;
                e_c2 = sc2 / sum;
            }
        }
        const double w = exp(lw);
        tot += w;
        m1 += w * b;
        c1 += w * e_c;
        c2 += w * e_c2;
    }
    EXPECT_NEAR(f.b_mean, m1 / tot, 1e-6);
    EXPECT_NEAR(um[0], c1 / tot, 1e-6);
    EXPECT_NEAR(us[0], sqrt(c2 / tot - (c1 / tot) * (c1 / tot)), 1e-6);
    qb::nested_scratch_destroy(s);
}

// ---- The fit through quibra_fit ----

struct FitOut {
    int status;
    std::vector<double> beta, alpha, cov, um, usd, bm, sd3, sd2, scores;
    std::vector<int> diverging;
    double logL;
    int iterations;
};

// The fit from start (beta then alpha; 0 without), by quibra_fit, after
// the rule check where one is given; maxiter 0 with no_covariance: the
// value and cluster scores at the start.
struct Start {
    std::vector<double> theta;
    qb::NestedRuleCheck *check = nullptr;
    int maxiter = -1;
    bool no_covariance = false;
};

FitOut fit(const Data &d, int threads, int points = 10, int nclust = -1, int nunits = -1,
           int steps = QB_STEPS_NEWTON, bool int_counts = false, const Start &start = Start()) {
    qb_data q;
    memset(&q, 0, sizeof q);
    q.model = d.model;
    q.p = d.p;
    q.q = d.q3;
    q.nobs = d.nobs();
    Model m;
    build(d, 3, &m);
    q.nclust = nclust >= 0 ? nclust : m.M.nclust;
    q.cluster_id = d.cluster.data();
    std::vector<int> yi(d.y.begin(), d.y.end()), ni(d.n.begin(), d.n.end()),
        ci(d.cluster.begin(), d.cluster.end());
    if (int_counts) {
        q.cluster_id = nullptr;
        q.cluster_id_int = ci.data();
        q.y_int = yi.data();
        q.n_int = ni.data();
    } else {
        q.y = d.y.data();
        q.n = d.n.data();
    }
    q.X = d.X.data();
    q.Z = d.Z3.data();
    q.unit_id = d.unit.data();
    q.nunits = nunits >= 0 ? nunits : m.M.nunits;
    q.q2 = d.q2;
    q.Z2 = d.Z2.data();
    qb_options o;
    qb_default_options(&o);
    o.points = points;
    o.threads = threads;
    o.steps = steps;
    if (start.maxiter >= 0) o.maxiter = start.maxiter;
    FitOut out;
    out.beta = {0.0, 0.0};
    out.alpha = {0.0, 0.0};
    if (!start.theta.empty()) {
        out.beta = {start.theta[0], start.theta[1]};
        out.alpha = {start.theta[2], start.theta[3]};
    }
    const int np = 4;
    out.scores.assign((size_t)m.M.nclust * np, 0.0);
    out.cov.assign(np * np, 0.0);
    out.um.assign(m.M.nunits, 0.0);
    out.usd.assign(m.M.nunits, 0.0);
    out.bm.assign(m.M.nclust, 0.0);
    out.sd3.assign(d.nobs(), 0.0);
    out.sd2.assign(d.nobs(), 0.0);
    out.diverging.assign(np, -1);
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = out.beta.data();
    r.alpha = out.alpha.data();
    r.covariance = start.no_covariance ? nullptr : out.cov.data();
    r.cluster_scores = out.scores.data();
    r.unit_ranef_mean = out.um.data();
    r.unit_ranef_sd = out.usd.data();
    r.ranef_mean = out.bm.data();
    r.sd = out.sd3.data();
    r.sd2 = out.sd2.data();
    r.diverging = out.diverging.data();
    qb::set_nested_rule_check(start.check);
    out.status = quibra_fit(&q, &o, &r);
    out.logL = r.logL;
    out.iterations = r.iterations;
    return out;
}

// With few clusters every step takes the observed information; with 10
// clusters a parameter or more the first steps take the outer product of
// the cluster scores: either way the same bits on any number of threads.
TEST(NestedFit, SameBitsOnAnyNumberOfThreads) {
    for (const Data &d : {simulate(30, 4, 3, 1, -0.3, 0.6, 1.0, 0.8, 41, 1),
                          simulate(80, 4, 3, 1, -0.3, 0.6, 1.0, 0.8, 43, 1),
                          simulate(80, 4, 3, 1, -0.3, 0.6, 1.0, 0.8, 44, 2)}) {
        const int nclust = (int)d.cluster.back();
        const FitOut one = fit(d, 1);
        ASSERT_EQ(one.status, QB_CONVERGED) << nclust;
        for (int t : {2, 3, 8}) {
            const FitOut many = fit(d, t);
            EXPECT_EQ(memcmp(one.beta.data(), many.beta.data(), 2 * sizeof(double)), 0) << t << ", " << nclust;
            EXPECT_EQ(memcmp(one.alpha.data(), many.alpha.data(), 2 * sizeof(double)), 0) << t << ", " << nclust;
            EXPECT_EQ(memcmp(one.cov.data(), many.cov.data(), 16 * sizeof(double)), 0) << t << ", " << nclust;
            EXPECT_EQ(memcmp(one.um.data(), many.um.data(), one.um.size() * sizeof(double)), 0) << t << ", " << nclust;
            EXPECT_EQ(memcmp(&one.logL, &many.logL, sizeof(double)), 0) << t << ", " << nclust;
        }
    }
}

// The inverse of a symmetric positive definite n x n matrix (Gauss-Jordan).
std::vector<double> inverse(std::vector<double> a, int n) {
    std::vector<double> inv(n * n, 0.0);
    for (int k = 0; k < n; ++k) inv[k * n + k] = 1.0;
    for (int k = 0; k < n; ++k) {
        const double piv = a[k * n + k];
        for (int j = 0; j < n; ++j) a[k * n + j] /= piv, inv[k * n + j] /= piv;
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i * n + k];
            for (int j = 0; j < n; ++j) a[i * n + j] -= f * a[k * n + j], inv[i * n + j] -= f * inv[k * n + j];
        }
    }
    return inv;
}

// Enough clusters for the first steps to take the outer product of the
// cluster scores: the fit still ends at the maximum of the quadrature
// value (its Newton step, from the observed information summed here over
// the clusters, below tol in standard errors) and reports the inverse of
// that observed information, not of the outer product, which differs.
TEST(NestedFit, EndsWithTheObservedInformationAfterScoreSteps) {
    for (int model : {1, 2}) {
        Data d = simulate(80, 4, 3, 1, -0.3, 0.6, 1.0, 0.8, 45, model);
        const FitOut f = fit(d, 2);
        ASSERT_EQ(f.status, QB_CONVERGED) << model;
        Model m;
        build(d, 10, &m);
        const int np = m.M.npar;
        qb::NestedScratch *s = qb::nested_scratch_create(m.M);
        std::vector<double> theta = {f.beta[0], f.beta[1], f.alpha[0], f.alpha[1]};
        std::vector<double> u(np), h(np * np), U(np, 0.0), H(np * np, 0.0), B(np * np, 0.0);
        qb::NestedClusterFacts facts;
        for (int i = 0; i < m.M.nclust; ++i) {
            qb::nested_cluster_information(m.M, theta.data(), i, s, u.data(), h.data(), &facts, nullptr,
                                           nullptr);
            for (int a = 0; a < np; ++a) {
                U[a] += u[a];
                for (int b = 0; b < np; ++b) H[a * np + b] += h[a * np + b], B[a * np + b] += u[a] * u[b];
            }
        }
        qb::nested_scratch_destroy(s);
        const std::vector<double> V = inverse(H, np), W = inverse(B, np);
        double largest_gap = 0.0;
        for (int a = 0; a < np; ++a) {
            double step = 0.0;
            for (int b = 0; b < np; ++b) step += V[a * np + b] * U[b];
            EXPECT_LT(fabs(step) / sqrt(V[a * np + a]), 1e-5) << model << ", " << a;
            for (int b = 0; b < np; ++b) {
                EXPECT_NEAR(f.cov[a * np + b], V[a * np + b], 1e-7 * sqrt(V[a * np + a] * V[b * np + b]))
                    << model << ", " << a << ", " << b;
                largest_gap = fmax(largest_gap, fabs(W[a * np + b] - V[a * np + b]) /
                                                    sqrt(V[a * np + a] * V[b * np + b]));
            }
        }
        EXPECT_GT(largest_gap, 1e-3) << model; // the outer product would be seen
    }
}

// Unit 1 of cluster 1 and unit 1 of cluster 2 are different units: the fit
// with repeated unit ids is that with ids unique over the data.
TEST(NestedFit, UnitIdsRepeatAcrossClusters) {
    Data d = simulate(20, 3, 2, 2, 0.2, 0.5, 0.8, 0.8, 40);
    Data unique = d;
    for (int r = 0; r < d.nobs(); ++r) unique.unit[r] = d.cluster[r] * 100 + d.unit[r];
    const FitOut a = fit(d, 1), b = fit(unique, 1);
    ASSERT_EQ(a.status, QB_CONVERGED);
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.logL, b.logL);
}

TEST(NestedFit, RefusesUnitsThatDoNotMatchTheirCounts) {
    Data d = simulate(3, 2, 2, 1, 0.0, 0.5, 1.0, 1.0, 43);
    EXPECT_EQ(fit(d, 1, 10, -1, 5).status, QB_REJECTED); // 6 units
    Data split = d; // units 1, 2, 1, 2 in the first cluster
    split.unit[0] = 1;
    split.unit[1] = 2;
    split.unit[2] = 1;
    split.unit[3] = 2;
    EXPECT_EQ(fit(split, 1, 10, -1, 8).status, QB_REJECTED);
}

// A level without variation: the fit ends at its boundary, with that
// level's SD coefficient -infinity (flagged as diverging), its rows' SDs 0,
// no variance for it, and the other level's estimated.
TEST(NestedFit, LevelAtItsBoundary) {
    struct Level {
        const char *what;
        double sd3, sd2;
        int vanished;  // index in alpha
        unsigned seed; // data whose maximum is at that boundary
    };
    for (const Level &l : {Level{"cluster level", 0.0, 1.2, 0, 40}, Level{"unit level", 1.2, 0.0, 1, 42}}) {
        Data d = simulate(60, 4, 3, 3, 0.0, 0.5, l.sd3, l.sd2, l.seed);
        const FitOut f = fit(d, 1);
        const int kept = 1 - l.vanished;
        EXPECT_EQ(f.status, QB_BOUNDARY) << l.what;
        EXPECT_EQ(f.alpha[l.vanished], -HUGE_VAL) << l.what;
        EXPECT_TRUE(isfinite(f.alpha[kept])) << l.what;
        EXPECT_GT(exp(f.alpha[kept]), 0.6) << l.what;
        EXPECT_EQ(f.diverging, (std::vector<int>{0, 0, l.vanished == 0, l.vanished == 1})) << l.what;
        const std::vector<double> &gone = l.vanished == 0 ? f.sd3 : f.sd2;
        const std::vector<double> &stays = l.vanished == 0 ? f.sd2 : f.sd3;
        for (int r = 0; r < d.nobs(); ++r) {
            EXPECT_EQ(gone[r], 0.0) << l.what;
            EXPECT_EQ(stays[r], exp(f.alpha[kept])) << l.what;
        }
        EXPECT_TRUE(isfinite(f.cov[0]));                                   // beta's block
        EXPECT_TRUE(isnan(f.cov[(2 + l.vanished) * 4 + 2 + l.vanished])); // the vanished SD has none
        EXPECT_TRUE(isfinite(f.cov[(2 + kept) * 4 + 2 + kept]));
    }
}

// Identifiers and counts given as int32 views fit as their doubles do.
TEST(NestedFit, Int32ViewsFitAsDoubles) {
    Data d = simulate(20, 3, 2, 4, 0.2, 0.5, 0.8, 0.8, 47);
    const FitOut a = fit(d, 1), b = fit(d, 1, 10, -1, -1, QB_STEPS_NEWTON, true);
    ASSERT_EQ(a.status, QB_CONVERGED);
    EXPECT_EQ(b.status, QB_CONVERGED);
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(memcmp(&a.logL, &b.logL, sizeof(double)), 0);
}

}  // namespace

// The cancellation hook stops a three-level fit: asked on the fit's
// thread, the fit returns QB_INTERRUPTED with no log-likelihood.
namespace {
int g_calls = 0;
int stop_at_third(void *) { return ++g_calls >= 3 ? 1 : 0; }
}  // namespace

TEST(NestedFit, TheCancellationHookStopsIt) {
    Data d = simulate(40, 4, 3, 1, -0.3, 0.6, 1.0, 0.8, 45);
    g_calls = 0;
    quibra_set_cancel_hook(stop_at_third, nullptr);
    const FitOut f = fit(d, 2);
    quibra_set_cancel_hook(nullptr, nullptr);
    EXPECT_EQ(f.status, QB_INTERRUPTED);
    EXPECT_TRUE(isnan(f.logL));
    EXPECT_EQ(g_calls, 3); // not asked again once it has said stop
    // Without the hook the same fit runs to convergence.
    EXPECT_EQ(fit(d, 2).status, QB_CONVERGED);
}

// The fit core's half-step rule runs on the nested passes through their
// pass provider and reaches the estimates of the Newton iteration.
TEST(NestedFit, HalfStepRuleOfTheCoreServesIt) {
    Data d = simulate(30, 4, 3, 2, -0.3, 0.6, 1.0, 0.8, 46);
    const FitOut newton = fit(d, 2);
    const FitOut half = fit(d, 2, 10, -1, -1, QB_STEPS_HALF);
    ASSERT_EQ(newton.status, QB_CONVERGED);
    EXPECT_EQ(half.status, QB_CONVERGED);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(half.beta[k], newton.beta[k], 1e-5);
        EXPECT_NEAR(half.alpha[k], newton.alpha[k], 1e-5);
    }
    EXPECT_NEAR(half.logL, newton.logL, 1e-9);
}

// The check of a crude rule's fit by a larger rule, made as the first pass
// of the larger rule's fit: its numbers are those of that rule's value and
// score at the crude estimates (computed apart here); where it does not
// settle, the fit that follows has the bits of the larger rule's fit
// started at the crude estimates without a check; where it settles, the
// fit ends after that pass with the start's results.
TEST(NestedFit, RuleCheckIsTheFirstPassOfTheLargerRulesFit) {
    for (int model : {1, 2}) {
        const Data d = simulate(60, 4, 3, 4, -0.3, 0.6, 1.2, 1.5, 47, model);
        const FitOut crude = fit(d, 2, 2);
        ASSERT_EQ(crude.status, QB_CONVERGED) << model;
        Start from;
        from.theta = {crude.beta[0], crude.beta[1], crude.alpha[0], crude.alpha[1]};
        const FitOut plain = fit(d, 2, 12, -1, -1, QB_STEPS_NEWTON, false, from);
        ASSERT_EQ(plain.status, QB_CONVERGED) << model;
        Start at = from;
        at.maxiter = 0;
        at.no_covariance = true;
        const FitOut there = fit(d, 2, 12, -1, -1, QB_STEPS_NEWTON, false, at);
        // The Newton step of the larger rule's likelihood with the crude
        // fit's covariance, in standard errors, over the parameters free
        // in the check (all but the fourth).
        const int np = 4, nclust = (int)d.cluster.back();
        std::vector<double> U(np, 0.0);
        for (int i = 0; i < nclust; ++i)
            for (int a = 0; a < np; ++a) U[a] += there.scores[(size_t)a * nclust + i];
        const int free_flags[np] = {1, 1, 1, 0};
        double largest = 0.0;
        for (int a = 0; a < 3; ++a) {
            double step = 0.0;
            for (int b = 0; b < 3; ++b) step += crude.cov[b * np + a] * U[b];
            largest = fmax(largest, fabs(step) / sqrt(crude.cov[a * np + a]));
        }
        ASSERT_GT(fabs(there.logL - crude.logL), 1e-4) << model; // the crude rule is seen

        qb::NestedRuleCheck tight;
        tight.V = crude.cov.data();
        tight.free = free_flags;
        tight.logL = crude.logL;
        tight.loglik_tolerance = 1e-4;
        tight.step_tolerance = 1e9;
        Start checked = from;
        checked.check = &tight;
        const FitOut refit = fit(d, 2, 12, -1, -1, QB_STEPS_NEWTON, false, checked);
        EXPECT_TRUE(tight.done);
        EXPECT_FALSE(tight.settled);
        EXPECT_EQ(tight.loglik_change, there.logL - crude.logL) << model;
        EXPECT_NEAR(tight.step_se, largest, 1e-9 * largest) << model;
        EXPECT_EQ(refit.status, plain.status);
        EXPECT_EQ(refit.iterations, plain.iterations);
        EXPECT_EQ(memcmp(refit.beta.data(), plain.beta.data(), 2 * sizeof(double)), 0) << model;
        EXPECT_EQ(memcmp(refit.alpha.data(), plain.alpha.data(), 2 * sizeof(double)), 0) << model;
        EXPECT_EQ(memcmp(refit.cov.data(), plain.cov.data(), 16 * sizeof(double)), 0) << model;
        EXPECT_EQ(memcmp(&refit.logL, &plain.logL, sizeof(double)), 0) << model;

        // A step tolerance below the step and a loose likelihood tolerance
        // do not settle it either; loose on both, it settles.
        struct Case { double loglik_tolerance, step_tolerance; bool settled; };
        for (const Case &c : {Case{1e9, 0.5 * largest, false}, Case{1e9, 2.0 * largest, true}}) {
            qb::NestedRuleCheck k = tight;
            k.done = false;
            k.loglik_tolerance = c.loglik_tolerance;
            k.step_tolerance = c.step_tolerance;
            Start s = from;
            s.check = &k;
            const FitOut f = fit(d, 2, 12, -1, -1, QB_STEPS_NEWTON, false, s);
            EXPECT_TRUE(k.done);
            EXPECT_EQ(k.settled, c.settled) << model << ", " << c.step_tolerance;
            if (c.settled) {
                EXPECT_EQ(f.status, QB_ITERATION_LIMIT);
                EXPECT_EQ(f.iterations, 0);
                EXPECT_EQ(memcmp(f.beta.data(), from.theta.data(), 2 * sizeof(double)), 0);
                EXPECT_EQ(memcmp(&f.logL, &there.logL, sizeof(double)), 0);
                EXPECT_TRUE(isnan(f.cov[0]));
            } else {
                EXPECT_EQ(memcmp(f.beta.data(), plain.beta.data(), 2 * sizeof(double)), 0);
            }
        }
        // Without free parameters there is no step to measure: the
        // likelihood alone decides.
        const int none[np] = {0, 0, 0, 0};
        qb::NestedRuleCheck unmeasured = tight;
        unmeasured.done = false;
        unmeasured.free = none;
        unmeasured.loglik_tolerance = 1e9;
        unmeasured.step_tolerance = 0.0;
        Start u = from;
        u.check = &unmeasured;
        fit(d, 2, 12, -1, -1, QB_STEPS_NEWTON, false, u);
        EXPECT_TRUE(isnan(unmeasured.step_se));
        EXPECT_TRUE(unmeasured.settled);
    }
}
