// The modern entry point at the edges: the cancellation hook of the host,
// and the random-intercept SD at 0, from C.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "estimator/quibra_fit.h"
#include "fit_fixture.h"

namespace {

// Binary data in nclust clusters of m, y ~ intercept + x, one SD (Z = 1).
struct Binary {
    // One entry per observation, in the same row order, except X, which holds two columns end to
    // end: nobs ones for the intercept, then nobs values of x.
    std::vector<double> id, y, n, X, Z;
    int nobs;
    Binary(int nclust, int m, double sd, unsigned seed) : nobs(nclust * m) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> unif;
        X.assign(2 * nobs, 1.0);
        for (int i = 0; i < nclust; ++i) {
            const double b = sd * normal(gen);
            for (int j = 0; j < m; ++j) {
                // Rows of a cluster are adjacent. With m = 6, i = 2 and j = 1, k is 13, and in 30
                // clusters (nobs = 180) its x sits at X[193].
                const int k = i * m + j;
                const double x = normal(gen);
                X[nobs + k] = x;
                id.push_back(i + 1);
                n.push_back(1.0);
                Z.push_back(1.0);
                // Success has the logistic probability of the linear predictor: at x = 0 and b = 0
                // it is 1 / (1 + exp(0.3)), about 0.43.
                y.push_back(unif(gen) < 1.0 / (1.0 + exp(-(-0.3 + 0.5 * x + b))) ? 1.0 : 0.0);
            }
        }
    }
    // The view borrows the vectors' storage, so the Binary must outlive it and stay unmodified
    // while it is in use.
    qb_data data(int model) const {
        qb_data d = {};
        d.model = model;
        d.p = 2;
        d.q = 1;
        d.nobs = nobs;
        // Identifiers run from 1 to nclust in order, so the last one is the count; this needs at
        // least one row.
        d.nclust = (int)id.back();
        d.cluster_id = id.data();
        d.y = y.data();
        d.n = n.data();
        d.X = X.data();
        d.Z = Z.data();
        return d;
    }
};

struct Countdown {
    int calls = 0, stop_after = 0;
};

// Answers 0 to the first stop_after calls and 1 from the next on: with stop_after = 2 the third
// call asks for the stop.
int countdown_hook(void *data) {
    Countdown *c = static_cast<Countdown *>(data);
    return ++c->calls > c->stop_after ? 1 : 0;
}

// Unregisters the hook on leaving the scope, also when an ASSERT returns early, so that no later
// test runs with a pointer to a dead Countdown.
struct HookReset {
    ~HookReset() { quibra_set_cancel_hook(nullptr, nullptr); }
};

TEST(CancelHook, StopsTheModernFitAndTheNextFitIsUnchanged) {
    const Binary b(30, 6, 1.0, 3);
    const qb_data d = b.data(1);
    qb_options o;
    qb_default_options(&o);
    double beta[2] = {0, 0}, alpha[1] = {0}, cov[9];
    qb_result r = {};
    r.beta = beta;
    r.alpha = alpha;
    r.covariance = cov;
    const int reference = quibra_fit(&d, &o, &r);
    ASSERT_EQ(reference, QB_CONVERGED);
    // Copied out because the calls below write to the same beta and r.
    const double ref_beta0 = beta[0], ref_logL = r.logL;
    const int ref_iterations = r.iterations;
    ASSERT_GT(ref_iterations, 1);

    HookReset reset;
    for (int stop_after : {0, 1, 2}) {
        Countdown c;
        c.stop_after = stop_after;
        quibra_set_cancel_hook(countdown_hook, &c);
        // Back to the zeros the reference fit started from, since the previous call used these
        // arrays for its results.
        beta[0] = beta[1] = alpha[0] = 0.0;
        EXPECT_EQ(quibra_fit(&d, &o, &r), QB_INTERRUPTED) << stop_after;
        EXPECT_EQ(r.status, QB_INTERRUPTED);
        EXPECT_TRUE(isnan(r.logL));
        EXPECT_TRUE(isnan(cov[0]));
        EXPECT_LT(r.iterations, ref_iterations);
        EXPECT_GT(c.calls, stop_after);
    }
    // The last Countdown died with the loop body, so the hook has to go before the next fit could
    // call it.
    quibra_set_cancel_hook(nullptr, nullptr);
    beta[0] = beta[1] = alpha[0] = 0.0;
    ASSERT_EQ(quibra_fit(&d, &o, &r), QB_CONVERGED);
    // Exact equality on purpose: an interrupted fit must leave nothing behind that shifts even the
    // last bit.
    EXPECT_EQ(beta[0], ref_beta0);
    EXPECT_EQ(r.logL, ref_logL);
}

