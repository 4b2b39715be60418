// The data that both entry points refuse before a fit starts: counts that
// cannot be binomial, a negative or non-finite ridge weight, no
// observations, and missing vectors.  Each refusal is one line that names
// the argument at fault; the host's vectors and the trace file are left as
// they were.
#include <math.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "estimator/quibra_fit.h"
#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

bool file_exists(const char *path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

// A small conditional block; its observation 2 has 3 trials.
HostBlock block() {
    HostBlock h = qbtest::simulated_block(6, 1, 2, 5, 8);
    h.n[2] = 3;
    h.y[2] = 1;
    return h;
}

// The published entry point's outputs compared with a copy taken before
// the call: a refused block writes maxiter = 0 and nothing else.
void expect_untouched_but_maxiter(const HostBlock &h, const HostBlock &before, const std::string &what) {
    EXPECT_EQ(h.maxiter, 0) << what;
    EXPECT_EQ(h.beta, before.beta) << what;
    EXPECT_EQ(h.alpha, before.alpha) << what;
    EXPECT_EQ(h.eta, before.eta) << what;
    EXPECT_EQ(h.tol, before.tol) << what;
    EXPECT_EQ(h.logL, before.logL) << what;
    EXPECT_EQ(h.covariance, before.covariance) << what;
}

// What quibra_fit says about the data of a block, and its status.
struct ModernOutcome {
    int status;
    std::string err;
};

ModernOutcome fit_modern(const HostBlock &h, std::function<void(qb_data &)> spoil = nullptr) {
    qb_data d = data_of(h, h.model);
    if (spoil) spoil(d);
    qb_options o;
    qb_default_options(&o);
    std::vector<double> beta(h.beta), alpha(h.alpha);
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta.data();
    r.alpha = alpha.data();
    testing::internal::CaptureStderr();
    const int status = quibra_fit(&d, &o, &r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, status);
    if (status == QB_REJECTED) {  // bit for bit: a NaN start stays as it was
        for (size_t k = 0; k < beta.size(); ++k) EXPECT_EQ(qbtest::bits(beta[k]), qbtest::bits(h.beta[k]));
        for (size_t k = 0; k < alpha.size(); ++k) EXPECT_EQ(qbtest::bits(alpha[k]), qbtest::bits(h.alpha[k]));
    }
    return ModernOutcome{status, err};
}

struct CountCase {
    const char *what;
    int row;
    double y, n;
    const char *message;  // after "<entry>: "
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.what; }

const CountCase kCountCases[] = {
    {"more successes than trials", 2, 4, 3,
     "y[2] = 4 exceeds n[2] = 3: an observation cannot have more successes than trials.\n"},
    {"negative trials", 0, 0, -1, "n[0] = -1 is negative: an observation has 0 or more trials.\n"},
    // the trials are tested before the successes
    {"negative trials and successes", 1, -1, -2,
     "n[1] = -2 is negative: an observation has 0 or more trials.\n"},
    {"fractional trials", 3, 1, 2.5, "n[3] = 2.5 is not a whole number of trials.\n"},
    {"infinite trials", 0, 0, HUGE_VAL, "n[0] = inf is not a whole number of trials.\n"},
    {"fractional successes", 1, 0.5, 2, "y[1] = 0.5 is not a whole number of successes.\n"},
    // shown in the digits that tell it from the whole number next to it
    {"successes a rounding error above a whole number", 1, 1.0000000000000002, 2,
     "y[1] = 1.0000000000000002 is not a whole number of successes.\n"},
    {"NaN successes", 4, NAN, 2, "y[4] = nan is not a whole number of successes.\n"},
    {"negative successes", 4, -1, 2, "y[4] = -1 is negative: an observation has 0 or more successes.\n"},
    // the last row is read too (row -1 stands for it)
    {"more successes than trials in the last row", -1, 5, 4,
     "y[last] = 5 exceeds n[last] = 4: an observation cannot have more successes than trials.\n"},
};

class RefusedCounts : public ::testing::TestWithParam<CountCase> {};

// The expected line for a block of nobs rows: "last" replaced by the index.
std::string count_message(const char *entry, const CountCase &c, int nobs) {
    std::string m = std::string(entry) + ": " + c.message;
    for (size_t at; (at = m.find("last")) != std::string::npos;) m.replace(at, 4, std::to_string(nobs - 1));
    return m;
}

HostBlock spoiled(const CountCase &c) {
    HostBlock h = block();
    const int row = c.row >= 0 ? c.row : h.dims[3] - 1;
    h.y[row] = c.y;
    h.n[row] = c.n;
    return h;
}

}  // namespace

