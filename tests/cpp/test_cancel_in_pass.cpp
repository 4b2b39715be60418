// The cancellation hook inside the cluster passes, on one thread and on a
// pool: it is asked during a pass, on the fit's own thread only; a pass
// that it stops ends the fit with everything released, and the next fit is
// as if nothing had happened.  And the published entry point's trace
// setting and failure counts.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "estimator/fit_state.h"
#include "estimator/quibra.h"
#include "estimator/quibra_fit.h"
#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;
using qbtest::bits;

namespace {

// The hook asked at every block boundary while in scope, so that what it
// sees does not depend on the machine's speed.
class AskAtEveryBlock {
  public:
    AskAtEveryBlock() : previous_(qb::set_cancel_interval_ns(0)) {}
    ~AskAtEveryBlock() { qb::set_cancel_interval_ns(previous_); }

  private:
    long long previous_;
};

class Threads {
  public:
    explicit Threads(int n) : previous_(quibra_set_threads(n)) {}
    ~Threads() { quibra_set_threads(previous_); }

  private:
    int previous_;
};

// Removes the hook and puts the default trace back at the end of a test.
struct Restore {
    ~Restore() {
        quibra_set_cancel_hook(nullptr, nullptr);
        quibra_set_trace("VUX2.out");
    }
};

// Counts its calls, those made on another thread than the fit's, and stops
// the fit at call stop_at (0: never).
struct Watch {
    std::thread::id fit_thread = std::this_thread::get_id();
    long calls = 0, foreign = 0, stop_at = 0;
};

int watch_hook(void *data) {
    Watch *w = static_cast<Watch *>(data);
    ++w->calls;
    if (std::this_thread::get_id() != w->fit_thread) ++w->foreign;
    return w->stop_at > 0 && w->calls >= w->stop_at ? 1 : 0;
}

bool file_exists(const char *name) {
    struct stat s;
    return stat(name, &s) == 0;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void expect_same_bits(const std::vector<double> &a, const std::vector<double> &b,
                      const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(bits(a[k]), bits(b[k])) << what << " [" << k << "]";
}

void expect_same_results(const HostBlock &a, const HostBlock &b, const std::string &what) {
    expect_same_bits(a.beta, b.beta, what + " beta");
    expect_same_bits(a.alpha, b.alpha, what + " alpha");
    expect_same_bits(a.eta, b.eta, what + " eta");
    expect_same_bits(a.covariance, b.covariance, what + " covariance");
    expect_same_bits({a.logL, a.tol}, {b.logL, b.tol}, what + " logL, tol");
    EXPECT_EQ(a.maxiter, b.maxiter) << what;
}

// 3000 clusters of 2 to 6 observations: some fifty blocks of a pass.
HostBlock many_clusters(int model) {
    HostBlock h = qbtest::simulated_block(3000, 1, model, 10, 17);
    h.tol = 1e-300;
    return h;
}

// The modern entry point on the same data.
struct ModernRun {
    qb_data d;
    qb_options o;
    std::vector<double> beta, alpha, cov;
    qb_result r = {};
    explicit ModernRun(const HostBlock &h) : d(data_of(h, h.model)), beta(h.beta), alpha(h.alpha) {
        qb_default_options(&o);
        o.maxiter = 5;
        o.tol = 1e-300;
        cov.assign((size_t)(d.p + d.q) * (d.p + d.q), 0.0);
        r.beta = beta.data();
        r.alpha = alpha.data();
        r.covariance = cov.data();
    }
    int fit(int threads) {
        o.threads = threads;
        return quibra_fit(&d, &o, &r);
    }
};

class CancelInPass : public ::testing::TestWithParam<int> {};

}  // namespace

// One iteration of the published fit asks the hook only from within its
// pass (the iteration limit ends the fit before the next iteration would
// ask): every call is one made inside the pass, on the caller's thread.
TEST_P(CancelInPass, TheHookIsAskedWithinOnePassOnTheFitsThreadOnly) {
    const int threads = GetParam();
    ScratchDir dir;
    Restore restore;
    Threads pool(threads);
    AskAtEveryBlock every_block;
    HostBlock h = many_clusters(2);
    h.maxiter = 1;
    Watch w;
    quibra_set_cancel_hook(watch_hook, &w);
    h.call();
    ASSERT_EQ(h.maxiter, 1);
    // 3000 clusters of 2 to 6 observations are some 12000 observations,
    // asked about every 256 of them.
    EXPECT_GE(w.calls, 20) << threads << " threads";
    EXPECT_EQ(w.foreign, 0) << threads << " threads";
}

// The hook stops the first pass part way: the published fit ends as one
// that was not made (maxiter 0, the host's vectors as they were), the pass
// is cut (no cluster-loop marker in the trace), nothing stays allocated,
// and the next fit gives the same bits as a fit never interrupted.
TEST_P(CancelInPass, StoppedInTheFirstPassThePublishedFitIsNotMade) {
    const int threads = GetParam();
    ScratchDir dir;
    Restore restore;
    Threads pool(threads);
    HostBlock reference = many_clusters(1);
    reference.maxiter = 3;
    const HostBlock start = reference;
    reference.call();
    ASSERT_EQ(reference.maxiter, 3);

    AskAtEveryBlock every_block;
    HostBlock h = start;
    Watch w;
    w.stop_at = 4;
    quibra_set_cancel_hook(watch_hook, &w);
    const long live = quibra_test_live_blocks();
    h.call();
    EXPECT_EQ(quibra_test_live_blocks(), live);
    EXPECT_EQ(w.calls, 4) << "asked again after it said stop";
    EXPECT_EQ(h.maxiter, 0);
    expect_same_bits(h.beta, start.beta, "beta");
    expect_same_bits(h.eta, start.eta, "eta");
    expect_same_bits(h.covariance, start.covariance, "covariance");
    EXPECT_EQ(bits(h.tol), bits(start.tol));
    const std::string trace = qbtest::read_file("VUX2.out");
    EXPECT_EQ(count_of(trace, "\n start \n"), 1u) << trace;
    EXPECT_EQ(count_of(trace, "\n (2) \n"), 0u) << trace;

    quibra_set_cancel_hook(nullptr, nullptr);
    HostBlock again = start;
    again.call();
    expect_same_results(again, reference, "after the interrupted fit");
}

// Stops the fit at its second ask after the trace shows the second pass
// marker: within the second iteration's pass, whatever the thread count.
struct SecondPass {
    std::thread::id fit_thread = std::this_thread::get_id();
    long after_marker = 0, foreign = 0;
};

int second_pass_hook(void *data) {
    SecondPass *w = static_cast<SecondPass *>(data);
    if (std::this_thread::get_id() != w->fit_thread) ++w->foreign;
    if (w->after_marker == 0 && count_of(qbtest::read_file("VUX2.out"), "\n start \n") < 2) return 0;
    return ++w->after_marker >= 2 ? 1 : 0;
}

// Stopped within the pass of its second iteration, the published fit ends
// as at an iteration limit of 1: the same beta, alpha and returned step as
// a fit of one iteration, logL and covariance unwritten.
TEST_P(CancelInPass, StoppedInALaterPassThePublishedFitKeepsItsLastIteration) {
    const int threads = GetParam();
    ScratchDir dir;
    Restore restore;
    Threads pool(threads);
    AskAtEveryBlock every_block;
    HostBlock one = many_clusters(2);
    one.maxiter = 1;
    const HostBlock start = one;
    one.call();
    ASSERT_EQ(one.maxiter, 1);

    HostBlock h = start;
    h.maxiter = 10;
    SecondPass w;
    quibra_set_cancel_hook(second_pass_hook, &w);
    h.call();
    EXPECT_EQ(w.after_marker, 2);
    EXPECT_EQ(w.foreign, 0);
    EXPECT_EQ(h.maxiter, 1);
    expect_same_bits(h.beta, one.beta, "beta");
    expect_same_bits(h.alpha, one.alpha, "alpha");
    EXPECT_EQ(bits(h.tol), bits(one.tol));
    EXPECT_EQ(h.logL, start.logL);
    expect_same_bits(h.covariance, start.covariance, "covariance");
    const std::string trace = qbtest::read_file("VUX2.out");
    EXPECT_EQ(count_of(trace, "\n start \n"), 2u);
    EXPECT_EQ(count_of(trace, "\n (2) \n"), 1u);
}

// The modern fit stopped within its first pass: QB_INTERRUPTED with the
// starting values, no iteration, nothing left allocated, its trace naming
// the status; the next fit is the uninterrupted one.
TEST_P(CancelInPass, StoppedInTheFirstPassTheModernFitIsInterrupted) {
    const int threads = GetParam();
    ScratchDir dir;
    Restore restore;
    const HostBlock h = many_clusters(2);
    ModernRun reference(h);
    ASSERT_EQ(reference.fit(threads), QB_ITERATION_LIMIT);

    AskAtEveryBlock every_block;
    ModernRun run(h);
    run.o.trace_path = "modern.txt";
    Watch w;
    w.stop_at = 3;
    quibra_set_cancel_hook(watch_hook, &w);
    const long live = quibra_test_live_blocks();
    EXPECT_EQ(run.fit(threads), QB_INTERRUPTED);
    EXPECT_EQ(quibra_test_live_blocks(), live);
    EXPECT_EQ(w.calls, 3);
    EXPECT_EQ(w.foreign, 0);
    EXPECT_EQ(run.r.iterations, 0);
    expect_same_bits(run.beta, h.beta, "beta");
    EXPECT_TRUE(isnan(run.r.logL));
    const std::string trace = qbtest::read_file("modern.txt");
    EXPECT_NE(trace.find("end: interrupted after 0 iterations"), std::string::npos) << trace;

    quibra_set_cancel_hook(nullptr, nullptr);
    ModernRun again(h);
    ASSERT_EQ(again.fit(threads), QB_ITERATION_LIMIT);
    expect_same_bits(again.beta, reference.beta, "beta after");
    expect_same_bits(again.alpha, reference.alpha, "alpha after");
    EXPECT_EQ(bits(again.r.logL), bits(reference.r.logL));
}

INSTANTIATE_TEST_SUITE_P(Threads, CancelInPass, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::to_string(i.param) + "threads";
                         });

