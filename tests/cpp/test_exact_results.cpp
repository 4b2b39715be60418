// The returned vectors of whole fits, bit for bit against kept copies: any
// change to the order of the arithmetic shows here even where the trace's
// four decimals hide it.  The data come from portable_draws.h, the same with
// every C++ standard library; the kept bits assume glibc's libm, whose exp
// and log the data and the fits go through.
#include <stdio.h>

#include <string>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

// Every returned double in C99 hexadecimal notation, one per line.
std::string fingerprint(const HostBlock &h) {
    std::string out;
    char buf[64];
    auto add = [&](const char *label, const std::vector<double> &v) {
        out += label;
        out += "\n";
        for (double x : v) {
            snprintf(buf, sizeof buf, "%a\n", x);
            out += buf;
        }
    };
    add("beta", h.beta);
    add("alpha", h.alpha);
    add("eta", h.eta);
    add("covariance", h.covariance);
    add("logL tol", {h.logL, h.tol});
    snprintf(buf, sizeof buf, "maxiter %d\n", h.maxiter);
    out += buf;
    return out;
}

struct ExactCase {
    const char *golden;
    int model, q, nquad;
    double lambda;
};

void PrintTo(const ExactCase &c, std::ostream *os) { *os << c.golden; }

class ExactResults : public ::testing::TestWithParam<ExactCase> {};

}  // namespace

TEST_P(ExactResults, MatchTheKeptBits) {
    ScratchDir dir;
    const ExactCase c = GetParam();
    HostBlock h = qbtest::simulated_block(25, c.q, c.model, c.nquad, 77);
    h.lambda = c.lambda;
    h.call();
    qbtest::offer_golden(c.golden, fingerprint(h));
    const std::string path = std::string(QUIBRA_SOURCE_DIR) + "/tests/cpp/golden/" + c.golden;
    const std::string want = qbtest::read_file(path);
    ASSERT_FALSE(want.empty()) << "missing " << path;
    EXPECT_EQ(fingerprint(h), want);
}

INSTANTIATE_TEST_SUITE_P(Fits, ExactResults,
                         ::testing::Values(ExactCase{"exact_conditional_q2.txt", 2, 2, 10, 0.0},
                                           ExactCase{"exact_conditional_ridge.txt", 2, 1, 20, 0.5},
                                           ExactCase{"exact_marginal_q2.txt", 1, 2, 10, 0.0},
                                           ExactCase{"exact_marginal_50.txt", 1, 1, 50, 0.0}),
                         [](const ::testing::TestParamInfo<ExactCase> &info) {
                             return qbtest::test_name(info.param.golden);
                         });
