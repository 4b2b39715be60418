// Fits that drive the formulas to the limits of double precision: a large
// random-intercept SD with the 50-point rule, very large clusters, clusters
// of all successes or all failures, a covariate of magnitude 1e6.  Each
// converges to finite estimates, with both models.
#include <math.h>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

bool all_finite(const std::vector<double> &v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Every fit below converges; none may claim convergence with a non-number
// in its estimates or its log-likelihood.  A fit may converge where the
// likelihood is flat to double precision (a random-intercept SD so large
// that every probability rounds to 0 or 1): then the information is singular
// and its inverse holds infinities, which flag the standard errors as
// unavailable.
enum class Information { Regular, Singular };

void expect_converged(const HostBlock &h, double tol_in, const char *what,
                      Information information = Information::Regular) {
    ASSERT_GT(h.maxiter, 0) << what;
    EXPECT_LT(h.tol, tol_in) << what << ": not converged in " << h.maxiter << " iterations";
    EXPECT_TRUE(all_finite(h.beta)) << what;
    EXPECT_TRUE(all_finite(h.alpha)) << what;
    EXPECT_TRUE(std::isfinite(h.logL)) << what;
    EXPECT_LE(h.logL, 0.0) << what;
    if (information == Information::Regular) {
        EXPECT_TRUE(all_finite(h.covariance)) << what;
    } else {
        EXPECT_FALSE(all_finite(h.covariance)) << what;
    }
}

// nclust clusters of m observations with intercept-only designs, SD sd.
HostBlock intercept_block(int nclust, int m, double sd, int trials, unsigned seed, int nquad, int model) {
    qbtest::PortableDraws draws(seed);
    HostBlock h;
    for (int i = 0; i < nclust; ++i) {
        double b = sd * draws.normal();
        for (int j = 0; j < m; ++j) {
            h.id.push_back(i + 1);
            h.y.push_back(draws.binomial(trials, 1.0 / (1.0 + exp(-(0.2 + b)))));
            h.n.push_back(trials);
        }
    }
    const int nobs = (int)h.y.size();
    h.X.assign(nobs, 1.0);
    h.Z.assign(nobs, 1.0);
    h.beta = {0.0};
    h.alpha = {log(sd)};
    h.eta.assign(nobs, 0.0);
    h.model = model;
    h.dims[0] = 1;
    h.dims[1] = 1;
    h.dims[2] = nquad;
    h.dims[3] = nobs;
    h.dims[4] = nclust;
    h.covariance.assign(4, 0.0);
    h.beta_aux = h.beta;
    h.maxiter = 100;
    return h;
}

}  // namespace

class RangeBothModels : public ::testing::TestWithParam<int> {};

TEST_P(RangeBothModels, LargeStandardDeviationWithTheFiftyPointRule) {
    ScratchDir dir;
    HostBlock h = intercept_block(60, 6, 5.0, 3, 1, 50, GetParam());
    h.call();
    expect_converged(h, 1e-6, "SD 5");
    EXPECT_GT(exp(h.alpha[0]), 2.5);
    EXPECT_LT(exp(h.alpha[0]), 10.0);
}

TEST_P(RangeBothModels, ClustersOfTwoThousandObservations) {
    ScratchDir dir;
    HostBlock h = intercept_block(4, 2000, 1.0, 5, 2, 20, GetParam());
    h.call();
    expect_converged(h, 1e-6, "2000 observations per cluster");
}

TEST_P(RangeBothModels, AllSuccessAndAllFailureClusters) {
    ScratchDir dir;
    HostBlock h = intercept_block(40, 5, 1.5, 4, 3, 20, GetParam());
    // Make some clusters all successes and some all failures.
    for (int i = 0; i < h.dims[3]; ++i) {
        int cluster = (int)h.id[i];
        if (cluster % 5 == 0) h.y[i] = h.n[i];
        if (cluster % 5 == 1) h.y[i] = 0;
    }
    h.call();
    expect_converged(h, 1e-6, "extreme clusters");
}

TEST_P(RangeBothModels, CovariateOfMagnitudeOneMillion) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(60, 1, GetParam(), 20, 4);
    const int nobs = h.dims[3];
    for (int i = 0; i < nobs; ++i) h.X[nobs + i] *= 1e6;
    h.call();
    expect_converged(h, 1e-6, "covariate scaled by 1e6");
}

TEST_P(RangeBothModels, EveryObservationASuccess) {
    ScratchDir dir;
    HostBlock h = intercept_block(20, 4, 1.0, 2, 5, 10, GetParam());
    for (int i = 0; i < h.dims[3]; ++i) h.y[i] = h.n[i];
    h.maxiter = 60;
    h.call();
    // The supremum is at an infinite intercept.  The fit stops on a plateau
    // instead, at an SD so large that every node's probability rounds to 0
    // or 1: each cluster's likelihood is then the weight of the positive
    // nodes, half the weight sum of the 10-point rule.
    expect_converged(h, 1e-6, "all successes", Information::Singular);
    EXPECT_NEAR(h.logL, 20 * log(0.99999999261 / 2), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Models, RangeBothModels, ::testing::Values(1, 2));
