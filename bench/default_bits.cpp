// Every output of about 1800 fits of the default entry point, as the hex of
// its doubles: both models; adaptive, fixed and two-point adaptive rules;
// Newton and half steps; the given, logistic and logistic-and-SD starts;
// 1, 2 and 5 threads; lambda > 0, maxiter 0 and a parameter held fixed;
// interior fits, an SD at 0, separation, two SD coefficients, SDs of one
// level at 0 (three designs), and interrupts after 2, 6, 15 and 40 asks of
// the cancellation hook.  Built against two libraries, its outputs show
// whether a change kept the default path's results bit for bit:
//
//   g++ -O1 -std=c++17 -ffp-contract=off -Isrc bench/default_bits.cpp -o bits_a
//       -L<build a> -lquibra -Wl,-rpath,<build a>      (likewise bits_b)
//   ./bits_a > a.txt && ./bits_b > b.txt && cmp a.txt b.txt
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "estimator/quibra_fit.h"

// Draws small clustered binomial data sets from fixed seeds, fits each through quibra_fit under a
// filtered grid of settings and prints the status, counters and result bits as text. Data owns the
// vectors that qb_data only points into, so it must outlive the call; X and Z are stored column by
// column, nobs entries each. main rebuilds the data, the options and the zeroed result buffers for
// every case, so cases share nothing here but the cancellation hook and its countdown. The order
// of the random draws and of the loops fixes the text, so changing either makes it incomparable
// with earlier outputs.
struct Data {
    int model = 2, p = 2, q = 1, nclust = 0;
    std::vector<double> id, y, n, X, Z;
    int nobs() const { return (int)y.size(); }
};
// The half offset keeps the result strictly inside (0, 1): a draw of 0 gives 0.5 / 2^32, about
// 1.2e-10, so the logarithm in norm stays finite.
static double unif(std::mt19937 &g) { return ((double)g() + 0.5) / 4294967296.0; }
// Box-Muller with the sine half dropped, so each call uses exactly two draws, u before v.
static double norm(std::mt19937 &g) {
    double u = unif(g), v = unif(g);
    return sqrt(-2 * log(u)) * cos(6.283185307179586 * v);
}
// The data of each kind: 0 interior, 1 no random intercept (the SD at 0), 2 complete separation, 3 two
// SD coefficients inside, 4 one level's SD at 0, 5 large counts, 6 one cluster without successes; 7, 8
// and 9 (make_partial) one level's SD at 0 with levels alternating within clusters, Z = (1, g) and
// Z = (1 - g, g), and levels by cluster.
static Data make_partial(int kind, unsigned seed) {
    std::mt19937 g(seed);
    Data d;
    d.q = 2;
    int nc = 30, m = 8;
    d.nclust = nc;
    int n = nc * m;
    std::vector<double> bs(nc);
    for (int i = 0; i < nc; ++i) bs[i] = norm(g);
    std::vector<double> X1, G;
    for (int i = 0; i < nc; ++i)
        for (int j = 0; j < m; ++j) {
            // Kind 9 gives a whole cluster one level by its parity; kinds 7 and 8 alternate the
            // levels within it, four observations each.
            double grp = kind == 9 ? (i % 2) : (j % 2);
            double x = norm(g);
            // The cluster effect enters only where grp is 1, with SD 1.4; at level 0 the clusters
            // do not differ, which puts that level's SD at 0.
            double pr = 1 / (1 + exp(-(-0.2 + 0.5 * x + (grp ? 1.4 : 0.0) * bs[i])));
            int s = 0;
            for (int t = 0; t < 5; ++t) s += unif(g) < pr;
            d.id.push_back(i + 1);
            d.y.push_back(s);
            d.n.push_back(5);
            X1.push_back(x);
            G.push_back(grp);
        }
    d.X.assign(2 * n, 1.0);
    for (int j = 0; j < n; ++j) d.X[n + j] = X1[j];
    d.Z.assign(2 * n, 1.0);
    for (int j = 0; j < n; ++j) {
        d.Z[n + j] = G[j];
        // Turns the intercept column into the indicator of level 0, so each row has a single 1
        // across the two columns. Kinds 7 and 9 keep the column of ones.
        if (kind == 8) d.Z[j] = 1 - G[j];
    }
    return d;
}
static Data make(int kind, unsigned seed) {
    if (kind >= 7) return make_partial(kind, seed);
    std::mt19937 g(seed);
    Data d;
    // Must agree with the columns of Z built at the end, and through np = p + q it sizes main's
    // parameter buffers.
    d.q = (kind == 3 || kind == 4) ? 2 : 1;
    int nc = kind == 5 ? 30 : 40;
    d.nclust = nc;
    std::vector<double> X1;
    for (int i = 0; i < nc; ++i) {
        int m = 3 + (int)(g() % 4);
        double grp = i % 2;
        // Kind 3 uses 1.5 for odd i and 0.5 for even i, kind 4 uses 1.4 and 0, and the remaining
        // kinds but 1 use a common SD of 1.
        double sd = kind == 1 ? 0.0 : kind == 4 ? (grp ? 1.4 : 0.0) : kind == 3 ? (grp ? 1.5 : 0.5) : 1.0;
        double b = norm(g) * sd;
        for (int j = 0; j < m; ++j) {
            double x = norm(g);
            int tr = kind == 5 ? 20 + (int)(g() % 20) : 1 + (int)(g() % 4);
            double pr = 1 / (1 + exp(-(-0.4 + 0.8 * x + b)));
            int s = 0;
            for (int t = 0; t < tr; ++t) s += unif(g) < pr;
            // Replaces the drawn count after its draws are spent: the sign of x alone decides
            // between all and no successes, so x separates the responses perfectly.
            if (kind == 2) s = x > 0 ? tr : 0;
            if (kind == 6 && i == 0) s = 0;
            d.id.push_back(i + 1);
            d.y.push_back(s);
            d.n.push_back(tr);
            X1.push_back(x);
            // Z holds just the level here, one entry per observation; it is copied to g1 and
            // rebuilt below as a column of ones, followed by the level when q is 2.
            d.Z.push_back(grp);
        }
    }
    int n = d.nobs();
    d.X.assign(2 * n, 1.0);
    for (int j = 0; j < n; ++j) d.X[n + j] = X1[j];
    std::vector<double> g1 = d.Z;
    d.Z.assign(d.q * n, 1.0);
    if (d.q == 2)
        for (int j = 0; j < n; ++j) d.Z[n + j] = g1[j];
    return d;
}
// Asks of the hook still to be answered with "go on"; negative means never cancel. With 2, the
// first two asks return 0 and the third returns 1, as do later ones, since the count stays at 0.
static int countdown = -1;
static int hook(void *) {
    if (countdown < 0) return 0;
    if (countdown == 0) return 1;
    --countdown;
    return 0;
}
// Copies the bits rather than formatting the value, so a difference in the last place, or between
// 0 and -0, shows in the text. 1.0 prints as 3ff0000000000000.
static void hex(FILE *f, const char *name, const double *v, long long k) {
    fprintf(f, "%s", name);
    for (long long i = 0; i < k; ++i) {
        unsigned long long u;
        memcpy(&u, &v[i], 8);
        fprintf(f, " %llx", u);
    }
    fprintf(f, "\n");
}
int main() {
    quibra_set_cancel_hook(hook, nullptr);
    FILE *f = stdout;
    int ncase = 0;
    for (int kind = 0; kind < 10; ++kind)
        for (int model = 1; model <= 2; ++model)
            for (int rule = 0; rule < 3; ++rule)
                for (int steps = 0; steps < 2; ++steps)
                    for (int start = 0; start < 3; ++start)
                        for (int threads : {1, 2, 5})
                            for (int cd : {-1, 2, 6, 15, 40})
                                for (int extra = 0; extra < 4; ++extra) {
                                    // Interrupts run on one thread only: countdown is a plain int,
                                    // and the order of asks must repeat for a fit to stop at the
                                    // same point. In the uninterrupted cases the hook only reads
                                    // it.
                                    if (cd >= 0 && (threads != 1 || start == 1 || extra)) continue;
                                    if (threads != 1 && (start != 2 || extra)) continue;
                                    // With the two filters above, this leaves 45 cases per kind,
                                    // model and step type: 9 plain, 6 threaded, 6 with an extra
                                    // and 24 interrupted. Over 10 * 2 * 2 combinations that makes
                                    // 1800.
                                    if (extra && (start != 1 || rule == 2)) continue;
                                    // The seed depends on the kind alone, so all settings of one
                                    // kind are fitted to identical data.
                                    Data d = make(kind, 11 + kind);
                                    d.model = model;
                                    qb_data qd;
                                    memset(&qd, 0, sizeof qd);
                                    qd.model = model;
                                    qd.p = d.p;
                                    qd.q = d.q;
                                    qd.nobs = d.nobs();
                                    qd.nclust = d.nclust;
                                    qd.cluster_id = d.id.data();
                                    qd.y = d.y.data();
                                    qd.n = d.n.data();
                                    qd.X = d.X.data();
                                    qd.Z = d.Z.data();
                                    qb_options o;
                                    // Options not set below keep the library's defaults, so a
                                    // changed default can show up in the comparison too.
                                    qb_default_options(&o);
                                    o.rule = rule == 1 ? QB_RULE_FIXED : QB_RULE_ADAPTIVE;
                                    o.points = rule == 0 ? 20 : rule == 1 ? 10 : 2;
                                    o.steps = steps ? QB_STEPS_HALF : QB_STEPS_NEWTON;
                                    o.start = start;
                                    o.threads = threads;
                                    if (steps) o.maxiter = 60;
                                    int np = d.p + d.q, n = d.nobs();
                                    std::vector<int> fixedv(np, 0);
                                    fixedv[1] = 1;
                                    if (extra == 1) o.lambda = 0.5;
                                    if (extra == 2) o.maxiter = 0;
                                    if (extra == 3) {
                                        o.fixed = fixedv.data();
                                        // Overrides the loop's start, yet the case line still
                                        // prints start=1; extra=3 is what tells these records
                                        // apart. The given start is the zeros in beta and alpha.
                                        o.start = QB_START_GIVEN;
                                    }
                                    // Value-initialised to zero, so entries that a call leaves
                                    // unwritten, for instance after an interrupt, print the same
                                    // in both builds.
                                    std::vector<double> beta(d.p, 0.0), alpha(d.q, 0.0), cov(np * np), eta(n),
                                        fit(n), sd(n), sc(np * d.nclust), rm(d.nclust), rs(d.nclust), sb(d.p);
                                    std::vector<int> div(np);
                                    qb_result r;
                                    memset(&r, 0, sizeof r);
                                    r.beta = beta.data();
                                    r.alpha = alpha.data();
                                    r.covariance = cov.data();
                                    r.eta = eta.data();
                                    r.fitted = fit.data();
                                    r.sd = sd.data();
                                    r.cluster_scores = sc.data();
                                    r.ranef_mean = rm.data();
                                    r.ranef_sd = rs.data();
                                    r.diverging = div.data();
                                    r.start_beta = sb.data();
                                    // Armed just before the fit and disarmed right after it, so a
                                    // count left over from one case cannot cancel the next.
                                    countdown = cd;
                                    int st = quibra_fit(&qd, &o, &r);
                                    countdown = -1;
                                    ++ncase;
                                    // The status is recorded, not acted on: a cancelled or failed
                                    // fit is a result to compare like the others.
                                    fprintf(f,
                                            "case extra=%d kind=%d model=%d rule=%d steps=%d start=%d "
                                            "threads=%d cd=%d status=%d iter=%d dec=%d mode=%d pd=%d\n",
                                            extra, kind, model, rule, steps, start, threads, cd, st,
                                            r.iterations, (int)r.deconvolution_failures, (int)r.mode_failures,
                                            r.information_positive_definite);
                                    hex(f, "beta", beta.data(), d.p);
                                    hex(f, "alpha", alpha.data(), d.q);
                                    hex(f, "logL", &r.logL, 1);
                                    hex(f, "last", &r.last_step, 1);
                                    hex(f, "cov", cov.data(), np * np);
                                    hex(f, "eta", eta.data(), n);
                                    hex(f, "fit", fit.data(), n);
                                    hex(f, "sd", sd.data(), n);
                                    hex(f, "scores", sc.data(), np * d.nclust);
                                    hex(f, "rm", rm.data(), d.nclust);
                                    hex(f, "rs", rs.data(), d.nclust);
                                    hex(f, "sb", sb.data(), d.p);
                                    fprintf(f, "div");
                                    for (int k = 0; k < np; ++k) fprintf(f, " %d", div[k]);
                                    fprintf(f, "\n");
                                }
    // Goes to stderr to keep the compared stdout to the records alone.
    fprintf(stderr, "%d cases\n", ncase);
}
