// The cluster passes on several threads: every result and the trace are the
// same bits as on one thread, for any number of threads and any block size,
// on both entry points, both models and both rules; and the thread count
// that 0 asks for follows the affinity mask.
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "estimator/fit_state.h"
#include "estimator/quibra_fit.h"
#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::ScratchDir;

namespace {

const int kThreadCounts[] = {2, 3, 8};
// Observations per block: one cluster per block, a few clusters, the default.
const int kBlockSizes[] = {1, 7, 0};

// Sets the block size of the passes while in scope.
class BlockSize {
  public:
    explicit BlockSize(int n) : previous_(qb::set_pass_block_observations(n)) {}
    ~BlockSize() { qb::set_pass_block_observations(previous_); }

  private:
    int previous_;
};

// Equal as bits, element by element (NaN equal to the same NaN).
void expect_same_bits(const std::vector<double> &a, const std::vector<double> &b,
                      const std::string &what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t k = 0; k < a.size(); ++k)
        EXPECT_EQ(qbtest::bits(a[k]), qbtest::bits(b[k])) << what << " [" << k << "] " << a[k]
                                                          << " vs " << b[k];
}

// ---- the published entry point ----

struct PublishedRun {
    HostBlock out;
    std::string trace;
};

PublishedRun run_published(HostBlock h, int threads) {
    ScratchDir dir;
    const int previous = quibra_set_threads(threads);
    h.call();
    quibra_set_threads(previous);
    return PublishedRun{h, qbtest::read_file("VUX2.out")};
}

void expect_same_published(const PublishedRun &a, const PublishedRun &b, const std::string &what) {
    expect_same_bits(a.out.beta, b.out.beta, what + " beta");
    expect_same_bits(a.out.alpha, b.out.alpha, what + " alpha");
    expect_same_bits(a.out.eta, b.out.eta, what + " eta");
    expect_same_bits(a.out.covariance, b.out.covariance, what + " covariance");
    expect_same_bits({a.out.logL, a.out.tol}, {b.out.logL, b.out.tol}, what + " logL, tol");
    EXPECT_EQ(a.out.maxiter, b.out.maxiter) << what;
    EXPECT_EQ(a.trace, b.trace) << what;
}

struct PublishedCase {
    const char *name;
    int model, q, nquad, maxiter;
    double beta0, beta1; // starting values of the mean model
};

// 400 clusters of 2 to 6 observations.  maxiter past 15 reaches the
// observed information; the far start of model 1 makes deconvolutions of
// marginal means near 1 fail in the first iterations.
const PublishedCase kPublishedCases[] = {
    {"conditional", 2, 2, 10, 30, 0.0, 0.0},
    {"marginal", 1, 2, 10, 30, 0.0, 0.0},
    {"marginal with failed deconvolutions", 1, 1, 5, 18, 9.0, 6.0},
};

void PrintTo(const PublishedCase &c, std::ostream *os) { *os << c.name; }

