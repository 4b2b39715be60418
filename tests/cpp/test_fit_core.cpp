// The fit core: built once over the data, evaluated at many theta, its
// passes over blocks of clusters agreeing with the pass over all of them.
#include <gtest/gtest.h>
#include <math.h>
#include <setjmp.h>

#include <vector>

#include "../../src/error/recovery.h"
#include "../../src/estimator/fit_core.h"
#include "../../src/estimator/fit_state.h"
#include "core_fixture.h"

namespace {

using qbmodern::Data;
using qbmodern::core_data;
using qbmodern::Core;

struct Pass {
    double logL;
    std::vector<double> score, information, scores, post_mean, eta, fitted;
    qb::PassOutcome outcome;
};

Pass run(qb::FitCore *core, const Data &d, const std::vector<double> &theta,
         qb::Information info, qb::ClusterRange range = qb::ClusterRange::all()) {
    const int np = d.p + d.q;
    Pass out;
    out.scores.assign((size_t)d.nclust * np, -7.0);
    out.post_mean.assign(d.nclust, -7.0);
    out.eta.assign(d.nobs(), -7.0);
    out.fitted.assign(d.nobs(), -7.0);
    qb::ClusterRecords rec;
    rec.scores = out.scores.data();
    rec.post_mean = out.post_mean.data();
    rec.eta = out.eta.data();
    rec.fitted = out.fitted.data();
    qb::PassRequest req;
    req.information = info;
    qb::PassSums sums;
    out.outcome = core->pass(theta.data(), req, range, &sums, &rec);
    out.logL = sums.logL;
    if (sums.score != nullptr) out.score.assign(sums.score, sums.score + np);
    if (sums.information != nullptr)
        out.information.assign(sums.information, sums.information + (size_t)np * np);
    return out;
}

struct CoreCase {
    const char *name;
    int model;
    qb::ClusterRule rule;
    int points;
};

class FitCoreCases : public ::testing::TestWithParam<CoreCase> {};

// At a fit's estimates the core's pass gives the fit's log-likelihood, and
// the per-cluster records of two block passes are those of the pass over
// every cluster, bit for bit, with the sums adding up to its.
TEST_P(FitCoreCases, BlocksAgreeWithTheWholePassAndTheFit) {
    const CoreCase c = GetParam();
    qbmodern::Design s;
    s.nclust = 30;
    Data d = qbmodern::simulate(s, 21);
    d.model = c.model;
    qb_options o = qbmodern::options(c.rule == qb::ClusterRule::Adaptive ? QB_RULE_ADAPTIVE : QB_RULE_FIXED,
                                     c.points);
    const qbmodern::Fit f = qbmodern::fit(d, o, {0.0, 0.0}, {0.0});
    ASSERT_EQ(f.status, QB_CONVERGED) << c.name;
    std::vector<double> theta = f.beta;
    theta.insert(theta.end(), f.alpha.begin(), f.alpha.end());

    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    ASSERT_EQ(setjmp(env), 0) << "library error";
    qb::PassSettings set;
    set.rule = c.rule;
    set.points = c.points;
    set.deconvolution_points = c.rule == qb::ClusterRule::Fixed ? c.points : 20;
    Core whole(d, set), blocks(d, set);
    ASSERT_EQ(whole.status, qb::SETUP_OK);
    ASSERT_EQ(blocks.status, qb::SETUP_OK);

    const Pass all = run(whole.core, d, theta, qb::Information::Observed);
    ASSERT_EQ(all.outcome, qb::PassOutcome::Done);
    EXPECT_NEAR(all.logL, f.r.logL, 1e-9 * fabs(f.r.logL)) << c.name;
    // At the estimates the score nearly vanishes.
    for (double u : all.score) EXPECT_LT(fabs(u), 1e-3) << c.name;

    const int cut = 13;
    Pass front = run(blocks.core, d, theta, qb::Information::Observed, qb::ClusterRange{0, cut});
    const Pass back = run(blocks.core, d, theta, qb::Information::Observed, qb::ClusterRange{cut, d.nclust});
    ASSERT_EQ(back.outcome, qb::PassOutcome::Done);
    EXPECT_NEAR(front.logL + back.logL, all.logL, 1e-12 * fabs(all.logL)) << c.name;
    for (size_t k = 0; k < all.score.size(); ++k)
        EXPECT_NEAR(front.score[k] + back.score[k], all.score[k], 1e-9) << c.name << " score " << k;
    const int np = d.p + d.q;
    for (int i = 0; i < d.nclust; ++i) {
        const Pass &part = i < cut ? front : back;
        for (int k = 0; k < np; ++k)
            EXPECT_EQ(part.scores[(size_t)i * np + k], all.scores[(size_t)i * np + k]) << c.name << " cluster " << i;
        EXPECT_EQ(part.post_mean[i], all.post_mean[i]) << c.name << " cluster " << i;
    }
    // A block pass leaves the other clusters' records untouched.
    EXPECT_EQ(front.scores[(size_t)cut * np], -7.0);
    EXPECT_EQ(front.fitted[d.nobs() - 1], -7.0);

    // A value-only pass gives the same value, and no derivatives.
    const Pass value = run(whole.core, d, theta, qb::Information::None);
    EXPECT_EQ(value.logL, all.logL) << c.name;
    EXPECT_TRUE(value.score.empty());

    // The core is evaluated at another theta and back: the same bits again.
    std::vector<double> moved = theta;
    moved[0] += 0.3;
    const Pass there = run(whole.core, d, moved, qb::Information::Observed);
    EXPECT_LT(there.logL, all.logL) << c.name;
    const Pass again = run(whole.core, d, theta, qb::Information::Observed);
    EXPECT_NEAR(again.logL, all.logL, 1e-12 * fabs(all.logL)) << c.name;
    mat_set_recovery_point(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FitCoreCases,
    ::testing::Values(CoreCase{"conditional_adaptive", 2, qb::ClusterRule::Adaptive, 10},
                      CoreCase{"marginal_adaptive", 1, qb::ClusterRule::Adaptive, 10},
                      CoreCase{"conditional_fixed", 2, qb::ClusterRule::Fixed, 20},
                      CoreCase{"marginal_fixed", 1, qb::ClusterRule::Fixed, 20}),
    [](const ::testing::TestParamInfo<CoreCase> &i) { return std::string(i.param.name); });

// The outer product of the cluster scores, asked for alongside the observed
// information: the sum in cluster order of u_i u_i^T of the scores the same
// pass reports, to the bit; as the information itself, the same up to the
// adaptive nodes' share in the score (which the held-node information
// leaves out).
TEST(FitCore, OuterProductIsTheSumOfTheClusterScoresSquares) {
    Data d = qbmodern::simulate(qbmodern::Design{}, 4);
    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    ASSERT_EQ(setjmp(env), 0) << "library error";
    Core core(d, qb::PassSettings{});
    ASSERT_EQ(core.status, qb::SETUP_OK);
    const std::vector<double> theta{-0.2, 0.5, log(0.8)};
    const int np = 3;
    std::vector<double> scores((size_t)d.nclust * np);
    qb::ClusterRecords rec;
    rec.scores = scores.data();
    qb::PassRequest req;
    req.information = qb::Information::Observed;
    req.outer_product_too = true;
    qb::PassSums sums;
    ASSERT_EQ(core.core->pass(theta.data(), req, qb::ClusterRange::all(), &sums, &rec), qb::PassOutcome::Done);
    ASSERT_NE(sums.outer_product, nullptr);
    const std::vector<double> B(sums.outer_product, sums.outer_product + np * np);
    const std::vector<double> observed(sums.information, sums.information + np * np);
    const Pass outer = run(core.core, d, theta, qb::Information::OuterProduct);
    bool differ = false;
    for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b) {
            double s = 0.0;
            for (int i = 0; i < d.nclust; ++i) s += scores[(size_t)i * np + a] * scores[(size_t)i * np + b];
            EXPECT_EQ(B[(size_t)a * np + b], s) << a << "," << b;
            EXPECT_NEAR(outer.information[(size_t)a * np + b], s, 1e-9 * (1.0 + fabs(s)));
            differ = differ || fabs(B[(size_t)a * np + b] - observed[(size_t)a * np + b]) > 1e-6;
        }
    EXPECT_TRUE(differ) << "the observed information is not the outer product";
    mat_set_recovery_point(previous);
}

// Data whose clusters do not stand together are refused at the build, with
// the caller's name in the message; the core is released cleanly.
TEST(FitCore, RefusesClustersThatDoNotStandTogether) {
    Data d = qbmodern::simulate(qbmodern::Design{}, 5);
    d.id.back() = d.id.front();
    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    ASSERT_EQ(setjmp(env), 0) << "library error";
    qb::PassSettings s;
    s.caller = "shard";
    testing::internal::CaptureStderr();
    Core core(d, s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(core.status, qb::SETUP_REJECTED);
    EXPECT_NE(err.find("shard: cluster_id has"), std::string::npos) << err;
    mat_set_recovery_point(previous);
}

}  // namespace
