// A number of quadrature points for which the library has no rule is a bad
// argument block like any other: one "quibra: " line on standard error,
// maxiter = 0 and nothing else written, no trace, and the caller's process
// and recovery point carry on.
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

std::string rejection_line(int nquad) {
    return "quibra: nquad (dims[2]) must be 3, 5, 10, 20 or 50, the sizes of the Gauss-Hermite "
           "rules the library carries, not " +
           std::to_string(nquad) + ".\n";
}

bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Every vector the entry point could write, and the two scalars.
void expect_untouched(const HostBlock &after, const HostBlock &before) {
    EXPECT_EQ(after.beta, before.beta);
    EXPECT_EQ(after.alpha, before.alpha);
    EXPECT_EQ(after.eta, before.eta);
    EXPECT_EQ(after.covariance, before.covariance);
    EXPECT_EQ(qbtest::bits(after.logL), qbtest::bits(before.logL));
    EXPECT_EQ(qbtest::bits(after.tol), qbtest::bits(before.tol));
}

class UnsupportedRuleSize : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(UnsupportedRuleSize, IsRejectedWithOneLineAndNoTrace) {
    ScratchDir dir;
    const int model = std::get<0>(GetParam()), nquad = std::get<1>(GetParam());
    HostBlock h = qbtest::simulated_block(6, 1, model, nquad, 12);
    const HostBlock before = h;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    h.call();
    fflush(stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, rejection_line(nquad));
    EXPECT_EQ(out, "");
    EXPECT_EQ(h.maxiter, 0);
    expect_untouched(h, before);
    EXPECT_FALSE(file_exists("VUX2.out"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnsupportedRuleSize,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(4, 0, -1, 7, 100, INT_MIN)));

// The rule size is judged with the other scalars, before the trace is
// touched: the trace of an earlier fit stays as it was, as it does for a
// rejected model code.
TEST(UnsupportedRuleSize, LeavesTheTraceOfAnEarlierFitAsARejectedModelDoes) {
    ScratchDir dir;
    HostBlock good = qbtest::simulated_block(6, 1, 2, 5, 13);
    good.call();
    ASSERT_GT(good.maxiter, 0);
    const std::string trace = qbtest::read_file("VUX2.out");
    ASSERT_FALSE(trace.empty());

    HostBlock bad_rule = qbtest::simulated_block(6, 1, 2, 7, 13);
    HostBlock bad_model = qbtest::simulated_block(6, 1, 2, 5, 13);
    bad_model.model = 3;
    testing::internal::CaptureStderr();
    bad_rule.call();
    EXPECT_EQ(qbtest::read_file("VUX2.out"), trace);
    bad_model.call();
    EXPECT_EQ(qbtest::read_file("VUX2.out"), trace);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad_rule.maxiter, 0);
    EXPECT_EQ(bad_model.maxiter, 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// A client that has registered its own recovery point gets the same
// rejection: the call returns, control never reaches the client's point, and
// the point is still registered afterwards.
TEST(UnsupportedRuleSize, UnderTheClientsRecoveryPointTheCallReturns) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(6, 1, 1, 7, 14);
    const HostBlock before = h;
    jmp_buf *during = nullptr, *after = nullptr;
    testing::internal::CaptureStderr();
    const int code = qbtest::code_at_recovery([&] {
        during = mat_get_recovery_point();
        h.call();
        after = mat_get_recovery_point();
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0) << "the rejection went to the client's recovery point";
    ASSERT_NE(during, nullptr);
    EXPECT_EQ(after, during);
    EXPECT_EQ(err, rejection_line(7));
    EXPECT_EQ(h.maxiter, 0);
    expect_untouched(h, before);
}

TEST(UnsupportedRuleSize, TheNextFitIsTheSameAsWithoutTheRejection) {
    ScratchDir dir;
    HostBlock first = qbtest::simulated_block(12, 1, 1, 10, 15);
    first.call();
    const std::string first_trace = qbtest::read_file("VUX2.out");

    HostBlock bad = qbtest::simulated_block(12, 1, 1, 11, 15);
    testing::internal::CaptureStderr();
    bad.call();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(bad.maxiter, 0);

    HostBlock again = qbtest::simulated_block(12, 1, 1, 10, 15);
    again.call();
    EXPECT_GT(again.maxiter, 0);
    EXPECT_EQ(again.maxiter, first.maxiter);
    EXPECT_EQ(again.beta, first.beta);
    EXPECT_EQ(again.alpha, first.alpha);
    EXPECT_EQ(again.covariance, first.covariance);
    EXPECT_EQ(qbtest::read_file("VUX2.out"), first_trace);
}

}  // namespace
