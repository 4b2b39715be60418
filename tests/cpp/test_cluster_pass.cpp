// The cluster pass of both models: a one-observation cluster worked out by
// hand, the switch to the observed information, empty observations, and the range of
// the likelihood (rounded probabilities, underflowing clusters).
#include <math.h>
#include <stdlib.h>

#include "estimator_fixture.h"
#include "portable_draws.h"
#include "quadrature/quadrature.h"

using qbtest::FitData;
using qbtest::PassRunner;

namespace {

// The hand-worked values of the one-observation cluster, with the
// library's 3-point weights.
qbtest::SingleObservationByHand single_by_hand() {
    double *w = get_GH_w(3);
    qbtest::SingleObservationByHand by_hand(w);
    free(w);
    return by_hand;
}

}  // namespace

TEST(ConditionalPass, OneObservationByHand) {
    const qbtest::SingleObservationByHand want = single_by_hand();
    FitData d = qbtest::single_observation();
    PassRunner run(d, 2);
    ASSERT_TRUE(run.built());
    run.run(0);
    EXPECT_NEAR(run.logL(), log(want.L), 1e-14);
    EXPECT_NEAR(run.U(0), 0.0, 1e-15);
    EXPECT_NEAR(run.U(1), want.score_alpha(), 1e-14);
    // The first fifteen iterations use the outer product of the score.
    EXPECT_NEAR(run.H(0, 0), 0.0, 1e-15);
    EXPECT_NEAR(run.H(1, 1), want.score_alpha() * want.score_alpha(), 1e-14);
    EXPECT_NEAR(run.fit(0, 0), want.fitted(), 1e-15);
    EXPECT_EQ(run.eta(0, 0), 0.0);
}

TEST(ConditionalPass, ObservedInformationFromTheSixteenthIteration) {
    const qbtest::SingleObservationByHand want = single_by_hand();
    FitData d = qbtest::single_observation();
    PassRunner run(d, 2);
    run.run(14);
    EXPECT_NEAR(run.H(0, 0), 0.0, 1e-15) << "iteration 15 still uses the outer product";
    run.run(15);
    EXPECT_NEAR(run.H(0, 0), want.information_beta(), 1e-14);
    EXPECT_NEAR(run.H(1, 1), want.information_alpha(), 1e-14);
    EXPECT_NEAR(run.H(0, 1), 0.0, 1e-12);
    EXPECT_NEAR(run.H(1, 0), 0.0, 1e-12);
}

TEST(ConditionalPass, AnObservationWithNoTrialsAddsNothing) {
    FitData one = qbtest::single_observation();
    FitData two = one;
    two.id = {1, 1};
    two.y = {1, 0};
    two.n = {2, 0};
    two.X = {1, 1};
    two.Z = {1, 1};
    two.eta = {0, 0};
    PassRunner a(one, 2), b(two, 2);
    for (int iter : {0, 20}) {
        a.run(iter);
        b.run(iter);
        EXPECT_EQ(qbtest::bits(a.logL()), qbtest::bits(b.logL()));
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(qbtest::bits(a.U(r)), qbtest::bits(b.U(r)));
            for (int s = 0; s < 2; ++s) EXPECT_EQ(qbtest::bits(a.H(r, s)), qbtest::bits(b.H(r, s)));
        }
    }
    EXPECT_NEAR(b.fit(0, 1), single_by_hand().fitted(), 1e-15);
}

TEST(ConditionalPass, EtaIsReplacedByTheLinearPredictor) {
    FitData d = qbtest::single_observation();
    d.beta = {0.75};
    d.eta = {123.0};
    PassRunner run(d, 2);
    run.run(0);
    EXPECT_EQ(run.eta(0, 0), 0.75);
}

TEST(MarginalPass, OneObservationByHand) {
    const qbtest::SingleObservationByHand want = single_by_hand();
    FitData d = qbtest::single_observation();
    PassRunner run(d, 1);
    run.run(0);
    EXPECT_EQ(run.fit(0, 0), 0.5);
    // One Newton step from 0 solves for the conditional intercept: the
    // weights sum to a little less than 1, so it is slightly above 0.
    EXPECT_NEAR(run.eta(0, 0), (0.5 - want.fitted()) / want.L, 1e-15);
    EXPECT_GT(run.eta(0, 0), 0.0);
    // At so small an intercept the likelihood and the alpha score are those
    // of the conditional model.
    EXPECT_NEAR(run.logL(), log(want.L), 1e-9);
    EXPECT_NEAR(run.U(1), want.score_alpha(), 1e-9);
    EXPECT_LT(fabs(run.U(0)), 1e-8);
    run.run(15);
    // The intercept moves with the marginal logit l at d eta / d l =
    // mu (1 - mu) / L = 0.25 / L; it does not move with sigma here, since
    // the sums that would carry it are odd.
    EXPECT_NEAR(run.H(0, 0), (0.25 / want.L) * (0.25 / want.L) * want.information_beta(), 1e-8);
    EXPECT_NEAR(run.H(1, 1), want.information_alpha(), 1e-8);
}

