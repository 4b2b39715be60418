/* Heap blocks of the library.  A test build (QUIBRA_ALLOC_HOOK) counts them
 * and can make a chosen allocation fail, to reach every out-of-memory path;
 * the shared library and the R package call malloc and free directly. */
#include <stdlib.h>

#ifdef QUIBRA_ALLOC_HOOK
#include <atomic>
#endif

#include "host.h"

namespace qb {

namespace {
#ifdef QUIBRA_ALLOC_HOOK
/* The failure to come and the allocations seen are the calling thread's, so
 * that tests on two threads each fail their own allocation. */
thread_local long t_fail_at = 0; /* 1-based index of the allocation to fail; 0: none */
thread_local long t_alloc_seen = 0;
std::atomic<long> g_live_blocks{0}; /* blocks from qb_malloc not yet freed, all threads */
/* Asked on the thread when its chosen allocation comes. */
thread_local int (*t_before_failure)(void *) = nullptr;
thread_local void *t_before_failure_data = nullptr;
thread_local size_t t_largest_block = 0; /* bytes of the largest request since asked */
#endif
}  // namespace

void *qb_malloc(size_t bytes) {
    /* A request for nothing still gets a block of its own, so that a null
     * result always means failure. */
#ifdef QUIBRA_ALLOC_HOOK
    ++t_alloc_seen;
    if (bytes > t_largest_block) t_largest_block = bytes;
    if (t_fail_at > 0 && t_alloc_seen == t_fail_at &&
        (t_before_failure == nullptr || t_before_failure(t_before_failure_data) != 0))
        return nullptr;
    void *p = malloc(bytes == 0 ? 1 : bytes);
    if (p != nullptr) ++g_live_blocks;
    return p;
#else
    return malloc(bytes == 0 ? 1 : bytes);
#endif
}

void qb_free(void *p) {
#ifdef QUIBRA_ALLOC_HOOK
    if (p != nullptr) --g_live_blocks;
#endif
    free(p);
}

}  // namespace qb

#ifdef QUIBRA_ALLOC_HOOK
using namespace qb;

extern "C" {

/* Test builds only: make the calling thread's k-th allocation from now fail
 * (k >= 1), or switch its failures off (k = 0).  Returns the number of
 * allocations that the thread made since its previous call. */
QB_EXPORT long quibra_test_fail_allocation(long k) {
    long seen = t_alloc_seen;
    t_alloc_seen = 0;
    t_fail_at = k;
    return seen;
}

/* Test builds only: have fn(data) called on the calling thread when its
 * chosen allocation comes (NULL: nothing), so that a test can hold the
 * thread inside the operation at that point; the allocation fails when fn
 * returns non-zero and is made when it returns 0. */
QB_EXPORT void quibra_test_before_failed_allocation(int (*fn)(void *), void *data) {
    t_before_failure = fn;
    t_before_failure_data = data;
}

/* Test builds only: the number of blocks from qb_malloc not yet given back
 * to qb_free, so that a test can see whether an operation released its
 * arguments. */
QB_EXPORT long quibra_test_live_blocks(void) { return g_live_blocks; }

/* Test builds only: the bytes of the largest block that the calling thread
 * asked for since its previous call, so that a test can see which arrays an
 * operation holds. */
QB_EXPORT size_t quibra_test_largest_block(void) {
    const size_t largest = t_largest_block;
    t_largest_block = 0;
    return largest;
}

}  // extern "C"
#endif