TEST(CancelHook, EndsThePublishedFitAsAtItsLimit) {
    qbtest::HostBlock h = qbtest::simulated_block(25, 1, 2, 10, 5);
    h.maxiter = 40;
    // Too small a tolerance to be met in practice, so that the hook, not convergence, ends the fit
    // before the 40 iterations.
    h.tol = 1e-300;
    Countdown c;
    c.stop_after = 3;
    // Declared after c, hence destroyed before it: the hook is gone by the time c is.
    HookReset reset;
    quibra_set_cancel_hook(countdown_hook, &c);
    h.call();
    EXPECT_EQ(h.maxiter, 4);  // the first iteration runs before the hook is asked
    EXPECT_EQ(h.logL, -12345.0);
}

TEST(BoundaryFit, TheSdAtZeroIsTheLogisticFit) {
    // With sd = 0 every b is zero, so the clusters do not differ beyond chance.
    const Binary b(80, 5, 0.0, 11);
    for (int model : {1, 2}) {
        const qb_data d = b.data(model);
        qb_options o;
        qb_default_options(&o);
        double beta[2] = {0, 0}, alpha[1] = {-30}, cov[9];
        // Filled with -1 so that an entry never written cannot pass for a 0 or a 1. Index 2 is
        // alpha, after the two betas.
        int diverging[3] = {-1, -1, -1};
        qb_result r = {};
        r.beta = beta;
        r.alpha = alpha;
        r.covariance = cov;
        r.diverging = diverging;
        ASSERT_EQ(quibra_fit(&d, &o, &r), QB_BOUNDARY) << model;
        EXPECT_TRUE(isinf(alpha[0]) && alpha[0] < 0);
        EXPECT_EQ(diverging[0], 0);
        EXPECT_EQ(diverging[2], 1);
        // The logistic score vanishes at beta, and the covariance is the
        // inverse of its information.
        double g[2] = {0, 0}, info[4] = {0, 0, 0, 0};
        for (int k = 0; k < b.nobs; ++k) {
            const double x[2] = {1.0, b.X[b.nobs + k]};
            const double pr = 1.0 / (1.0 + exp(-(beta[0] + beta[1] * x[1])));
            for (int s = 0; s < 2; ++s) {
                g[s] += x[s] * (b.y[k] - pr);
                for (int t = 0; t < 2; ++t) info[2 * s + t] += pr * (1 - pr) * x[s] * x[t];
            }
        }
        EXPECT_LT(fabs(g[0]) + fabs(g[1]), 1e-8);
        // The inverse of a 2 x 2 matrix swaps the diagonal, negates the off-diagonal and divides
        // by det. The covariance is 3 x 3, so its entries are addressed with a stride of 3, not 2.
        const double det = info[0] * info[3] - info[1] * info[2];
        EXPECT_NEAR(cov[0], info[3] / det, 1e-10);
        EXPECT_NEAR(cov[1 * 3 + 1], info[0] / det, 1e-10);
        EXPECT_NEAR(cov[0 * 3 + 1], -info[1] / det, 1e-10);
        EXPECT_TRUE(isnan(cov[2 * 3 + 2]));
    }
}

}  // namespace
