// A fit core that a host keeps between many passes may read int32
// identifiers, successes and trials in place of doubles and keep its
// per-row records lean (model 1's conditional intercepts in the host's
// buffer, the rest per cluster): its passes are those of a core built on
// doubles with every record, to the bit, pass after pass.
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

struct Sums {
    double logL = 0.0;
    std::vector<double> score, information, outer;
    qb::PassOutcome outcome = qb::PassOutcome::Failed;
};

Sums pass(qb::FitCore *core, const std::vector<double> &theta, bool derivatives) {
    qb::PassRequest req;
    req.information = derivatives ? qb::Information::Observed : qb::Information::None;
    req.outer_product_too = derivatives;
    qb::PassSums s;
    Sums out;
    out.outcome = core->pass(theta.data(), req, qb::ClusterRange::all(), &s, nullptr);
    out.logL = s.logL;
    const size_t np = theta.size();
    if (derivatives) {
        out.score.assign(s.score, s.score + np);
        out.information.assign(s.information, s.information + np * np);
        out.outer.assign(s.outer_product, s.outer_product + np * np);
    }
    return out;
}

std::vector<int> as_ints(const std::vector<double> &v) {
    std::vector<int> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = (int)v[i];
    return out;
}

struct ViewCase {
    const char *name;
    int model;
    qb::ClusterRule rule;
    int points;
};

class FitCoreViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(FitCoreViews, LeanCoreOnInt32ViewsPassesAsTheCoreOnDoubles) {
    const ViewCase c = GetParam();
    qbmodern::Design design;
    design.nclust = 25;
    Data d = qbmodern::simulate(design, 7);
    d.model = c.model;
    const int np = d.p + d.q;
    std::vector<double> theta = {-0.2, 0.6};
    theta.push_back(log(0.9));
    ASSERT_EQ((int)theta.size(), np);

    // Model 1's starting intercepts: the marginal logits, given to the
    // full core as its start and to the lean one in its record.
    std::vector<double> eta0(d.nobs());
    for (int row = 0; row < d.nobs(); ++row)
        eta0[row] = qb::linear_predictor(qb::Row{d.X.data() + row, d.nobs()}, theta.data(), d.p, nullptr);
    std::vector<double> record = eta0;
    const std::vector<int> id = as_ints(d.id), y = as_ints(d.y), n = as_ints(d.n);

    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    ASSERT_EQ(setjmp(env), 0) << "library error";
    qb::PassSettings set;
    set.rule = c.rule;
    set.points = c.points;
    set.deconvolution_points = c.rule == qb::ClusterRule::Fixed ? c.points : 20;

    qb::FitData full = qbmodern::core_data(d);
    full.eta = eta0.data();
    qb::FitData lean = qbmodern::core_data(d);
    // No doubles: the views stand in for them.
    lean.cluster_id = nullptr;
    lean.y = nullptr;
    lean.n = nullptr;
    lean.cluster_id_int = id.data();
    lean.y_int = y.data();
    lean.n_int = n.data();
    lean.lean_records = true;
    lean.eta_record = c.model == 1 ? record.data() : nullptr;

    qb::FitCore *a = nullptr, *b = nullptr;
    ASSERT_EQ(qb::build_fit_core(full, set, &a), qb::SETUP_OK) << c.name;
    ASSERT_EQ(qb::build_fit_core(lean, set, &b), qb::SETUP_OK) << c.name;
    // Only model 1 keeps intercepts per row, in the host's buffer; no
    // fitted means per row.
    EXPECT_EQ(b->state()->eta, c.model == 1 ? record.data() : nullptr) << c.name;
    EXPECT_EQ(b->state()->fit, nullptr) << c.name;

    // Warm starts carry from pass to pass: the same sequence on both cores.
    std::vector<double> moved = theta;
    moved[1] += 0.25;
    moved[2] -= 0.4;
    const std::vector<std::vector<double>> at = {theta, moved, moved, theta};
    const bool full_pass[] = {true, false, true, true};
    for (size_t k = 0; k < at.size(); ++k) {
        const Sums one = pass(a, at[k], full_pass[k]), two = pass(b, at[k], full_pass[k]);
        ASSERT_EQ(one.outcome, qb::PassOutcome::Done) << c.name;
        ASSERT_EQ(two.outcome, qb::PassOutcome::Done) << c.name;
        ASSERT_TRUE(isfinite(one.logL)) << c.name;
        EXPECT_EQ(two.logL, one.logL) << c.name << " pass " << k;
        EXPECT_EQ(two.score, one.score) << c.name << " pass " << k;
        EXPECT_EQ(two.information, one.information) << c.name << " pass " << k;
        EXPECT_EQ(two.outer, one.outer) << c.name << " pass " << k;
    }
    if (c.model == 1) {
        // The record holds the intercepts the full core keeps, moved from
        // their start by the deconvolutions.
        const double *kept = a->state()->eta;
        bool moved_any = false;
        for (int row = 0; row < d.nobs(); ++row) {
            EXPECT_EQ(record[row], kept[row]) << c.name << " row " << row;
            moved_any = moved_any || record[row] != eta0[row];
        }
        EXPECT_TRUE(moved_any) << c.name;
    }
    qb::release_fit_core(a);
    qb::release_fit_core(b);
    mat_set_recovery_point(previous);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FitCoreViews,
    ::testing::Values(ViewCase{"conditional_adaptive", 2, qb::ClusterRule::Adaptive, 10},
                      ViewCase{"marginal_adaptive", 1, qb::ClusterRule::Adaptive, 10},
                      ViewCase{"marginal_fixed", 1, qb::ClusterRule::Fixed, 20}),
    [](const ::testing::TestParamInfo<ViewCase> &i) { return std::string(i.param.name); });

}  // namespace
