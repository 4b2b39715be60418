// The recovery point of the library error is the calling thread's: fits and
// toolkit calls on two threads of one client each end at their own point,
// and a thread that registered none never continues at another's.
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
// recovery regions before either raises.  false if the other thread did
// not come within the time allowed.
class Meeting {
  public:
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= 2; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
};

// Called just before a thread's chosen allocation fails, inside its fit:
// waits until the other thread's fit is at the same point.
thread_local bool t_met_in_time = false;
void meet(void *meeting) { t_met_in_time = static_cast<Meeting *>(meeting)->arrive(); }

// What one thread saw.
struct Outcome {
    bool met = false;              // both fits were under way together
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
    out->met = t_met_in_time;
    out->own_point_back = mat_get_recovery_point() == &env;
    mat_set_recovery_point(previous);
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

struct EntryCase {
    const char *name;
    bool (*fit)();
};

class TwoThreadFits : public testing::TestWithParam<EntryCase> {};

// Each fit fails (at its last allocation, a toolkit one) inside its own
// recovery region while the other's is registered too; each ends with its
// own failure status, neither reaches the client's point, each thread finds
// its own point again, and the two recoveries together give back every
// block.
TEST_P(TwoThreadFits, EachEndsWithItsOwnLibraryError) {
    qbtest::ScratchDir dir;
    ASSERT_EQ(quibra_set_trace(nullptr), 0);
    quibra_test_fail_allocation(0);
    ASSERT_FALSE(GetParam().fit()) << "the fit fails without a failed allocation";
    const long allocations = quibra_test_fail_allocation(0);
    ASSERT_GT(allocations, 1);

    const long live = quibra_test_live_blocks();
    Meeting meeting;
    Outcome a, b;
    testing::internal::CaptureStderr();
    std::thread first(run_under_own_point, GetParam().fit, allocations, &meeting, &a);
    std::thread second(run_under_own_point, GetParam().fit, allocations, &meeting, &b);
    first.join();
    second.join();
    const std::string err = testing::internal::GetCapturedStderr();
    const long live_after = quibra_test_live_blocks();
    quibra_set_trace("VUX2.out");

    for (const Outcome *o : {&a, &b}) {
        const char *which = o == &a ? "first thread" : "second thread";
        EXPECT_TRUE(o->met) << which << ": the two fits were not under way together";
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
    bool met[2] = {false, false};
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
        met[slot] = meeting.arrive();
        matmult(operand[slot], operand[slot]);  // 2x3 by 2x3: the library error
        mat_set_recovery_point(previous);
    };
    testing::internal::CaptureStderr();
    std::thread first(raise_on_this_thread, 0), second(raise_on_this_thread, 1);
    const std::thread::id ids[2] = {first.get_id(), second.get_id()};
    first.join();
    second.join();
    const std::string err = testing::internal::GetCapturedStderr();
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(met[k]) << k;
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
