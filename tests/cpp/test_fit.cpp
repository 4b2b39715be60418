// Whole fits through the entry point: the iteration's stopping rules, what
// reaches the host's vectors, rejected argument blocks, library errors in
// the middle of a fit, and the trace file.
#include <sys/stat.h>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;
using qbtest::bits;

extern "C" long quibra_test_fail_allocation(long k);

TEST(Fit, ConvergesAndWritesEveryResult) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(40, 1, 2, 10, 1);
    h.call();
    ASSERT_GT(h.maxiter, 1);
    EXPECT_LT(h.maxiter, 50);
    EXPECT_LT(h.tol, 1e-6);
    EXPECT_NE(h.logL, -12345.0);
    EXPECT_LT(h.logL, 0.0);
    // The covariance is the inverse of a symmetric information: symmetric
    // to rounding, with a positive diagonal.
    const int np = h.npar();
    for (int i = 0; i < np; ++i) {
        EXPECT_GT(h.covariance[i * np + i], 0.0);
        for (int j = 0; j < np; ++j)
            EXPECT_NEAR(h.covariance[i * np + j], h.covariance[j * np + i], 1e-8 * fabs(h.covariance[i * np + i]));
    }
    EXPECT_NEAR(h.beta[1], 0.8, 0.5);
}

TEST(Fit, IterationLimitLeavesLogLAndCovarianceAsPassed) {
    ScratchDir dir;
    for (int limit : {1, 3}) {
        HostBlock h = qbtest::simulated_block(20, 1, 2, 5, 2);
        h.maxiter = limit;
        h.call();
        EXPECT_EQ(h.maxiter, limit);
        EXPECT_GE(h.tol, 1e-6);
        EXPECT_EQ(h.logL, -12345.0);
        for (double c : h.covariance) EXPECT_EQ(c, -777.0);
    }
}

TEST(Fit, NonPositiveLimitStillRunsOneIteration) {
    ScratchDir dir;
    for (int limit : {0, -5}) {
        HostBlock h = qbtest::simulated_block(10, 1, 2, 3, 3);
        h.maxiter = limit;
        h.call();
        EXPECT_EQ(h.maxiter, 1);
    }
}

TEST(Fit, NonPositiveToleranceRunsToTheLimit) {
    ScratchDir dir;
    for (double tol : {0.0, -1.0}) {
        HostBlock h = qbtest::simulated_block(10, 1, 2, 3, 4);
        h.tol = tol;
        h.maxiter = 4;
        h.call();
        EXPECT_EQ(h.maxiter, 4);
        EXPECT_EQ(h.logL, -12345.0);
    }
}

TEST(Fit, ToleranceMetAtTheLimitCountsAsConverged) {
    ScratchDir dir;
    HostBlock probe = qbtest::simulated_block(30, 1, 2, 5, 5);
    probe.tol = 1e-4;
    probe.call();
    const int needed = probe.maxiter;
    ASSERT_GT(needed, 1);
    HostBlock h = qbtest::simulated_block(30, 1, 2, 5, 5);
    h.tol = 1e-4;
    h.maxiter = needed;
    h.call();
    EXPECT_EQ(h.maxiter, needed);
    EXPECT_LT(h.tol, 1e-4);
    EXPECT_NE(h.logL, -12345.0);
}

TEST(Fit, NoClustersStepsTowardTheRidgeOrigin) {
    ScratchDir dir;
    HostBlock h;
    h.dims[0] = 1;
    h.dims[1] = 1;
    h.dims[2] = 3;
    h.beta = {2.0};
    h.alpha = {-1.0};
    h.beta_aux = {0.0};
    h.covariance.assign(4, 0.0);
    h.id = h.y = h.n = h.X = h.Z = h.eta = {0.0};
    h.lambda = 0.4;
    h.maxiter = 1;
    h.call();
    // d = -lambda theta / (lambda + 0.1): the half step moves theta to
    // theta (1 - 0.5 lambda / (lambda + 0.1)).
    EXPECT_EQ(h.maxiter, 1);
    EXPECT_NEAR(h.beta[0], 2.0 * (1 - 0.5 * 0.4 / 0.5), 1e-15);
    EXPECT_NEAR(h.alpha[0], -1.0 * (1 - 0.5 * 0.4 / 0.5), 1e-15);
    EXPECT_NEAR(h.tol, 2.0 * 0.4 / 0.5, 1e-15);
}

TEST(Fit, HostEtaAndBetaAuxDoNotEnterAConditionalFit) {
    ScratchDir dir;
    HostBlock a = qbtest::simulated_block(15, 2, 2, 5, 6);
    HostBlock b = a;
    for (double &e : b.eta) e = 99.0;
    for (double &x : b.beta_aux) x = -3.0;
    a.call();
    std::string trace_a = qbtest::read_file("VUX2.out");
    b.call();
    std::string trace_b = qbtest::read_file("VUX2.out");
    EXPECT_EQ(trace_a, trace_b);
    for (size_t k = 0; k < a.beta.size(); ++k) EXPECT_EQ(bits(a.beta[k]), bits(b.beta[k]));
    for (size_t k = 0; k < a.eta.size(); ++k) EXPECT_EQ(bits(a.eta[k]), bits(b.eta[k]));
}