// ---- the trace setting and the failure counts ----

namespace {

// Model 1 from a far start: deconvolutions of marginal means near 1 fail
// in the first iterations and stop failing later.
HostBlock failing_block() {
    HostBlock h = qbtest::simulated_block(400, 1, 1, 5, 71);
    h.maxiter = 18;
    h.beta = {9.0, 6.0};
    h.beta_aux = h.beta;
    return h;
}

struct Failures {
    int last_pass = -1;
    long long whole_fit = -1;
};

Failures last_failures() {
    Failures f;
    quibra_last_failures(&f.last_pass, &f.whole_fit);
    return f;
}

}  // namespace

TEST(TraceSetting, NoTraceWritesNoFileAndChangesNoResult) {
    ScratchDir dir;
    Restore restore;
    HostBlock traced = failing_block();
    traced.call();
    const std::string default_trace = qbtest::read_file("VUX2.out");
    ASSERT_GT(default_trace.size(), 1000u);
    ASSERT_EQ(remove("VUX2.out"), 0);

    ASSERT_EQ(quibra_set_trace(nullptr), 0);
    for (int threads : {1, 4}) {
        Threads pool(threads);
        HostBlock quiet = failing_block();
        quiet.call();
        expect_same_results(quiet, traced, std::to_string(threads) + " threads, no trace");
        EXPECT_FALSE(file_exists("VUX2.out"));
    }

    // A path of the caller's: the same bytes as the default file, and no
    // default file.
    const std::string elsewhere = dir.path() + "/elsewhere.out";
    ASSERT_EQ(quibra_set_trace(elsewhere.c_str()), 0);
    HostBlock named = failing_block();
    named.call();
    EXPECT_EQ(qbtest::read_file(elsewhere.c_str()), default_trace);
    EXPECT_FALSE(file_exists("VUX2.out"));

    ASSERT_EQ(quibra_set_trace("VUX2.out"), 0);
    HostBlock back = failing_block();
    back.call();
    EXPECT_EQ(qbtest::read_file("VUX2.out"), default_trace);
}