TEST_P(RefusedCounts, ThePublishedEntryPointWritesMaxiterZeroAndNamesTheElement) {
    ScratchDir dir;
    const CountCase &c = GetParam();
    HostBlock h = spoiled(c);
    const HostBlock before = h;
    testing::internal::CaptureStderr();
    h.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, count_message("quibra", c, h.dims[3]));
    expect_untouched_but_maxiter(h, before, c.what);
    EXPECT_FALSE(file_exists("VUX2.out")) << "a refused block writes no trace";
}

TEST_P(RefusedCounts, TheModernEntryPointRejectsAndNamesTheElement) {
    const CountCase &c = GetParam();
    for (int model : {1, 2}) {
        HostBlock h = spoiled(c);
        h.model = model;
        const ModernOutcome o = fit_modern(h);
        EXPECT_EQ(o.status, QB_REJECTED) << model;
        EXPECT_EQ(o.err, count_message("quibra_fit", c, h.dims[3])) << model;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, RefusedCounts, ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase> &info) {
                             return qbtest::test_name(info.param.what);
                         });

// Rows without trials, successes equal to the trials, a negative zero and
// large whole counts are binomial data: both entry points fit them, and the
// published fit's results do not depend on the sign of a zero count.
TEST(EntryChecks, RowsWithoutTrialsAndAllSuccessesAreFitted) {
    ScratchDir dir;
    HostBlock h = block();
    h.y[0] = 0;
    h.n[0] = 0;
    h.y[1] = h.n[1];
    h.y[3] = 0;
    h.n[3] = 1e6;
    HostBlock signed_zero = h;
    signed_zero.y[0] = -0.0;
    signed_zero.n[0] = -0.0;
    testing::internal::CaptureStderr();
    h.call();
    signed_zero.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(h.maxiter, 1);
    EXPECT_EQ(signed_zero.beta, h.beta);
    EXPECT_EQ(signed_zero.tol, h.tol);
    for (int model : {1, 2}) {
        HostBlock m = block();
        m.model = model;
        m.y = h.y;
        m.n = h.n;
        const ModernOutcome o = fit_modern(m);
        EXPECT_NE(o.status, QB_REJECTED) << model << ": " << o.err;
        EXPECT_EQ(o.err, "") << model;
    }
}

namespace {

struct BlockCase {
    const char *what;
    std::function<void(HostBlock &)> spoil;
    const char *message;
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.what; }

class RefusedBlock : public ::testing::TestWithParam<BlockCase> {};

const BlockCase kBlockCases[] = {
    {"negative lambda", [](HostBlock &h) { h.lambda = -1.0; },
     "quibra: lambda must be a finite number >= 0, not -1.\n"},
    {"lambda NaN", [](HostBlock &h) { h.lambda = NAN; },
     "quibra: lambda must be a finite number >= 0, not nan.\n"},
    {"infinite lambda", [](HostBlock &h) { h.lambda = HUGE_VAL; },
     "quibra: lambda must be a finite number >= 0, not inf.\n"},
    {"no observations",
     [](HostBlock &h) {
         h.dims[3] = 0;
         h.dims[4] = 0;
     },
     "quibra: nobs (dims[3]) is 0: there are no observations to fit.\n"},
};

}  // namespace

TEST_P(RefusedBlock, WritesMaxiterZeroAndOneLine) {
    ScratchDir dir;
    const BlockCase &c = GetParam();
    HostBlock h = block();
    c.spoil(h);
    const HostBlock before = h;
    testing::internal::CaptureStderr();
    h.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    expect_untouched_but_maxiter(h, before, c.what);
    EXPECT_FALSE(file_exists("VUX2.out"));
}

INSTANTIATE_TEST_SUITE_P(Blocks, RefusedBlock, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase> &info) {
                             return qbtest::test_name(info.param.what);
                         });

TEST(EntryChecks, TheModernEntryPointRefusesNoObservations) {
    HostBlock h = block();
    const ModernOutcome o = fit_modern(h, [](qb_data &d) { d.nobs = d.nclust = 0; });
    EXPECT_EQ(o.status, QB_REJECTED);
    EXPECT_EQ(o.err, "quibra_fit: nobs is 0: there are no observations to fit.\n");
}

