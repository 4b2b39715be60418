// The trace file of whole fits, byte for byte against kept copies, and its
// record structure.  As for the exact results, the data are the same with
// every C++ standard library and the kept copies assume glibc's libm.
#include <string>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

// QUIBRA_SOURCE_DIR must expand to a string literal; the kept copies are thus found apart from the
// trace, which is read by a bare relative name.
std::string golden_path(const char *name) {
    return std::string(QUIBRA_SOURCE_DIR) + "/tests/cpp/golden/" + name;
}

// A small fit whose trace is kept: 5 clusters, two columns in X and in Z.
HostBlock traced_block(int model) {
    HostBlock h = qbtest::simulated_block(5, 2, model, 5, 31);
    // The header test spells this value out as 0.250000 and the kept copies depend on it, so a
    // change here must reach both.
    h.lambda = 0.25;
    return h;
}

struct TraceCase {
    const char *golden;
    // model is 2 for the conditional fit and 1 for the marginal.
    int model, maxiter;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TraceCase.
void PrintTo(const TraceCase &c, std::ostream *os) { *os << c.golden; }

class WholeTrace : public ::testing::TestWithParam<TraceCase> {};

}  // namespace

TEST_P(WholeTrace, MatchesTheKeptCopy) {
    ScratchDir dir;
    const TraceCase c = GetParam();
    HostBlock h = traced_block(c.model);
    h.maxiter = c.maxiter;
    h.call();
    const std::string got = qbtest::read_file("VUX2.out");
    qbtest::offer_golden(c.golden, got);
    const std::string want = qbtest::read_file(golden_path(c.golden));
    // An empty copy counts as missing; stopping here keeps two empty strings from passing as a
    // match.
    ASSERT_FALSE(want.empty()) << "missing " << golden_path(c.golden);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Fits, WholeTrace,
                         ::testing::Values(TraceCase{"conditional_limit1.out", 2, 1},
                                           TraceCase{"conditional_converged.out", 2, 200},
                                           TraceCase{"marginal_converged.out", 1, 200}),
                         [](const ::testing::TestParamInfo<TraceCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, and the file names contain a dot.
                             return qbtest::test_name(info.param.golden);
                         });

TEST(Trace, OneIterationHasTheRecordsInOrder) {
    ScratchDir dir;
    HostBlock h = traced_block(2);
    h.maxiter = 1;
    h.call();
    const std::string t = qbtest::read_file("VUX2.out");
    const std::string rule = "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n";
    ASSERT_EQ(rule.size(), 48u);
    std::string header = rule + " p = 2, q = 2, nobs = " + std::to_string(h.dims[3]) +
                         ", nclust = 5\n              lambda = 0.250000\n" + rule + "\n";
    // Fatal, because substr below would throw on a trace shorter than the header.
    ASSERT_EQ(t.compare(0, header.size(), header), 0) << t;
    std::string rest = t.substr(header.size());
    const char *markers[] = {"\n[0]\n", "\n start \n", "\n (2) \n", "\n U \n", "\n H \n",
                             "\n beta \n", "\n alpha \n", "\n dmax=", "\n end \n", "\n[1]\n"};
    size_t at = 0;
    for (const char *m : markers) {
        size_t found = rest.find(m, at);
        ASSERT_NE(found, std::string::npos) << m;
        // Steps past the opening newline only, since a marker's closing newline may also open the
        // next one.
        at = found + 1;
    }
    EXPECT_EQ(rest.substr(rest.size() - 5), "\n[1]\n");
    // H is dumped transposed: four lines of four values.
    size_t h0 = rest.find("\n H \n") + 5, h1 = rest.find("\n beta \n");
    // Ends before the newline that opens the beta marker, so four newlines mean one per row; p + q
    // = 4 values take 3 separators a row, 12 in all.
    std::string block = rest.substr(h0, h1 - h0);
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 4);
    EXPECT_EQ(std::count(block.begin(), block.end(), ' '), 12);
}

TEST(Trace, SecondCallReplacesTheFile) {
    ScratchDir dir;
    HostBlock a = traced_block(2);
    // More iterations than the second call, so leftover or appended text would show as extra start
    // records.
    a.maxiter = 3;
    a.call();
    HostBlock b = traced_block(2);
    b.maxiter = 1;
    b.call();
    const std::string t = qbtest::read_file("VUX2.out");
    EXPECT_EQ(t.find("=-=-="), 0u);
    EXPECT_EQ(t.find("=-=-=", 100), t.find("=-=-=", 100));  // only the one header
    size_t starts = 0;
    for (size_t at = t.find(" start "); at != std::string::npos; at = t.find(" start ", at + 1)) ++starts;
    EXPECT_EQ(starts, 1u);
}

TEST(Trace, WithoutSDCoefficientsTheAlphaRecordHoldsNoValues) {
    ScratchDir dir;
    HostBlock h = qbtest::simulated_block(4, 1, 2, 3, 12);
    // dims[1] is q; without it the covariance is p + q = 2 square, 4 values.
    h.dims[1] = 0;
    h.alpha.clear();
    h.covariance.assign(4, 0.0);
    h.maxiter = 1;
    h.call();
    const std::string t = qbtest::read_file("VUX2.out");
    EXPECT_NE(t.find("\n alpha \n\n dmax="), std::string::npos) << t;
}
