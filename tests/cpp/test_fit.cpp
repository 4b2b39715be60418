// Whole fits through the entry point: the iteration's stopping rules, what
// reaches the host's vectors, rejected argument blocks, library errors in
// the middle of a fit, and the trace file.
#include <sys/stat.h>

#include <algorithm>

#include "fit_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QBTEST_LEAK_CHECK 1
#else
#define QBTEST_LEAK_CHECK 0
#endif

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

namespace {

struct RejectCase {
    const char *what;
    int model, p, q, nclust_delta;  // p, q: below -1 to keep the block's own
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.what; }

}  // namespace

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
                         ::testing::Values(RejectCase{"model 0", 0, -2, -2, 0},
                                           RejectCase{"model 3", 3, -2, -2, 0},
                                           RejectCase{"negative p", 2, -1, -2, 0},
                                           RejectCase{"no parameters", 2, 0, 0, 0},
                                           RejectCase{"too many parameters", 2, 2147483647, 1, 0},
                                           RejectCase{"too few clusters", 2, -2, -2, -1},
                                           RejectCase{"too many clusters", 2, -2, -2, 2}),
                         [](const ::testing::TestParamInfo<RejectCase> &info) {
                             return qbtest::test_name(info.param.what);
                         });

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

namespace {

// Every vector of the block; a fit that fails writes none of them.
std::vector<double> HostBlock::*const kHostVectors[] = {
    &HostBlock::id, &HostBlock::y, &HostBlock::n, &HostBlock::X, &HostBlock::beta,
    &HostBlock::Z, &HostBlock::alpha, &HostBlock::eta, &HostBlock::covariance, &HostBlock::beta_aux};

// Whether line is prefix, a whole number, suffix; the number in *value.
bool number_line(const std::string &line, const std::string &prefix, const std::string &suffix,
                 long long *value) {
    if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoll(digits);
    return true;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    if (from < text.size()) lines.push_back(text.substr(from) + " (no newline)");
    return lines;
}

// What a run with one failed allocation may print on standard error: for
// an allocation of a toolkit or quadrature call, its message, then the
// library error; for one of the estimator's own arrays (the state of the
// fit, its working storage, the thread pool), which fail by value, one
// "quibra: " line alone.
::testing::AssertionResult sound_failure_report(const std::string &err) {
    const std::vector<std::string> lines = lines_of(err);
    auto failure = [&err](const char *why) { return ::testing::AssertionFailure() << why << ":\n" << err; };
    long long count, rows, cols, order;
    if (lines.size() == 1) {
        const std::string &l = lines[0];
        if (l == "quibra: cannot allocate the state of the fit." ||
            l == "quibra: cannot allocate the thread pool of the fit." ||
            (number_line(l, "quibra: cannot allocate ", " elements of working storage.", &count) && count > 0))
            return ::testing::AssertionSuccess();
        return failure("unexpected message");
    }
    if (lines.size() < 2 || lines.back() != "Brimtab library error Code , returning.")
        return failure("not ended by the library error");
    if (lines.size() == 2) {
        const std::string &l = lines[0];
        if (number_line(l, "create_matrix: malloc attempt ", " d.", &count) && count == (long long)sizeof(matrix_rec))
            return ::testing::AssertionSuccess();  // the record of a matrix
        if (number_line(l, "get_GH_z: could not allocate ", " doubles.", &count) ||
            number_line(l, "get_GH_w: could not allocate ", " doubles.", &count) ||
            number_line(l, "luinv: cannot allocate the pivot and work vectors of order ", ".", &order))
            return ::testing::AssertionSuccess();
        return failure("unexpected message");
    }
    if (lines.size() == 3 && number_line(lines[0], "create_matrix: malloc attempt ", " d.", &count)) {
        // The array of a matrix: the element count, then the shape.
        const std::string &l = lines[1];
        const size_t at = l.find(" ncols=");
        if (at == std::string::npos || !number_line(l.substr(0, at), "create_matrix: nrows=", "", &rows) ||
            !number_line(l.substr(at), " ncols=", ".", &cols))
            return failure("malformed shape line");
        if (count > 0 && count == rows * cols) return ::testing::AssertionSuccess();
        return failure("element count does not match the shape");
    }
    return failure("unexpected messages");
}

// Whether heap blocks have become unreachable since the last check (only
// in the sanitizer build; elsewhere nothing is known and nothing reported).
bool leaked_since_last_check() {
#if QBTEST_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

}  // namespace

struct SweepCase {
    const char *what;
    int model, nclust;
    unsigned seed;
    int maxiter;
    bool to_convergence;
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.what; }

class AllocationFailure : public ::testing::TestWithParam<SweepCase> {};

// Every allocation of a fit, in turn, is made to fail.  Each run must end
// at the recovery point (or, for the first allocation, with a "quibra: "
// rejection) with its report, write maxiter = 0 and nothing else, restore
// the host's recovery point, and release everything it had allocated.
TEST_P(AllocationFailure, EveryPointEndsCleanly) {
    ScratchDir dir;
    const SweepCase c = GetParam();
    auto block = [&c] {
        HostBlock h = qbtest::simulated_block(c.nclust, 1, c.model, 3, c.seed);
        h.maxiter = c.maxiter;
        return h;
    };
    HostBlock probe = block();
    quibra_test_fail_allocation(0);
    probe.call();
    const long total = quibra_test_fail_allocation(0);
    ASSERT_GT(total, 10);
    if (c.to_convergence) {
        // Far enough for the observed information and the covariance.
        ASSERT_LT(probe.tol, 1e-6) << c.what;
        ASSERT_GT(probe.maxiter, 16) << c.what;
    }
    ASSERT_FALSE(leaked_since_last_check()) << "the heap leaked before the sweep";

    jmp_buf *host_point = mat_get_recovery_point();
    size_t deepest_pass = 0, after_iterations = 0;
    for (long k = 1; k <= total; ++k) {
        HostBlock h = block();
        const HostBlock before = h;
        remove("VUX2.out");  // a run that fails before its header leaves none
        testing::internal::CaptureStderr();
        quibra_test_fail_allocation(k);
        h.call();
        const long seen = quibra_test_fail_allocation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_GE(seen, k) << "allocation " << k << " was never made";
        ASSERT_EQ(h.maxiter, 0) << c.what << ", allocation " << k;
        EXPECT_TRUE(sound_failure_report(err)) << c.what << ", allocation " << k;
        EXPECT_EQ(mat_get_recovery_point(), host_point) << k;
        EXPECT_FALSE(leaked_since_last_check()) << c.what << ", allocation " << k << " leaked";
        for (auto v : kHostVectors) EXPECT_EQ(h.*v, before.*v) << c.what << ", allocation " << k;
        EXPECT_EQ(bits(h.logL), bits(before.logL)) << k;
        EXPECT_EQ(bits(h.tol), bits(before.tol)) << k;

        const std::string trace = qbtest::read_file("VUX2.out");
        deepest_pass = std::max(deepest_pass, count_of(trace, "\n start \n"));
        if (trace.find("\n[1]\n") != std::string::npos) ++after_iterations;
    }
    if (c.to_convergence) {
        // Failures inside the passes that use the observed information, and
        // in the inversion for the covariance (its result record and array,
        // pivots and work vector) after the iterations have ended.
        EXPECT_EQ(deepest_pass, (size_t)probe.maxiter);
        EXPECT_GT(deepest_pass, 16u);
        EXPECT_EQ(after_iterations, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fits, AllocationFailure,
    ::testing::Values(SweepCase{"model 1, two iterations", 1, 3, 10, 2, false},
                      SweepCase{"model 2, two iterations", 2, 3, 10, 2, false},
                      SweepCase{"model 1 to convergence", 1, 4, 2, 50, true},
                      SweepCase{"model 2 to convergence", 2, 4, 2, 50, true}),
    [](const ::testing::TestParamInfo<SweepCase> &info) {
        return std::string(info.param.model == 1 ? "Marginal" : "Conditional") +
               (info.param.to_convergence ? "Converged" : "TwoIterations");
    });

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