// The counts equal the trace's failure records: of the last pass (after the
// last pass marker) and of the whole fit, with the trace on or off and on
// any number of threads.
TEST(FailureCounts, MatchTheTracesRecordsWithAndWithoutTheTrace) {
    ScratchDir dir;
    Restore restore;
    HostBlock h = failing_block();
    h.maxiter = 2;  // the first iterations, where deconvolutions fail
    HostBlock traced = h;
    traced.call();
    const std::string trace = qbtest::read_file("VUX2.out");
    const std::string last = trace.substr(trace.rfind("\n start \n"));
    const Failures seen = last_failures();
    const size_t in_fit = count_of(trace, "ERROR:  deconvolve_GH() \n");
    ASSERT_GT(in_fit, 10u);
    EXPECT_EQ(seen.whole_fit, (long long)in_fit);
    EXPECT_EQ(seen.last_pass, (int)count_of(last, "ERROR:  deconvolve_GH() \n"));
    EXPECT_GT(seen.last_pass, 0);

    quibra_set_trace(nullptr);
    for (int threads : {1, 4}) {
        Threads pool(threads);
        HostBlock quiet = h;
        quiet.call();
        const Failures f = last_failures();
        EXPECT_EQ(f.last_pass, seen.last_pass) << threads;
        EXPECT_EQ(f.whole_fit, seen.whole_fit) << threads;
    }

    // A fit without failures, and a call that makes no fit, read 0.
    HostBlock conditional = qbtest::simulated_block(40, 1, 2, 10, 1);
    conditional.call();
    EXPECT_EQ(last_failures().whole_fit, 0);
    quibra_set_trace(nullptr);
    h.call();
    ASSERT_GT(last_failures().whole_fit, 0);
    HostBlock rejected = h;
    rejected.model = 3;
    testing::internal::CaptureStderr();
    rejected.call();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rejected.maxiter, 0);
    EXPECT_EQ(last_failures().last_pass, 0);
    EXPECT_EQ(last_failures().whole_fit, 0);
}