class PublishedThreads : public ::testing::TestWithParam<PublishedCase> {};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_P(PublishedThreads, SameBitsAndTraceOnEveryThreadCountAndBlockSize) {
    const PublishedCase c = GetParam();
    HostBlock h = qbtest::simulated_block(400, c.q, c.model, c.nquad, 71);
    h.maxiter = c.maxiter;
    h.beta = {c.beta0, c.beta1};
    h.beta_aux = h.beta;
    const PublishedRun serial = run_published(h, 1);
    ASSERT_GT(serial.out.maxiter, 15) << serial.trace.substr(0, 2000);
    const size_t failures = count_of(serial.trace, "ERROR:  deconvolve_GH()");
    if (strstr(c.name, "failed") != nullptr) {
        ASSERT_GT(failures, 10u);
    } else {
        ASSERT_EQ(failures, 0u);
    }
    for (int block : kBlockSizes) {
        BlockSize size(block);
        for (int threads : kThreadCounts)
            expect_same_published(serial, run_published(h, threads),
                                  std::string(c.name) + ", " + std::to_string(threads) +
                                      " threads, block " + std::to_string(block));
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PublishedThreads, ::testing::ValuesIn(kPublishedCases),
                         [](const ::testing::TestParamInfo<PublishedCase> &i) {
                             return qbtest::test_name(i.param.name);
                         });

// ---- the modern entry point ----

namespace {

struct ModernOutput {
    std::vector<double> beta, alpha, eta, fitted, covariance, scores, ranef_mean, ranef_sd;
    std::vector<double> start_beta;
    std::vector<double> scalars; // logL, last step
    std::vector<int> counts;     // status, iterations, failures, positive definite
    std::string trace;
};

struct ModernCase {
    const char *name;
    int model, rule, points, steps, maxiter;
    double beta0, beta1, alpha1; // starting values
    int start = QB_START_GIVEN;
};

ModernOutput run_modern(const HostBlock &h, const ModernCase &c, int threads) {
    ScratchDir dir;
    const qb_data d = data_of(h, c.model);
    qb_options o;
    qb_default_options(&o);
    o.rule = c.rule;
    o.points = c.points;
    o.steps = c.steps;
    o.maxiter = c.maxiter;
    o.threads = threads;
    o.trace_path = "trace.txt";
    o.start = c.start;
    const int np = d.p + d.q;
    ModernOutput m;
    m.beta = {c.beta0, c.beta1};
    m.alpha = {0.0, c.alpha1};
    m.eta.assign(d.nobs, 0.0);
    m.fitted.assign(d.nobs, 0.0);
    m.covariance.assign((size_t)np * np, 0.0);
    m.scores.assign((size_t)np * d.nclust, 0.0);
    m.ranef_mean.assign(d.nclust, 0.0);
    m.ranef_sd.assign(d.nclust, 0.0);
    m.start_beta.assign(d.p, 0.0);
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = m.beta.data();
    r.alpha = m.alpha.data();
    r.fitted = m.fitted.data();
    r.eta = m.eta.data();
    r.covariance = m.covariance.data();
    r.cluster_scores = m.scores.data();
    r.ranef_mean = m.ranef_mean.data();
    r.ranef_sd = m.ranef_sd.data();
    r.start_beta = m.start_beta.data();
    quibra_fit(&d, &o, &r);
    m.scalars = {r.logL, r.last_step};
    m.counts = {r.status, r.iterations, r.deconvolution_failures, r.mode_failures,
                r.information_positive_definite};
    m.trace = qbtest::read_file("trace.txt");
    return m;
}

void expect_same_modern(const ModernOutput &a, const ModernOutput &b, const std::string &what) {
    expect_same_bits(a.beta, b.beta, what + " beta");
    expect_same_bits(a.alpha, b.alpha, what + " alpha");
    expect_same_bits(a.eta, b.eta, what + " eta");
    expect_same_bits(a.fitted, b.fitted, what + " fitted");
    expect_same_bits(a.covariance, b.covariance, what + " covariance");
    expect_same_bits(a.scores, b.scores, what + " cluster scores");
    expect_same_bits(a.ranef_mean, b.ranef_mean, what + " ranef mean");
    expect_same_bits(a.ranef_sd, b.ranef_sd, what + " ranef sd");
    expect_same_bits(a.start_beta, b.start_beta, what + " start");
    expect_same_bits(a.scalars, b.scalars, what + " logL, last step");
    EXPECT_EQ(a.counts, b.counts) << what;
    EXPECT_EQ(a.trace, b.trace) << what;
}

// Newton steps stop early; half steps with maxiter 20 run past the fifteen
// outer-product iterations.  The adaptive rule of 2 points takes the
// differenced information.  An SD that overflows in half of the clusters
// (the second column of Z is a group indicator) makes their mode searches
// fail (model 2) and their deconvolutions (model 1).
const ModernCase kModernCases[] = {
    {"conditional adaptive newton", 2, QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, 50, 0, 0, 0},
    {"conditional adaptive 2 points", 2, QB_RULE_ADAPTIVE, 2, QB_STEPS_NEWTON, 50, 0, 0, 0},
    {"conditional fixed half", 2, QB_RULE_FIXED, 10, QB_STEPS_HALF, 20, 0, 0, 0},
    {"marginal adaptive newton", 1, QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, 50, 0, 0, 0},
    {"marginal fixed newton", 1, QB_RULE_FIXED, 10, QB_STEPS_NEWTON, 50, 0, 0, 0},
    {"marginal adaptive half", 1, QB_RULE_ADAPTIVE, 10, QB_STEPS_HALF, 20, 0, 0, 0},
    {"marginal far start", 1, QB_RULE_ADAPTIVE, 5, QB_STEPS_NEWTON, 3, 40, 30, 0},
    {"conditional SD overflows: failed mode searches", 2, QB_RULE_ADAPTIVE, 5, QB_STEPS_NEWTON, 3,
     0, 0, 710},
    {"marginal SD overflows: failed deconvolutions", 1, QB_RULE_ADAPTIVE, 5, QB_STEPS_NEWTON, 3,
     0, 0, 710},
    {"conditional logistic start", 2, QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, 50, 0, 0, 0,
     QB_START_LOGISTIC},
    {"marginal logistic start", 1, QB_RULE_ADAPTIVE, 10, QB_STEPS_NEWTON, 50, 0, 0, 0,
     QB_START_LOGISTIC},
};

// Whether an iteration record of the trace counts a failure of the kind
// that key names.
bool some_failed(const std::string &trace, const std::string &key) {
    for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1))
        if (atoi(trace.c_str() + at + key.size()) > 0) return true;
    return false;
}