TEST(MarginalPass, SecondPassAtTheSameParametersBarelyMovesEta) {
    FitData d = qbtest::single_observation();
    d.id = {1, 1, 1};
    d.y = {1, 0, 3};
    d.n = {2, 1, 4};
    d.X = {1, 1, 1, 0.5, -1, 2};
    d.Z = {1, 1, 1};
    d.p = 2;
    d.beta = {0.2, -0.3};
    d.alpha = {0.1};
    d.eta = {0, 0, 0};
    PassRunner run(d, 1);
    run.run(0);
    double e[3], f[3];
    for (int j = 0; j < 3; ++j) {
        e[j] = run.eta(0, j);
        f[j] = run.fit(0, j);
    }
    run.run(0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(run.fit(0, j), f[j]);
        EXPECT_LT(fabs(run.eta(0, j) - e[j]), 1e-5);
    }
}

namespace {

// log of sum_k w_k prod_j p^y (1-p)^(n-y), by log-sum-exp in long double:
// an independent evaluation that neither rounds p nor underflows.
double reference_log_likelihood(const FitData &d, int nquad) {
    double *z = get_GH_z(nquad), *w = get_GH_w(nquad);
    std::vector<long double> terms;
    long double top = -INFINITY;
    for (int k = 0; k < nquad; ++k) {
        long double ll = 0;
        for (int j = 0; j < d.nobs(); ++j) {
            long double x = (long double)d.X[j] * d.beta[0] + (long double)z[k] * expl((long double)d.alpha[0]);
            long double lp = -log1pl(expl(-x)), lq = -log1pl(expl(x));
            ll += d.y[j] * lp + (d.n[j] - d.y[j]) * lq;
        }
        terms.push_back(ll + logl((long double)w[k]));
        if (terms.back() > top) top = terms.back();
    }
    long double s = 0;
    for (long double t : terms) s += expl(t - top);
    free(z);
    free(w);
    return (double)(logl(s) + top);
}

}  // namespace

TEST(ConditionalPass, RoundedProbabilitiesStayFinite) {
    // An SD of about 3 with the 50-point rule puts the outer nodes beyond
    // x = 37, where p rounds to 1, and beyond 709 when the SD is 60.
    for (double log_sd : {log(3.0), log(60.0)}) {
        FitData d;
        d.id = {1, 1};
        d.y = {5, 0};
        d.n = {5, 5};
        d.X = {1, 1};
        d.Z = {1, 1};
        d.beta = {0.3};
        d.alpha = {log_sd};
        d.nquad = 50;
        PassRunner run(d, 2);
        run.run(20);
        ASSERT_TRUE(std::isfinite(run.logL())) << log_sd;
        EXPECT_NEAR(run.logL(), reference_log_likelihood(d, 50), 1e-9);
        for (int r = 0; r < 2; ++r) {
            EXPECT_TRUE(std::isfinite(run.U(r)));
            for (int s = 0; s < 2; ++s) EXPECT_TRUE(std::isfinite(run.H(r, s)));
        }
    }
}

TEST(ConditionalPass, UnderflowingClusterIsComputedOnAScale) {
    // 600 observations of 20 trials: log f_k is far below -745 at every node.
    qbtest::PortableDraws draws(7);
    FitData big;
    for (int j = 0; j < 600; ++j) {
        big.id.push_back(1);
        big.y.push_back(draws.binomial(20, 0.4));
        big.n.push_back(20);
        big.X.push_back(1);
        big.Z.push_back(1);
    }
    big.beta = {-0.2};
    big.alpha = {-0.5};
    big.nquad = 20;
    PassRunner run(big, 2);
    run.run(20);
    ASSERT_TRUE(std::isfinite(run.logL()));
    EXPECT_NEAR(run.logL(), reference_log_likelihood(big, 20), 1e-7 * fabs(run.logL()));

    // The score is a ratio in which the scale cancels: compare it with a
    // central difference of the reference log-likelihood.
    const double h = 1e-6;
    FitData up = big, down = big;
    up.beta[0] += h;
    down.beta[0] -= h;
    double numeric = (reference_log_likelihood(up, 20) - reference_log_likelihood(down, 20)) / (2 * h);
    EXPECT_NEAR(run.U(0), numeric, 1e-4 * fabs(numeric) + 1e-6);
    up = big;
    down = big;
    up.alpha[0] += h;
    down.alpha[0] -= h;
    numeric = (reference_log_likelihood(up, 20) - reference_log_likelihood(down, 20)) / (2 * h);
    EXPECT_NEAR(run.U(1), numeric, 1e-4 * fabs(numeric) + 1e-6);
    for (int r = 0; r < 2; ++r)
        for (int s = 0; s < 2; ++s) EXPECT_TRUE(std::isfinite(run.H(r, s)));
}
