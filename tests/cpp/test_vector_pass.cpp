// The passes of the vector arithmetic against the node-by-node arithmetic
// of the same fit core, at the same theta: the tail-form binomial terms,
// the node likelihoods and mode searches by the vector maths, and the
// derivative sums formed per observation give the log-likelihood, score
// and information of the node-by-node sums to within 1e-12, for both
// models, both rules and one or two SD coefficients.
#include <gtest/gtest.h>
#include <math.h>
#include <setjmp.h>

#include <string>
#include <vector>

#include "../../src/error/recovery.h"
#include "../../src/estimator/fit_core.h"
#include "../../src/numeric/vector_math.h"
#include "core_fixture.h"

namespace {

using qbmodern::Data;
using qbmodern::core_data;

struct Sums {
    double logL = NAN;
    std::vector<double> score, information;
};

// One pass with the observed information at theta, by a core of its own.
Sums pass(const Data &d, const qb::PassSettings &s, const std::vector<double> &theta) {
    Sums out;
    qb::FitCore *core = nullptr;
    if (qb::build_fit_core(core_data(d), s, &core) == 0 /* SETUP_OK */) {
        qb::PassRequest req;
        req.information = qb::Information::Observed;
        qb::PassSums sums;
        if (core->pass(theta.data(), req, qb::ClusterRange::all(), &sums, nullptr) ==
            qb::PassOutcome::Done) {
            const int np = d.p + d.q;
            out.logL = sums.logL;
            out.score.assign(sums.score, sums.score + np);
            out.information.assign(sums.information, sums.information + (size_t)np * np);
        }
    }
    qb::release_fit_core(core);
    return out;
}

// |a - b| relative to the larger of |b| and the scale of the values.
double difference(double a, double b, double scale) { return fabs(a - b) / fmax(fabs(b), scale); }

struct Case {
    const char *name;
    int model, q;
    qb::ClusterRule rule;
    int points;
    int trials_lo = 1, trials_hi = 4;
};

const Case kCases[] = {
    {"conditional adaptive", 2, 1, qb::ClusterRule::Adaptive, 10},
    {"conditional fixed, two SDs", 2, 2, qb::ClusterRule::Fixed, 20},
    {"marginal adaptive, two SDs", 1, 2, qb::ClusterRule::Adaptive, 10},
    {"marginal fixed", 1, 1, qb::ClusterRule::Fixed, 10},
    // Binary counts (one factor per observation-node, no test of the
    // budget), clusters whose trials pass the budget of one product, and
    // counts beyond it on their own.
    {"conditional adaptive, binary", 2, 1, qb::ClusterRule::Adaptive, 10, 1, 1},
    {"marginal adaptive, binary", 1, 1, qb::ClusterRule::Adaptive, 20, 1, 1},
    {"conditional adaptive, hundreds of trials", 2, 1, qb::ClusterRule::Adaptive, 10, 300, 700},
    {"marginal fixed, thousands of trials", 1, 1, qb::ClusterRule::Fixed, 20, 1100, 2500},
};

TEST(VectorPass, PerObservationSumsAgreeWithTheNodeByNodeSums) {
    const qb::VectorVariant saved = qb::vector_variant();
    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    ASSERT_EQ(setjmp(env), 0) << "library error";
    for (qb::VectorVariant v : {qb::VectorVariant::Scalar, qb::VectorVariant::Avx2,
                                qb::VectorVariant::Avx512}) {
        if (!qb::set_vector_variant(v)) continue;
        for (const Case &c : kCases) {
            qbmodern::Design s;
            s.nclust = 40;
            s.q = c.q;
            s.alpha1 = c.q == 2 ? 0.5 : 0.0;
            s.trials_lo = c.trials_lo;
            s.trials_hi = c.trials_hi;
            Data d = qbmodern::simulate(s, 31);
            d.model = c.model;
            // Away from the maximum, where every part of the score counts.
            std::vector<double> theta = {-0.2, 0.5, 0.3};
            if (c.q == 2) theta.push_back(-0.4);
            qb::PassSettings set;
            set.rule = c.rule;
            set.points = c.points;
            set.deconvolution_points = c.rule == qb::ClusterRule::Fixed ? c.points : 20;
            set.arithmetic = qb::NodeArithmetic::Published;
            const Sums nodes = pass(d, set, theta);
            set.arithmetic = qb::NodeArithmetic::Vector;
            const Sums vector = pass(d, set, theta);
            const std::string where = std::string(c.name) + ", " + qb::vector_variant_name(v);
            ASSERT_TRUE(isfinite(nodes.logL) && isfinite(vector.logL)) << where;
            EXPECT_LE(difference(vector.logL, nodes.logL, 1.0), 1e-12) << where;
            double score_scale = 0.0, info_scale = 0.0;
            for (double u : nodes.score) score_scale = fmax(score_scale, fabs(u));
            for (double h : nodes.information) info_scale = fmax(info_scale, fabs(h));
            ASSERT_GT(score_scale, 1.0) << where;
            for (size_t k = 0; k < nodes.score.size(); ++k)
                EXPECT_LE(difference(vector.score[k], nodes.score[k], score_scale), 1e-12)
                    << where << ", score " << k;
            for (size_t k = 0; k < nodes.information.size(); ++k)
                EXPECT_LE(difference(vector.information[k], nodes.information[k], info_scale),
                          1e-12)
                    << where << ", information " << k;
        }
    }
    mat_set_recovery_point(previous);
    qb::set_vector_variant(saved);
}

}  // namespace