void PrintTo(const ModernCase &c, std::ostream *os) { *os << c.name; }

class ModernThreads : public ::testing::TestWithParam<ModernCase> {};

}  // namespace

TEST_P(ModernThreads, SameBitsAndTraceOnEveryThreadCountAndBlockSize) {
    const ModernCase c = GetParam();
    const HostBlock h = qbtest::simulated_block(300, 2, c.model, 10, 83);
    const ModernOutput serial = run_modern(h, c, 1);
    ASSERT_NE(serial.counts[0], QB_REJECTED) << c.name;
    ASSERT_NE(serial.counts[0], QB_LIBRARY_ERROR) << c.name;
    ASSERT_FALSE(serial.trace.empty());
    if (strstr(c.name, "failed mode") != nullptr) {
        ASSERT_TRUE(some_failed(serial.trace, "mode failures = ")) << serial.trace;
    }
    if (strstr(c.name, "failed deconv") != nullptr) {
        ASSERT_TRUE(some_failed(serial.trace, "deconvolution failures = ")) << serial.trace;
    }
    for (int block : kBlockSizes) {
        BlockSize size(block);
        for (int threads : kThreadCounts)
            expect_same_modern(serial, run_modern(h, c, threads),
                               std::string(c.name) + ", " + std::to_string(threads) +
                                   " threads, block " + std::to_string(block));
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, ModernThreads, ::testing::ValuesIn(kModernCases),
                         [](const ::testing::TestParamInfo<ModernCase> &i) {
                             return qbtest::test_name(i.param.name);
                         });

TEST(ThreadCount, ZeroMeansTheCoresOfTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(qb::resolve_thread_count(0), CPU_COUNT(&all));
    // The mask is per thread: narrowing this thread's to one core.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int narrowed = qb::resolve_thread_count(0);
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(narrowed, 1);
    EXPECT_EQ(qb::resolve_thread_count(5), 5);
    EXPECT_EQ(qb::resolve_thread_count(-3), 1);
}

TEST(ThreadCount, PublishedSetterDefaultsToOneAndReturnsThePrevious) {
    EXPECT_EQ(quibra_set_threads(4), 1);
    EXPECT_EQ(quibra_set_threads(-2), 4);
    EXPECT_EQ(quibra_set_threads(1), 1);
}

TEST(ThreadCount, ModernFitRejectsANegativeCount) {
    HostBlock h = qbtest::simulated_block(5, 1, 2, 10, 3);
    const qb_data d = data_of(h, 2);
    qb_options o;
    qb_default_options(&o);
    EXPECT_EQ(o.threads, 1);
    o.threads = -1;
    double beta[2] = {0, 0}, alpha[1] = {0};
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta;
    r.alpha = alpha;
    testing::internal::CaptureStderr();
    EXPECT_EQ(quibra_fit(&d, &o, &r), QB_REJECTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("threads"), std::string::npos);
}

// ---- independent work over indices on the pool ----

namespace {

struct Visits {
    std::vector<int> count;
    std::vector<std::thread::id> by;
};

void visit(void *context, long long begin, long long end) {
    Visits *v = static_cast<Visits *>(context);
    for (long long k = begin; k < end; ++k) {
        v->count[k] = v->count[k] + 1;
        v->by[k] = std::this_thread::get_id();
    }
}

// A state with nclust one-observation clusters and a pool of the given
// threads, one block per cluster, released at the end of the scope.
class PoolState {
  public:
    PoolState(int nclust, int threads) : begin_(nclust + 1) {
        st_ = qb::FitState{};
        st_.settings = qb::published_pass_settings();
        st_.p = 1;
        st_.npar = 1;
        st_.nquad = 1;
        st_.model = qb::MODEL_CONDITIONAL;
        st_.nobs = st_.nclust = nclust;
        st_.max_m = 1;
        st_.threads = threads;
        for (int i = 0; i <= nclust; ++i) begin_[i] = i;
        st_.cluster_begin = begin_.data();
        BlockSize one(1);
        if (!qb::create_pass_runner(&st_)) ADD_FAILURE() << "the runner could not be made";
    }
    ~PoolState() { qb::destroy_pass_runner(&st_); }
    qb::FitState *state() { return &st_; }

  private:
    qb::FitState st_;
    std::vector<int> begin_;
};

}  // namespace

TEST(IndexRanges, EveryIndexOnceWhateverTheChunkAndThreads) {
    for (int threads : {1, 3, 8}) {
        PoolState pool(16, threads);
        for (long long n : {0LL, 1LL, 7LL, 1000LL})
            for (long long chunk : {0LL, 1LL, 7LL, 64LL, 5000LL}) {
                Visits v{std::vector<int>((size_t)n, 0),
                         std::vector<std::thread::id>((size_t)n)};
                qb::run_index_ranges(pool.state(), n, chunk, visit, &v);
                for (long long k = 0; k < n; ++k)
                    ASSERT_EQ(v.count[k], 1) << threads << " threads, n " << n << ", chunk "
                                             << chunk << ", index " << k;
            }
    }
}

namespace {

// The caller's chunks wait (at most five seconds) until a chunk has run on
// another thread.
struct Sharing {
    std::thread::id caller;
    std::atomic<bool> worker_ran{false};
};

void wait_for_a_worker(void *context, long long, long long) {
    Sharing *s = static_cast<Sharing *>(context);
    if (std::this_thread::get_id() != s->caller) {
        s->worker_ran = true;
        return;
    }
    for (int k = 0; k < 5000 && !s->worker_ran; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(IndexRanges, TheWorkersTakeChunksToo) {
    PoolState pool(16, 4);
    Sharing s;
    s.caller = std::this_thread::get_id();
    qb::run_index_ranges(pool.state(), 100, 1, wait_for_a_worker, &s);
    EXPECT_TRUE(s.worker_ran);
}
