// The recovery point of the library error is the calling thread's: fits and
// toolkit calls on two threads of one client each end at their own point,
// and a thread that registered none never continues at another's.
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "estimator/quibra_fit.h"
#include "fit_fixture.h"
#include "modern_fit_fixture.h"
#include "test_support.h"

namespace {

using qbtest::library_error_line;

// Two threads wait here for each other, so that both are inside their
// recovery regions (every point registered) before either raises; then
// each reads the recovery point that it sees, and they compare.  A raise
// is safe only where the two differ: where they are one (a point shared by
// the threads), a raise would continue on the other thread's stack.
class Meeting {
  public:
    struct Seen {
        bool in_time = false;  // the other thread came within the time allowed
        bool distinct = false; // and sees a recovery point other than this one's
    };
    Seen arrive() {
        Seen seen;
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        if (!cv_.wait_for(lock, kPatience, [this] { return arrived_ >= 2; })) return seen;
        const int me = posted_++;
        points_[me < 2 ? me : 1] = mat_get_recovery_point();
        cv_.notify_all();
        if (!cv_.wait_for(lock, kPatience, [this] { return posted_ >= 2; })) return seen;
        seen.in_time = true;
        seen.distinct = points_[0] != nullptr && points_[1] != nullptr && points_[0] != points_[1];
        return seen;
    }

