// The half-step iteration on a pass provider of its own: a quadratic
// log-likelihood whose maximum is known, so that the policy is seen apart
// from any cluster pass.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "../../src/estimator/half_step.h"
#include "../../src/estimator/pass_provider.h"

namespace {

// logL = -1/2 (theta - mu)^T M (theta - mu): score M (mu - theta), observed
// information M; its "outer product" is 2 M, so that the two differ.
class Quadratic : public qb::PassProvider {
public:
    Quadratic(int p, int q, std::vector<double> M, std::vector<double> mu)
        : p_(p), q_(q), M_(std::move(M)), mu_(std::move(mu)), score_(p + q), info_((p + q) * (p + q)) {}
    int fixed_effect_count() const override { return p_; }
    int sd_coefficient_count() const override { return q_; }
    long long cluster_count() const override { return 10; }
    qb::PassOutcome evaluate(const double *theta, const qb::PassRequest &r, qb::PassSums *s) override {
        const int np = p_ + q_;
        requests.push_back(r.information);
        double ll = 0.0;
        for (int a = 0; a < np; ++a) {
            score_[a] = 0.0;
            for (int b = 0; b < np; ++b) {
                score_[a] += M_[b * np + a] * (mu_[b] - theta[b]);
                info_[b * np + a] = (r.information == qb::Information::OuterProduct ? 2.0 : 1.0) * M_[b * np + a];
            }
            ll += 0.5 * (theta[a] - mu_[a]) * score_[a];
        }
        s->logL = ll;
        s->score = score_.data();
        s->information = info_.data();
        s->outer_product = nullptr;
        s->deconvolution_failures = s->mode_failures = 0;
        return stop_at >= 0 && (int)requests.size() > stop_at ? qb::PassOutcome::Stopped : qb::PassOutcome::Done;
    }
    bool cancelled() override { return ++asks > cancel_after && cancel_after >= 0; }

    std::vector<qb::Information> requests;
    int stop_at = -1, cancel_after = -1, asks = 0;

private:
    int p_, q_;
    std::vector<double> M_, mu_, score_, info_;
};

struct Steps : qb::HalfStepListener {
    std::vector<double> dmax;
    std::vector<bool> taken;
    void stepped(const qb::HalfStepRun &run, bool t) override {
        dmax.push_back(run.dmax);
        taken.push_back(t);
    }
};

struct Iteration {
    std::vector<double> theta, A, d;
    qb::HalfStepRun run;
    Iteration(std::vector<double> start, int maxiter, double tol = 1e-10) : theta(std::move(start)) {
        const size_t np = theta.size();
        A.assign(np * np, 0.0);
        d.assign(np, 0.0);
        run.p = 2;
        run.q = (int)np - 2;
        run.tol = tol;
        run.maxiter = maxiter;
        run.theta = theta.data();
        run.H = A.data();
        run.U = d.data();
        run.d = d.data();
    }
};

const std::vector<double> kM{4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
const std::vector<double> kMu{1.5, -0.5, 0.7};

// Without a ridge the iteration's fixed point is the maximum; the outer
// product serves the first fifteen iterations and the observed information
// the later ones; the steps shrink to below tol.
TEST(HalfStepPolicy, ConvergesToTheMaximumSwitchingToTheObservedInformation) {
    Quadratic f(2, 1, kM, kMu);
    Iteration r({0.0, 0.0, 0.0}, 200);
    Steps steps;
    EXPECT_EQ(qb::run_half_steps(f, r.run, &steps), qb::HalfStepEnd::Converged);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.theta[k], kMu[k], 1e-9) << k;
    ASSERT_GT(f.requests.size(), 17u);
    for (size_t i = 0; i < f.requests.size(); ++i)
        EXPECT_EQ(f.requests[i], i < 15 ? qb::Information::OuterProduct : qb::Information::Observed) << i;
    EXPECT_LT(steps.dmax.back(), 1e-10);
    EXPECT_EQ(r.run.iter, (int)steps.dmax.size());
}

// The ridge pulls the fixed point to (M + lambda I)^-1 M mu; a parameter
// held fixed stays at its start, the others maximise with it held.
TEST(HalfStepPolicy, RidgeAndHeldParameters) {
    {
        Quadratic f(2, 1, {2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0}, kMu);
        Iteration r({0.0, 0.0, 0.0}, 500, 1e-12);
        r.run.lambda = 2.0;
        EXPECT_EQ(qb::run_half_steps(f, r.run, nullptr), qb::HalfStepEnd::Converged);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.theta[k], 0.5 * kMu[k], 1e-10) << k;
    }
    {
        Quadratic f(2, 1, kM, kMu);
        Iteration r({0.0, 0.0, 0.25}, 500, 1e-12);
        const int fixed[] = {0, 0, 1};
        r.run.fixed = fixed;
        EXPECT_EQ(qb::run_half_steps(f, r.run, nullptr), qb::HalfStepEnd::Converged);
        EXPECT_EQ(r.theta[2], 0.25);
        // The score of the free parameters vanishes at the held value.
        for (int a = 0; a < 2; ++a) {
            double s = 0.0;
            for (int b = 0; b < 3; ++b) s += kM[b * 3 + a] * (kMu[b] - r.theta[b]);
            EXPECT_NEAR(s, 0.0, 1e-10) << a;
        }
    }
}

// maxiter 0 forms the step at the start without taking it; a limit of
// three takes three half steps; the hook's stop ends the iteration.
TEST(HalfStepPolicy, LimitsAndInterrupts) {
    {
        Quadratic f(2, 1, kM, kMu);
        Iteration r({0.1, 0.2, 0.3}, 0);
        Steps steps;
        EXPECT_EQ(qb::run_half_steps(f, r.run, &steps), qb::HalfStepEnd::IterationLimit);
        EXPECT_EQ(r.theta, (std::vector<double>{0.1, 0.2, 0.3}));
        ASSERT_EQ(steps.taken.size(), 1u);
        EXPECT_FALSE(steps.taken[0]);
        EXPECT_GT(steps.dmax[0], 0.1);
        EXPECT_EQ(r.run.iter, 0);
    }
    {
        Quadratic f(2, 1, kM, kMu);
        Iteration r({0.0, 0.0, 0.0}, 3);
        EXPECT_EQ(qb::run_half_steps(f, r.run, nullptr), qb::HalfStepEnd::IterationLimit);
        EXPECT_EQ(r.run.iter, 3);
        EXPECT_EQ(f.requests.size(), 3u);
        EXPECT_GT(fabs(r.theta[0] - kMu[0]), 1e-3);
    }
    {
        Quadratic f(2, 1, kM, kMu);
        f.cancel_after = 2;
        Iteration r({0.0, 0.0, 0.0}, 100);
        EXPECT_EQ(qb::run_half_steps(f, r.run, nullptr), qb::HalfStepEnd::Interrupted);
        EXPECT_EQ(r.run.iter, 3);
    }
    {
        Quadratic f(2, 1, kM, kMu);
        f.stop_at = 0; // the first pass is stopped part way
        Iteration r({0.0, 0.0, 0.0}, 100);
        EXPECT_EQ(qb::run_half_steps(f, r.run, nullptr), qb::HalfStepEnd::Interrupted);
        EXPECT_EQ(r.run.iter, 0);
        EXPECT_EQ(r.theta, (std::vector<double>{0.0, 0.0, 0.0}));
    }
}

}  // namespace
