// The logistic start of quibra_fit (QB_START_LOGISTIC): the ordinary
// logistic regression, clusters ignored, computed by the library.  With one
// binary covariate its maximum is known in closed form: the logits of the
// two observed proportions.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "modern_fit_fixture.h"

namespace {

using qbmodern::Data;

double logit(double p) { return log(p / (1.0 - p)); }

void expect_same_bits(const std::vector<double> &a, const std::vector<double> &b,
                      const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t k = 0; k < a.size(); ++k)
        EXPECT_EQ(qbtest::bits(a[k]), qbtest::bits(b[k])) << what << " [" << k << "]";
}

// nclust clusters of 5 observations with x in {0, 1}, 1 to 3 trials each:
// more observations than one chunk of the regression's sums holds.
Data binary_covariate_data(int nclust, unsigned seed) {
    std::mt19937 g(seed);
    Data d;
    d.nclust = nclust;
    std::vector<double> x;
    for (int i = 0; i < nclust; ++i) {
        const double b = 0.8 * qbmodern::standard_normal(g);
        for (int j = 0; j < 5; ++j) {
            const double xj = (double)(g() % 2);
            const int trials = 1 + (int)(g() % 3);
            d.id.push_back(i + 1);
            d.y.push_back(qbmodern::binomial_draw(g, trials, qbmodern::inverse_logit(-0.4 + 0.9 * xj + b)));
            d.n.push_back(trials);
            x.push_back(xj);
        }
    }
    d.X.assign(d.nobs(), 1.0);
    d.X.insert(d.X.end(), x.begin(), x.end());
    d.Z.assign(d.nobs(), 1.0);
    return d;
}

// The closed-form maximum, beta0 = logit(s0 / t0) - offset and
// beta1 = logit(s1 / t1) - logit(s0 / t0), for a constant offset.
std::vector<double> closed_form(const Data &d, double offset) {
    double s[2] = {0, 0}, t[2] = {0, 0};
    for (int j = 0; j < d.nobs(); ++j) {
        const int k = d.x(j, 1) == 1.0 ? 1 : 0;
        s[k] += d.y[j];
        t[k] += d.n[j];
    }
    const double l0 = logit(s[0] / t[0]), l1 = logit(s[1] / t[1]);
    return {l0 - offset, l1 - l0};
}

struct StartRun {
    int status;
    std::vector<double> start, beta;
};

StartRun run(const Data &d, int threads, int maxiter, std::vector<double> given = {0.0, 0.0}) {
    qb_options o = qbmodern::options(QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, maxiter);
    o.threads = threads;
    o.start = QB_START_LOGISTIC;
    StartRun out;
    out.beta = given;
    out.start.assign(d.p, -777.0);
    std::vector<double> alpha = {0.0};
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = out.beta.data();
    r.alpha = alpha.data();
    r.start_beta = out.start.data();
    const qb_data view = d.view();
    testing::internal::CaptureStderr();
    out.status = quibra_fit(&view, &o, &r);
    testing::internal::GetCapturedStderr();
    return out;
}

TEST(LogisticStart, IsTheLogisticMaximumWithAndWithoutAnOffset) {
    for (double offset : {0.0, 0.7}) {
        Data d = binary_covariate_data(2000, 5);
        if (offset != 0.0) d.offset.assign(d.nobs(), offset);
        const std::vector<double> want = closed_form(d, offset);
        const StartRun r = run(d, 1, 0);
        ASSERT_NE(r.status, QB_REJECTED);
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(r.start[k], want[k], 1e-9) << "offset " << offset;
        // maxiter 0 evaluates at the start: the returned beta is the start.
        EXPECT_EQ(r.beta, r.start);
    }
}

TEST(LogisticStart, SameBitsOnEveryThreadCount) {
    const Data d = binary_covariate_data(3000, 9);
    const StartRun serial = run(d, 1, 50);
    ASSERT_EQ(serial.status, QB_CONVERGED);
    for (int threads : {2, 3, 8}) {
        const StartRun other = run(d, threads, 50);
        expect_same_bits(serial.start, other.start, "start, " + std::to_string(threads));
        expect_same_bits(serial.beta, other.beta, "beta, " + std::to_string(threads));
    }
}

TEST(LogisticStart, SeparationGivesALargeFiniteStartAndTheFitSaysSo) {
    Data d = binary_covariate_data(200, 3);
    d.y.assign(d.nobs(), 0.0);
    const StartRun r = run(d, 2, 200);
    ASSERT_TRUE(std::isfinite(r.start[0]));
    EXPECT_LT(r.start[0], -10.0);  // where 25 steps of glm.fit's iteration leave it
    EXPECT_EQ(r.status, QB_SEPARATION);
}

TEST(LogisticStart, ASingularDesignKeepsTheGivenBeta) {
    Data d = binary_covariate_data(200, 4);
    for (int j = 0; j < d.nobs(); ++j) d.X[(size_t)d.nobs() + j] = 1.0;  // x = intercept
    const StartRun r = run(d, 1, 0, {0.25, -0.5});
    EXPECT_EQ(r.start, (std::vector<double>{0.25, -0.5}));
}

TEST(LogisticStart, AnUnknownStartIsRejected) {
    const Data d = binary_covariate_data(20, 1);
    qb_options o = qbmodern::options(QB_RULE_ADAPTIVE, 10);
    o.start = 3;
    const qbmodern::Fit f = qbmodern::fit(d, o, {0.0, 0.0}, {0.0});
    EXPECT_EQ(f.status, QB_REJECTED);
    EXPECT_NE(f.err.find("start must be"), std::string::npos) << f.err;
}

}  // namespace