namespace {

// The sixteen arguments of the published entry point, by position.
struct Arguments {
    void *a[16];
    explicit Arguments(HostBlock &h)
        : a{h.id.data(), h.y.data(), h.n.data(),   h.X.data(),         h.beta.data(), h.Z.data(),
            h.alpha.data(), &h.model,  h.eta.data(), h.dims,            &h.lambda,     &h.logL,
            &h.maxiter,  &h.tol,    h.covariance.data(), h.beta_aux.data()} {}
    void call() {
        quibra((double *)a[0], (double *)a[1], (double *)a[2], (double *)a[3], (double *)a[4],
               (double *)a[5], (double *)a[6], (int *)a[7], (double *)a[8], (int *)a[9],
               (double *)a[10], (double *)a[11], (int *)a[12], (double *)a[13], (double *)a[14],
               (double *)a[15]);
    }
};

const char *const kArgumentNames[16] = {"cluster_id", "y",      "n",    "X",       "beta",   "Z",
                                        "alpha",      "model",  "eta",  "dims",    "lambda", "logL",
                                        "maxiter",    "tol",    "covariance", "beta_aux"};

}  // namespace

// Every vector that the published fit reads or writes may not be NULL: the
// line names it and maxiter returns 0 (a NULL maxiter itself is only
// reported).  beta_aux is never read, and X and beta (p = 0), Z and alpha
// (q = 0) are not needed when the sizes give them no elements.
TEST(EntryChecks, ThePublishedEntryPointNamesANullArgument) {
    ScratchDir dir;
    for (int k = 0; k < 16; ++k) {
        HostBlock h = block();
        const HostBlock before = h;
        Arguments args(h);
        args.a[k] = nullptr;
        testing::internal::CaptureStderr();
        args.call();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string name = kArgumentNames[k];
        if (name == "beta_aux") {
            EXPECT_EQ(err, "");
            EXPECT_GE(h.maxiter, 1);
            continue;
        }
        if (name == "maxiter") {
            EXPECT_EQ(err, "quibra: maxiter is NULL; no fit is made.\n");
            EXPECT_EQ(h.maxiter, before.maxiter);
        } else {
            EXPECT_EQ(err, "quibra: " + name + " is NULL.\n");
            EXPECT_EQ(h.maxiter, 0) << name;
        }
        EXPECT_EQ(h.beta, before.beta) << name;
        EXPECT_EQ(h.tol, before.tol) << name;
        EXPECT_EQ(h.covariance, before.covariance) << name;
        EXPECT_FALSE(file_exists("VUX2.out")) << name;
    }
    // q = 0: Z and alpha may be NULL.
    HostBlock h = block();
    h.dims[1] = 0;
    h.covariance.assign(4, 0.0);
    Arguments args(h);
    args.a[5] = args.a[6] = nullptr;
    testing::internal::CaptureStderr();
    args.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(h.maxiter, 1);
    EXPECT_LT(h.tol, 1e-6);
}

TEST(EntryChecks, TheModernEntryPointNamesANullDataVector) {
    const struct {
        const char *name;
        std::function<void(qb_data &)> spoil;
    } cases[] = {{"cluster_id", [](qb_data &d) { d.cluster_id = nullptr; }},
                 {"y", [](qb_data &d) { d.y = nullptr; }},
                 {"n", [](qb_data &d) { d.n = nullptr; }},
                 {"X", [](qb_data &d) { d.X = nullptr; }},
                 {"Z", [](qb_data &d) { d.Z = nullptr; }}};
    const HostBlock h = block();
    for (const auto &c : cases) {
        const ModernOutcome o = fit_modern(h, c.spoil);
        EXPECT_EQ(o.status, QB_REJECTED) << c.name;
        EXPECT_EQ(o.err, std::string("quibra_fit: the data vector ") + c.name + " is NULL.\n");
    }
    // Z is not needed without SD coefficients: the fit of the logistic model.
    HostBlock logistic = block();
    logistic.dims[1] = 0;
    logistic.alpha.clear();
    const ModernOutcome o = fit_modern(logistic, [](qb_data &d) { d.Z = nullptr; });
    EXPECT_EQ(o.status, QB_CONVERGED) << o.err;
}

// A starting value that is not finite is named with its index.
TEST(EntryChecks, TheModernEntryPointNamesANonFiniteStartingValue) {
    const struct {
        bool alpha;
        int k;
        double value;
        const char *message;
    } cases[] = {{false, 1, NAN, "quibra_fit: the starting value beta[1] = nan is not finite.\n"},
                 {true, 0, -HUGE_VAL, "quibra_fit: the starting value alpha[0] = -inf is not finite.\n"}};
    for (const auto &c : cases) {
        HostBlock h = block();
        (c.alpha ? h.alpha : h.beta)[c.k] = c.value;
        const ModernOutcome o = fit_modern(h);
        EXPECT_EQ(o.status, QB_REJECTED);
        EXPECT_EQ(o.err, c.message);
    }
}