TEST(Fit, ConditionalEtaReturnsTheMarginalLogit) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(10, 1, 2, 5, 7);
    h.call();
    // Every returned logit lies on the same side of 0 as X beta at the
    // estimates, and is shrunk toward 0 by the random intercept.
    const int nobs = h.dims[3];
    for (int i = 0; i < nobs; ++i) {
        double lin = h.X[i] * h.beta[0] + h.X[nobs + i] * h.beta[1];
        EXPECT_LE(fabs(h.eta[i]), fabs(lin) + 0.05) << i;
    }
}

struct RejectCase {
    const char *what;
    int model, p, q, nobs_delta, nclust_delta;
};

class Rejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, WritesOnlyMaxiterZeroAndOneLine) {
    ScratchDir dir;
    const RejectCase c = GetParam();
    HostBlock h = qbtest::simulated_block(6, 1, 2, 5, 8);
    h.model = c.model;
    if (c.p >= -1) h.dims[0] = c.p;
    if (c.q >= -1) h.dims[1] = c.q;
    h.dims[4] += c.nclust_delta;
    HostBlock before = h;
    testing::internal::CaptureStderr();
    h.call();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.maxiter, 0) << c.what;
    EXPECT_EQ(err.rfind("quibra: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(h.beta, before.beta);
    EXPECT_EQ(h.alpha, before.alpha);
    EXPECT_EQ(h.eta, before.eta);
    EXPECT_EQ(h.tol, before.tol);
    EXPECT_EQ(h.logL, before.logL);
    EXPECT_EQ(h.covariance, before.covariance);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Rejected,
                         ::testing::Values(RejectCase{"model 0", 0, -2, -2, 0, 0},
                                           RejectCase{"model 3", 3, -2, -2, 0, 0},
                                           RejectCase{"negative p", 2, -1, -2, 0, 0},
                                           RejectCase{"no parameters", 2, 0, 0, 0, 0},
                                           RejectCase{"too few clusters", 2, -2, -2, 0, -1},
                                           RejectCase{"too many clusters", 2, -2, -2, 0, 2}));

TEST(Fit, InterleavedIdentifiersAreSeparateRuns) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(4, 1, 2, 3, 9);
    // Make the last cluster reuse the first one's identifier: still a run
    // of its own, so nclust stays 4.
    const int nobs = h.dims[3];
    for (int i = 0; i < nobs; ++i)
        if (h.id[i] == 4) h.id[i] = 1;
    h.call();
    EXPECT_GT(h.maxiter, 0);
}

TEST(Fit, LibraryErrorAnywhereLeavesTheHostVectorsUntouched) {
    ScratchDir dir;
    for (int model : {1, 2}) {
        HostBlock probe = qbtest::simulated_block(3, 1, model, 3, 10);
        probe.maxiter = 2;
        quibra_test_fail_allocation(0);
        probe.call();
        long total = quibra_test_fail_allocation(0);
        ASSERT_GT(total, 10);
        for (long k = 1; k <= total; ++k) {
            HostBlock h = qbtest::simulated_block(3, 1, model, 3, 10);
            h.maxiter = 2;
            HostBlock before = h;
            testing::internal::CaptureStderr();
            quibra_test_fail_allocation(k);
            h.call();
            quibra_test_fail_allocation(0);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(h.maxiter, 0) << "allocation " << k << " of model " << model;
            EXPECT_EQ(h.beta, before.beta) << k;
            EXPECT_EQ(h.alpha, before.alpha) << k;
            EXPECT_EQ(h.eta, before.eta) << k;
            EXPECT_EQ(h.covariance, before.covariance) << k;
            EXPECT_EQ(h.logL, before.logL) << k;
            EXPECT_EQ(h.tol, before.tol) << k;
            const bool library_error = err.find("Brimtab library error Code , returning.\n") != std::string::npos;
            const bool rejected = err.rfind("quibra: ", 0) == 0;
            EXPECT_TRUE(library_error || rejected) << k << ": " << err;
        }
    }
}

TEST(Fit, UnwritableTraceIsReportedOnceAndTheFitGoesOn) {
    ScratchDir dir;
    ASSERT_EQ(mkdir("VUX2.out", 0755), 0);  // a directory cannot be opened as the file
    HostBlock h = qbtest::simulated_block(10, 1, 2, 5, 11);
    HostBlock reference = h;
    testing::internal::CaptureStderr();
    h.call();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quibra: cannot open the trace file VUX2.out; the fit goes on without it.\n");
    rmdir("VUX2.out");
    reference.call();
    EXPECT_EQ(h.maxiter, reference.maxiter);
    EXPECT_EQ(h.beta, reference.beta);
    EXPECT_EQ(h.covariance, reference.covariance);
}

TEST(FitDeath, UnsupportedRuleEndsTheProcessAfterTheHeader) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(3, 1, 2, 7, 12);
    EXPECT_EXIT((qbtest::stdout_to_stderr(), h.call()), ::testing::ExitedWithCode(0),
                "get_GH_z\\(\\):  Error\\.  q should be 3, 5, 10, 20, or 50\\.");
    std::string trace = qbtest::read_file("VUX2.out");
    EXPECT_EQ(trace.find("[0]"), std::string::npos);
    EXPECT_EQ(trace.rfind("=-=-=", 0), 0u);
}