  private:
    static constexpr std::chrono::seconds kPatience{20};
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0, posted_ = 0;
    const jmp_buf *points_[2] = {nullptr, nullptr};
};

// Asked when a thread's chosen allocation comes, inside its fit: waits
// until the other thread's fit is at the same point, then lets the
// allocation fail if the two fits' recovery points are their own.
thread_local Meeting::Seen t_seen;
int meet(void *meeting) {
    t_seen = static_cast<Meeting *>(meeting)->arrive();
    return t_seen.distinct ? 1 : 0;
}

// What one thread saw.
struct Outcome {
    bool met = false;              // both fits were under way together
    bool distinct = false;         // with recovery points of their own
    bool fit_failed = false;       // the fit reported its library error
    bool own_point_back = false;   // the thread's point was registered again after the fit
    bool jumped_to_client = false; // the thread's own point was reached (it must not be)
};

// A fit of the published entry point: true when it ends with maxiter 0,
// its failure.
bool published_fit_fails() {
    qbtest::HostBlock h = qbtest::simulated_block(12, 1, 2, 5, 11);
    h.call();
    return h.maxiter == 0;
}

// A fit of quibra_fit: true when it ends with QB_LIBRARY_ERROR.
bool modern_fit_fails() {
    qbmodern::Data d = qbmodern::simulate(qbmodern::Design{}, 7);
    d.model = 1;
    const qb_options o = qbmodern::options(QB_RULE_ADAPTIVE, 7, QB_STEPS_NEWTON, 50);
    std::vector<double> beta(d.p, 0.0), alpha(d.q, 0.0), eta(d.nobs(), NAN);
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta.data();
    r.alpha = alpha.data();
    r.eta = eta.data();
    const qb_data view = d.view();
    return quibra_fit(&view, &o, &r) == QB_LIBRARY_ERROR && r.status == QB_LIBRARY_ERROR;
}

// Runs fit on the calling thread under a recovery point of the thread's
// own, as a C client would register it, with the thread's allocation number
// fail_at failing after the meeting.
void run_under_own_point(bool (*fit)(), long fail_at, Meeting *meeting, Outcome *out) {
    quibra_test_before_failed_allocation(meet, meeting);
    quibra_test_fail_allocation(fail_at);
    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    if (setjmp(env) != 0) {
        out->jumped_to_client = true;
        mat_set_recovery_point(previous);
        return;
    }
    out->fit_failed = fit();
    quibra_test_fail_allocation(0);
    quibra_test_before_failed_allocation(nullptr, nullptr);
    out->met = t_seen.in_time;
    out->distinct = t_seen.distinct;
    out->own_point_back = mat_get_recovery_point() == &env;
    mat_set_recovery_point(previous);
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The last of the fit's allocations whose failure is a library error (an
// allocation of a toolkit call; the estimator's own fail by value), found
// by failing each from the last down; 0 if there is none.
long last_raising_allocation(bool (*fit)(), long allocations) {
    for (long k = allocations; k >= 1; --k) {
        testing::internal::CaptureStderr();
        quibra_test_fail_allocation(k);
        const bool failed = fit();
        quibra_test_fail_allocation(0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (failed && err.find(library_error_line()) != std::string::npos) return k;
    }
    return 0;
}

struct EntryCase {
    const char *name;
    bool (*fit)();
};

class TwoThreadFits : public testing::TestWithParam<EntryCase> {};

// Each fit fails at a toolkit allocation inside its own recovery region
// while the other's is registered too: each ends with its own failure
// status, neither reaches the client's point, each thread finds its own
// point again, and the two recoveries together give back every block.
TEST_P(TwoThreadFits, EachEndsWithItsOwnLibraryError) {
    qbtest::ScratchDir dir;
    ASSERT_EQ(quibra_set_trace(nullptr), 0);
    quibra_test_fail_allocation(0);
    ASSERT_FALSE(GetParam().fit()) << "the fit fails without a failed allocation";
    const long allocations = quibra_test_fail_allocation(0);
    const long fail_at = last_raising_allocation(GetParam().fit, allocations);
    ASSERT_GT(fail_at, 1);

    const long live = quibra_test_live_blocks();
    Meeting meeting;
    Outcome a, b;
    testing::internal::CaptureStderr();
    std::thread first(run_under_own_point, GetParam().fit, fail_at, &meeting, &a);
    std::thread second(run_under_own_point, GetParam().fit, fail_at, &meeting, &b);
    first.join();
    second.join();
    const std::string err = testing::internal::GetCapturedStderr();
    const long live_after = quibra_test_live_blocks();
    quibra_set_trace("VUX2.out");

    for (const Outcome *o : {&a, &b}) {
        const char *which = o == &a ? "first thread" : "second thread";
        EXPECT_TRUE(o->met) << which << ": the two fits were not under way together";
        EXPECT_TRUE(o->distinct) << which << ": the two fits saw one recovery point";
        EXPECT_TRUE(o->fit_failed) << which;
        EXPECT_FALSE(o->jumped_to_client) << which;
        EXPECT_TRUE(o->own_point_back) << which;
    }
    EXPECT_EQ(occurrences(err, library_error_line()), 2u) << err;
    EXPECT_EQ(live_after, live);
}

INSTANTIATE_TEST_SUITE_P(Entries, TwoThreadFits,
                         testing::Values(EntryCase{"published", published_fit_fails},
                                         EntryCase{"modern", modern_fit_fails}),
                         [](const testing::TestParamInfo<EntryCase> &info) {
                             return std::string(info.param.name);
                         });

// A toolkit operation raised on each of two threads, both points
// registered at once, continues at the raising thread's own point.
TEST(TwoThreadToolkit, EachRaiseLandsAtItsThreadsPoint) {
    Meeting meeting;
    std::thread::id landed_on[2];
    Meeting::Seen seen[2];
    matrix_rec *operand[2] = {nullptr, nullptr};
    auto raise_on_this_thread = [&](int slot) {
        jmp_buf env;
        jmp_buf *previous = mat_set_recovery_point(&env);
        if (setjmp(env) != 0) {
            landed_on[slot] = std::this_thread::get_id();
            mat_set_recovery_point(previous);
            return;
        }
        operand[slot] = create_matrix(2, 3, MAT_KEEP);
        seen[slot] = meeting.arrive();
        // 2x3 by 2x3: the library error, raised only where it cannot land
        // on the other thread's stack.
        if (seen[slot].distinct) matmult(operand[slot], operand[slot]);
        mat_set_recovery_point(previous);
    };
    testing::internal::CaptureStderr();
    std::thread first(raise_on_this_thread, 0), second(raise_on_this_thread, 1);
    const std::thread::id ids[2] = {first.get_id(), second.get_id()};
    first.join();
    second.join();
    const std::string err = testing::internal::GetCapturedStderr();
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(seen[k].in_time) << k;
        EXPECT_TRUE(seen[k].distinct) << k << ": the threads saw one recovery point";
        EXPECT_EQ(landed_on[k], ids[k]) << k;
        destroy_matrix(operand[k]);
    }
    EXPECT_EQ(occurrences(err, library_error_line()), 2u) << err;
}

// A point registered on one thread is not seen on another, and every
// thread starts with none.
TEST(RecoveryPointPerThread, RegistrationIsNotSeenOnOtherThreads) {
    jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    jmp_buf *seen_elsewhere = &env;
    jmp_buf other;
    jmp_buf *after_other = nullptr;
    std::thread([&] {
        seen_elsewhere = mat_get_recovery_point();
        mat_set_recovery_point(&other);
    }).join();
    after_other = mat_get_recovery_point();
    mat_set_recovery_point(previous);
    EXPECT_EQ(seen_elsewhere, nullptr);
    EXPECT_EQ(after_other, &env);
}

// While another thread has a point registered, a raise on a thread with
// none ends the process with abort() and its message; it does not continue
// in the other thread's frame (which would exit with status 3).
TEST(RecoveryPointPerThreadDeathTest, RaiseWithoutAPointAbortsDespiteAnotherThreadsPoint) {
    auto raise_beside_a_registered_thread = [] {
        std::mutex m;
        std::condition_variable cv;
        bool registered = false;
        std::thread holder([&] {
            jmp_buf env;
            mat_set_recovery_point(&env);
            if (setjmp(env) != 0) _exit(3);
            std::unique_lock<std::mutex> lock(m);
            registered = true;
            cv.notify_all();
            cv.wait(lock, [] { return false; });  // keeps its frame live
        });
        holder.detach();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return registered; });
        lock.unlock();
        std::thread([] {
            matrix_rec *a = create_matrix(2, 3, MAT_KEEP);
            matmult(a, a);
        }).join();
    };
    EXPECT_EXIT(raise_beside_a_registered_thread(), testing::KilledBySignal(SIGABRT),
                "returning\\.\nBrimtab library error: no recovery point registered; aborting\\.\n$");
}

}  // namespace