// Each thread reads the counts of its own last fit.
TEST(FailureCounts, AreKeptPerThread) {
    Restore restore;
    quibra_set_trace(nullptr);
    HostBlock clean = qbtest::simulated_block(40, 1, 2, 10, 1);
    clean.call();
    Failures other;
    std::thread worker([&other] {
        HostBlock h = failing_block();
        h.maxiter = 2;
        h.call();
        other = last_failures();
    });
    worker.join();
    EXPECT_GT(other.whole_fit, 0);
    EXPECT_EQ(last_failures().whole_fit, 0);
    EXPECT_EQ(last_failures().last_pass, 0);
}

// Binary data without between-cluster variation: 80 clusters of 5, y from
// the logistic model in x alone.
HostBlock without_clusters() {
    std::mt19937 gen(11);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unif;
    HostBlock h = qbtest::simulated_block(80, 1, 2, 10, 3);
    const int nobs = 400;
    h.id.clear();
    h.y.clear();
    h.X.assign(2 * nobs, 1.0);
    h.Z.assign(nobs, 1.0);
    h.n.assign(nobs, 1.0);
    for (int k = 0; k < nobs; ++k) {
        const double x = normal(gen);
        h.X[nobs + k] = x;
        h.id.push_back(k / 5 + 1);
        h.y.push_back(unif(gen) < 1.0 / (1.0 + exp(-(-0.3 + 0.5 * x))) ? 1.0 : 0.0);
    }
    h.eta.assign(nobs, 0.0);
    h.dims[3] = nobs;
    h.dims[4] = 80;
    return h;
}

// The modern trace names how each fit ended, the statuses of the edges
// too.
TEST(ModernTrace, NamesEveryEnding) {
    ScratchDir dir;
    Restore restore;
    struct Case {
        const char *what;
        HostBlock data;
        double alpha0;
        long stop_at;
        int status;
        const char *text;
    };
    const HostBlock clustered = qbtest::simulated_block(60, 1, 2, 10, 3);
    const Case cases[] = {
        {"converged", clustered, 0.0, 0, QB_CONVERGED, "end: converged after "},
        {"boundary", without_clusters(), -30.0, 0, QB_BOUNDARY, "end: SD at the boundary after "},
        {"interrupted", clustered, 0.0, 1, QB_INTERRUPTED, "end: interrupted after 0 iterations"},
    };
    for (const Case &c : cases) {
        ModernRun run(c.data);
        run.o.maxiter = 200;
        run.o.tol = 1e-6;
        run.alpha[0] = c.alpha0;
        run.o.trace_path = "modern.txt";
        Watch w;
        w.stop_at = c.stop_at;
        quibra_set_cancel_hook(c.stop_at > 0 ? watch_hook : nullptr, &w);
        EXPECT_EQ(run.fit(1), c.status) << c.what;
        const std::string trace = qbtest::read_file("modern.txt");
        const std::string last = trace.substr(trace.rfind("\nend: ") + 1);
        EXPECT_EQ(last.rfind(c.text, 0), 0u) << c.what << ": " << last;
    }
}
