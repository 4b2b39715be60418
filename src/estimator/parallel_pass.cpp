/* The cluster passes of one iteration, on one thread or on a pool.
 *
 * The sums U, H and logL are formed by adding each cluster's contribution
 * into the running total in cluster order, and floating-point addition is
 * not associative: to give the same bits on any number of threads, the
 * clusters' contributions are computed in parallel and kept, and the fit's
 * own thread adds them in, cluster by cluster, exactly as a serial pass
 * does.  The clusters are cut into blocks of a few hundred observations;
 * a worker takes the next block and computes its clusters into a slot of a
 * ring, and the fit's thread adds the blocks in their order as they
 * complete (computing blocks itself while the next one is not ready), so
 * that only as many contributions are kept as the ring holds.
 *
 * Workers read the fit's parameters and data and write only what belongs
 * to their clusters; they never allocate, raise the library error, print
 * or write the trace (the failed deconvolutions of a block are kept in its
 * slot and written by the fit's thread), and they sleep on a condition
 * variable between blocks and between passes.  The pool lives for one fit.
 *
 * The host's cancellation hook is asked from within a pass too, on the
 * fit's own thread only, between blocks (or, on one thread, between runs
 * of clusters of a few hundred observations): a clock read there is cheap,
 * and the hook is called once 10 ms have passed since it was last asked.
 * A pass that the hook stops is abandoned at once: no further block is
 * claimed, the blocks in hand are finished, and the pass's sums are left
 * partial with logL NaN, for the iteration to end at its next test of the
 * watch.  Once the hook has asked a fit to stop, the answer stands until
 * the fit ends, and later passes do nothing. */
#include <math.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "../host/host.h"
#include "../matrix/matrix.h"
#include "fit_state.h"
#include "quibra.h"
#include "quibra_fit.h"

namespace qb {

/* One slot of the ring: the contributions of one block's clusters. */
struct PassSlot {
    ClusterResult *results; /* slot_clusters */
    double *u, *h;          /* the score and information storage of results */
    DeconvolutionFailure *records; /* the block's failed deconvolutions, or NULL */
    void *block_base; /* the one allocation that holds the arrays above */
    int nrecords;
    int block; /* the block it holds, -1 when free; under the pool's mutex */
    bool done; /* its block is computed; under the pool's mutex */
};

/* Independent work over the indices 0 .. n-1, in chunks that any thread
 * may take: work whose every result depends on its own index only, so that
 * the order in which the chunks run does not matter. */
struct PoolJob {
    IndexRangeTask task;
    void *context;
    long long n, chunk, nchunks;
    long long next, finished; /* under the pool's mutex */
};

struct PassPool {
    std::mutex mu;
    std::condition_variable work;  /* a block may be claimed, or stop */
    std::condition_variable ready; /* the block to add next is computed */
    bool stop = false;
    bool in_pass = false; /* between passes nothing may be claimed */
    int next_claim = 0, next_add = 0; /* blocks of the current pass */
    PoolJob *job = nullptr; /* the running job of independent chunks, if any */
    std::thread *workers = nullptr;
    int nworkers = 0;
};

struct PassRunner {
    int threads; /* that compute passes, counting the fit's own */
    PassScratch *scratch; /* one per thread; the fit's own thread has 0 */
    int nscratch;         /* records allocated (threads may have fallen since) */
    int nblocks;
    int *block_begin; /* nblocks + 1: first cluster of each block */
    int nslots, slot_clusters, slot_records;
    PassSlot *slots;
    PassPool *pool; /* NULL with one thread */
    /* The watch over the cancellation hook, on the fit's thread. */
    bool stopped;          /* the hook has asked this fit to stop */
    long long last_ask_ns; /* when the hook was last asked, steady clock */
    long long failures_in_fit; /* failed deconvolutions of every pass so far */
};

namespace {

std::atomic<int> g_published_threads{1};

/* The host's cancellation hook, process-wide. */
qb_cancel_hook g_cancel_hook = nullptr;
void *g_cancel_data = nullptr;

/* How often a pass asks the hook at most.  R acts on a pending time limit
 * only when it is asked often enough, and the hook costs a few
 * microseconds, so 10 ms is both prompt and cheap. */
const long long kCancelIntervalNs = 10 * 1000 * 1000;
std::atomic<long long> g_cancel_interval_ns{kCancelIntervalNs};
/* A single-thread pass reads the clock after runs of this many
 * observations. */
const int kCancelCheckObservations = 256;

long long steady_ns() {
    return (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* On the fit's thread, inside a pass: the hook is to be asked, the
 * interval having passed since it was last asked. */
bool ask_due(const PassRunner *r) {
    return g_cancel_hook != nullptr &&
           steady_ns() - r->last_ask_ns >= g_cancel_interval_ns.load(std::memory_order_relaxed);
}

/* On the fit's thread, inside a pass: whether the fit is to stop, asking
 * the hook when it is due. */
bool cancel_due(FitState *st, PassRunner *r) {
    if (r->stopped) return true;
    return ask_due(r) && fit_cancelled(st);
}

const int kDefaultBlockObservations = 256;
std::atomic<int> g_block_observations{kDefaultBlockObservations};

/* The most contributions one slot may keep: about 256 kB of scores and
 * information (a block of many small clusters ends there). */
const long long kSlotDoubles = 32768;
/* The scratch of all threads together; a fit with clusters so large that
 * every thread's scratch would exceed it runs on fewer threads. */
const double kScratchBudgetBytes = 1024.0 * 1024.0 * 1024.0;
const int kMaxThreads = 1024;

/* The cores this process may run on: on Linux its affinity mask, which a
 * container, taskset or a batch scheduler may have narrowed; elsewhere, or
 * when the mask cannot be read, the machine's count of hardware threads. */
int cores_of_process() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? (int)hw : 1;
}

/* Each thread's scratch and each slot is one block of its own, cut into
 * arrays that start on cache lines, with a line of space at both ends: the
 * arrays that a thread writes in its inner loops (V, W, d, the
 * probabilities) then share no cache line with what another thread
 * writes, which would send the line from core to core at every update. */
const size_t kLine = 64;

size_t line_rounded(size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; }

/* Carves consecutive arrays out of one block; with no block it only
 * measures them. */
struct Carver {
    char *base;
    size_t used;
    void *take(size_t count, size_t size) {
        void *p = base != nullptr ? base + used : nullptr;
        used += line_rounded(count * size);
        return p;
    }
};

/* The block of the arrays, aligned to a line; *base is what to free.  NULL
 * when it cannot be had. */
char *aligned_block(size_t bytes, void **base) {
    char *raw = (char *)zeroed_array(bytes + 3 * kLine, 1);
    *base = raw;
    if (raw == nullptr) return nullptr;
    const size_t shift = kLine - (size_t)((uintptr_t)raw % kLine);
    return raw + shift + kLine;
}

size_t scratch_layout(const FitState *st, PassScratch *s, char *at) {
    const size_t m = (size_t)st->max_m, np = (size_t)st->npar, K = (size_t)st->nquad;
    Carver c{at, 0};
    PassScratch t{};
    t.sigma = (double *)c.take(m, sizeof(double));
    t.sigma_z = (double *)c.take(m * (size_t)st->q, sizeof(double));
    t.prob = (double *)c.take(m * K, sizeof(double));
    t.deriv = (InterceptDerivatives *)c.take(st->model == MODEL_MARGINAL ? m : 0,
                                             sizeof(InterceptDerivatives));
    t.node_ll = (double *)c.take(K, sizeof(double));
    t.node_f = (double *)c.take(K, sizeof(double));
    t.xp = (double *)c.take(np, sizeof(double));
    t.V = (double *)c.take(np, sizeof(double));
    t.W = (double *)c.take(np * np, sizeof(double));
    t.d = (double *)c.take(np, sizeof(double));
    if (st->adaptive) {
        t.node_z = (double *)c.take(K, sizeof(double));
        t.node_w = (double *)c.take(K, sizeof(double));
        t.node_lw = (double *)c.take(K, sizeof(double));
        t.node_slope = (double *)c.take(K, sizeof(double));
        t.motion = (double *)c.take(2 * np, sizeof(double));
    }
    if (s != nullptr) *s = t;
    return c.used;
}

size_t scratch_bytes(const FitState *st) {
    return scratch_layout(st, nullptr, nullptr) + 3 * kLine;
}

bool allocate_scratch(const FitState *st, PassScratch *s) {
    const size_t bytes = scratch_layout(st, nullptr, nullptr);
    void *base;
    char *at = aligned_block(bytes, &base);
    if (at == nullptr) return false;
    scratch_layout(st, s, at);
    s->block = base;
    return true;
}

void release_scratch(PassScratch *s) { qb_free(s->block); }

/* A slot's arrays carved from at, or only measured (at NULL). */
size_t slot_layout(const FitState *st, const PassRunner *r, PassSlot *slot, char *at) {
    const size_t np = (size_t)st->npar, n = (size_t)r->slot_clusters;
    const size_t nrec = r->slot_records > 0 ? (size_t)r->slot_records : 0;
    Carver c{at, 0};
    slot->results = (ClusterResult *)c.take(n, sizeof(ClusterResult));
    slot->u = (double *)c.take(n * np, sizeof(double));
    slot->h = (double *)c.take(n * np * np, sizeof(double));
    slot->records = nrec > 0 ? (DeconvolutionFailure *)c.take(nrec, sizeof(DeconvolutionFailure))
                             : nullptr;
    return c.used;
}

bool allocate_slot(const FitState *st, const PassRunner *r, PassSlot *slot) {
    const size_t bytes = slot_layout(st, r, slot, nullptr);
    char *at = aligned_block(bytes, &slot->block_base);
    if (at == nullptr) return false;
    slot_layout(st, r, slot, at);
    const size_t np = (size_t)st->npar;
    for (size_t k = 0; k < (size_t)r->slot_clusters; ++k) {
        slot->results[k].u = slot->u + k * np;
        slot->results[k].h = slot->h + k * np * np;
    }
    slot->block = -1;
    return true;
}

void release_slot(PassSlot *slot) { qb_free(slot->block_base); }

/* Blocks of whole clusters: a block ends once it holds the target number
 * of observations and its next cluster is a multiple of kAlignClusters (so
 * that the per-cluster doubles of two blocks, which different threads
 * write, never share a cache line), or once it holds as many clusters as a
 * slot keeps.  With begin NULL the blocks are only counted. */
const int kAlignClusters = 8;

int cut_blocks(const FitState *st, int target, int max_clusters, int *begin) {
    int nblocks = 0, obs = 0, clusters = 0;
    for (int i = 0; i < st->nclust; ++i) {
        if (clusters == 0 && begin != nullptr) begin[nblocks] = i;
        obs += cluster_size(st, i);
        ++clusters;
        if ((obs >= target && (i + 1) % kAlignClusters == 0) || clusters == max_clusters) {
            ++nblocks;
            obs = 0;
            clusters = 0;
        }
    }
    if (clusters > 0) ++nblocks;
    if (begin != nullptr) begin[nblocks] = st->nclust;
    return nblocks;
}

/* The most clusters in one block. */
int most_clusters(const PassRunner *r) {
    int most = 1;
    for (int b = 0; b < r->nblocks; ++b)
        if (r->block_begin[b + 1] - r->block_begin[b] > most)
            most = r->block_begin[b + 1] - r->block_begin[b];
    return most;
}

/* The most observations in one block. */
int largest_block(const FitState *st, const PassRunner *r) {
    int largest = 0;
    for (int b = 0; b < r->nblocks; ++b) {
        const int obs =
            st->cluster_begin[r->block_begin[b + 1]] - st->cluster_begin[r->block_begin[b]];
        if (obs > largest) largest = obs;
    }
    return largest;
}

/* The passes of block b's clusters into slot. */
void compute_block(FitState *st, PassRunner *r, PassScratch *s, int b, PassSlot *slot) {
    FailureLog log{slot->records, 0};
    const int first = r->block_begin[b], end = r->block_begin[b + 1];
    for (int i = first; i < end; ++i) run_cluster_pass(st, s, i, &slot->results[i - first], &log);
    slot->nrecords = log.count;
}

/* Block b's contributions into the totals, cluster by cluster, then its
 * failed deconvolutions into the trace: on the fit's thread only. */
void add_block(FitState *st, PassRunner *r, int b, const PassSlot *slot, PassTotals *totals) {
    const int first = r->block_begin[b], end = r->block_begin[b + 1];
    for (int i = first; i < end; ++i) add_cluster_result(st, i, slot->results[i - first], totals);
    for (int k = 0; k < slot->nrecords; ++k) {
        const DeconvolutionFailure &f = slot->records[k];
        trace_deconvolution_error(st, f.cluster, f.subject, f.mu, f.eta);
    }
}

/* Under the pool's mutex: a pass is running, its next block exists and
 * that block's slot is free. */
bool claimable(const PassRunner *r) {
    const PassPool *pl = r->pool;
    return pl->in_pass && pl->next_claim < r->nblocks && pl->next_claim < pl->next_add + r->nslots;
}

/* Under the pool's mutex: takes the next block and its slot. */
int claim(PassRunner *r) {
    const int b = r->pool->next_claim++;
    PassSlot *slot = &r->slots[b % r->nslots];
    slot->block = b;
    slot->done = false;
    return b;
}

/* Under the pool's mutex: a chunk of the running job is left. */
bool job_chunk_left(const PassPool *pl) {
    return pl->job != nullptr && pl->job->next < pl->job->nchunks;
}

/* Runs one chunk of the job, the mutex released meanwhile; on return the
 * mutex is held again and the chunk counted finished. */
void run_job_chunk(PassPool *pl, std::unique_lock<std::mutex> &lock) {
    PoolJob *job = pl->job;
    const long long c = job->next++;
    lock.unlock();
    const long long begin = c * job->chunk;
    const long long end = begin + job->chunk < job->n ? begin + job->chunk : job->n;
    job->task(job->context, begin, end);
    lock.lock();
    job->finished = job->finished + 1;
    if (job->finished == job->nchunks) pl->ready.notify_all();
}

void worker_loop(FitState *st, PassRunner *r, int t) {
    PassPool *pl = r->pool;
    std::unique_lock<std::mutex> lock(pl->mu);
    for (;;) {
        pl->work.wait(lock, [r, pl] { return pl->stop || claimable(r) || job_chunk_left(pl); });
        if (pl->stop) return;
        if (job_chunk_left(pl)) {
            run_job_chunk(pl, lock);
            continue;
        }
        const int b = claim(r);
        PassSlot *slot = &r->slots[b % r->nslots];
        lock.unlock();
        compute_block(st, r, &r->scratch[t], b, slot);
        lock.lock();
        slot->done = true;
        if (b == pl->next_add) pl->ready.notify_one();
    }
}

/* A worker's start, as a type of this file only: the thread's state that
 * the standard library instantiates for it then stays out of the
 * library's exported names. */
struct WorkerStart {
    FitState *st;
    PassRunner *r;
    int t;
    void operator()() const { worker_loop(st, r, t); }
};

/* Under the pool's mutex, on the fit's thread: nothing more of this pass is
 * claimed, and the blocks that are claimed are finished (their threads
 * write into their slots) and their slots freed. */
void abandon_parallel(PassRunner *r, std::unique_lock<std::mutex> &lock) {
    PassPool *pl = r->pool;
    pl->in_pass = false;
    for (;;) {
        bool busy = false;
        for (int b = pl->next_add; b < pl->next_claim; ++b)
            if (!r->slots[b % r->nslots].done) busy = true;
        if (!busy) break;
        pl->ready.wait_for(lock, std::chrono::milliseconds(1));
    }
    for (int b = pl->next_add; b < pl->next_claim; ++b) {
        r->slots[b % r->nslots].block = -1;
        r->slots[b % r->nslots].done = false;
    }
}

/* The fit's thread in a parallel pass: adds the next block when it is
 * ready, computes one itself when it is not and one is free, and sleeps
 * otherwise, waking in time to ask the cancellation hook.  false when the
 * hook stopped the pass. */
bool run_parallel(FitState *st, PassRunner *r, PassTotals *totals) {
    PassPool *pl = r->pool;
    const auto wake = std::chrono::nanoseconds(g_cancel_interval_ns.load() + 1000000);
    std::unique_lock<std::mutex> lock(pl->mu);
    pl->next_claim = 0;
    pl->next_add = 0;
    pl->in_pass = true;
    pl->work.notify_all();
    while (pl->next_add < r->nblocks) {
        if (ask_due(r)) {
            lock.unlock();
            const bool stop = fit_cancelled(st);
            lock.lock();
            if (stop) {
                abandon_parallel(r, lock);
                return false;
            }
        }
        const int b = pl->next_add;
        PassSlot *slot = &r->slots[b % r->nslots];
        if (slot->block == b && slot->done) {
            lock.unlock();
            add_block(st, r, b, slot, totals);
            lock.lock();
            slot->block = -1;
            slot->done = false;
            pl->next_add = b + 1;
            pl->work.notify_one();
        } else if (claimable(r)) {
            const int mine = claim(r);
            PassSlot *own = &r->slots[mine % r->nslots];
            lock.unlock();
            compute_block(st, r, &r->scratch[0], mine, own);
            lock.lock();
            own->done = true;
        } else if (g_cancel_hook != nullptr) {
            pl->ready.wait_for(lock, wake);
        } else {
            pl->ready.wait(lock);
        }
    }
    pl->in_pass = false;
    return true;
}

/* The clusters in order on the fit's thread, each added as it is
 * computed; the clock is read after every run of a few hundred
 * observations.  false when the hook stopped the pass. */
bool run_serial(FitState *st, PassRunner *r, PassTotals *totals, int first, int end) {
    ClusterResult &result = r->slots[0].results[0];
    FailureLog log{nullptr, 0};
    const bool watch = g_cancel_hook != nullptr;
    int since_check = 0;
    for (int i = first; i < end; ++i) {
        if (watch && since_check >= kCancelCheckObservations) {
            since_check = 0;
            if (cancel_due(st, r)) return false;
        }
        run_cluster_pass(st, &r->scratch[0], i, &result, &log);
        add_cluster_result(st, i, result, totals);
        since_check += cluster_size(st, i);
    }
    return true;
}

/* The threads to use: the request, but no more than there are blocks or
 * than the scratch budget allows. */
int threads_for(const FitState *st, int nblocks) {
    int threads = resolve_thread_count(st->threads);
    if (threads > nblocks) threads = nblocks;
    const double per_thread = (double)scratch_bytes(st);
    if (per_thread * threads > kScratchBudgetBytes) threads = (int)(kScratchBudgetBytes / per_thread);
    return threads < 1 ? 1 : threads;
}

/* Starts the workers; a thread that cannot be started leaves the pool
 * smaller (with none, the passes run serially).  false when the pool's
 * storage cannot be had. */
bool start_pool(FitState *st, PassRunner *r) {
    void *mem = qb_malloc(sizeof(PassPool));
    if (mem == nullptr) {
        err_puts("quibra: cannot allocate the thread pool of the fit.\n");
        return false;
    }
    r->pool = new (mem) PassPool();
    const int wanted = r->threads - 1;
    r->pool->workers = (std::thread *)zeroed_array((size_t)wanted, sizeof(std::thread));
    if (r->pool->workers == nullptr) return false;
    for (int t = 1; t <= wanted; ++t) {
        try {
            new (&r->pool->workers[t - 1]) std::thread(WorkerStart{st, r, t});
        } catch (...) {
            break;
        }
        r->pool->nworkers = t;
    }
    r->threads = 1 + r->pool->nworkers;
    return true;
}

void stop_pool(PassRunner *r) {
    PassPool *pl = r->pool;
    {
        std::lock_guard<std::mutex> lock(pl->mu);
        pl->stop = true;
    }
    pl->work.notify_all();
    for (int t = 0; t < pl->nworkers; ++t) {
        pl->workers[t].join();
        pl->workers[t].~thread();
    }
    qb_free(pl->workers);
    pl->~PassPool();
    qb_free(pl);
    r->pool = nullptr;
}

}  // namespace

int resolve_thread_count(int requested) {
    int n = requested == 0 ? cores_of_process() : requested;
    if (n < 1) n = 1;
    return n > kMaxThreads ? kMaxThreads : n;
}

int published_thread_count() { return g_published_threads.load(); }

int set_pass_block_observations(int n) {
    return g_block_observations.exchange(n > 0 ? n : kDefaultBlockObservations);
}

/* Everything is allocated, and registered in st as it is, before the first
 * thread starts: a failure on the way leaves nothing that release cannot
 * find, and no thread running. */
bool create_pass_runner(FitState *st) {
    PassRunner *r = (PassRunner *)zeroed_array(1, sizeof(PassRunner));
    st->runner = r;
    if (r == nullptr) return false;
    const long long np = st->npar;
    long long max_clusters = kSlotDoubles / (np * np + np + 1);
    if (max_clusters < 1) max_clusters = 1;
    if (max_clusters > 4096) max_clusters = 4096;
    const int target = g_block_observations.load();
    const int nblocks = cut_blocks(st, target, (int)max_clusters, nullptr);
    r->threads = threads_for(st, nblocks);
    r->last_ask_ns = steady_ns();
    if (r->threads > 1) {
        r->nblocks = nblocks;
        r->block_begin = (int *)zeroed_array((size_t)nblocks + 1, sizeof(int));
        if (r->block_begin == nullptr) return false;
        cut_blocks(st, target, (int)max_clusters, r->block_begin);
        r->nslots = 4 * r->threads < nblocks ? 4 * r->threads : nblocks;
        r->slot_clusters = most_clusters(r);
        if (st->settings.failures == FailureLogging::TraceRecords && st->model == MODEL_MARGINAL) r->slot_records = largest_block(st, r);
    } else {
        r->nslots = 1;
        r->slot_clusters = 1;
    }
    r->scratch = (PassScratch *)zeroed_array((size_t)r->threads, sizeof(PassScratch));
    if (r->scratch == nullptr) return false;
    r->nscratch = r->threads;
    for (int t = 0; t < r->threads; ++t)
        if (!allocate_scratch(st, &r->scratch[t])) return false;
    r->slots = (PassSlot *)zeroed_array((size_t)r->nslots, sizeof(PassSlot));
    if (r->slots == nullptr) return false;
    for (int k = 0; k < r->nslots; ++k)
        if (!allocate_slot(st, r, &r->slots[k])) return false;
    return r->threads > 1 ? start_pool(st, r) : true;
}

void destroy_pass_runner(FitState *st) {
    PassRunner *r = st->runner;
    if (r == nullptr) return;
    if (r->pool != nullptr) stop_pool(r);
    for (int t = 0; t < r->nscratch; ++t) release_scratch(&r->scratch[t]);
    qb_free(r->scratch);
    if (r->slots != nullptr)
        for (int k = 0; k < r->nslots; ++k) release_slot(&r->slots[k]);
    qb_free(r->slots);
    qb_free(r->block_begin);
    qb_free(r);
    st->runner = nullptr;
}

void run_index_ranges(FitState *st, long long n, long long chunk, IndexRangeTask task,
                      void *context) {
    if (n <= 0) return;
    PassRunner *r = st->runner;
    if (chunk < 1) chunk = 1;
    if (r == nullptr || r->pool == nullptr || r->pool->nworkers == 0 || n <= chunk) {
        task(context, 0, n);
        return;
    }
    PassPool *pl = r->pool;
    PoolJob job{task, context, n, chunk, (n + chunk - 1) / chunk, 0, 0};
    std::unique_lock<std::mutex> lock(pl->mu);
    pl->job = &job;
    pl->work.notify_all();
    while (job_chunk_left(pl)) run_job_chunk(pl, lock);
    pl->ready.wait(lock, [&job] { return job.finished == job.nchunks; });
    pl->job = nullptr;
}

namespace {

/* The totals of a pass into the state: logL NaN when it was stopped. */
void store_totals(FitState *st, PassRunner *r, const PassTotals &totals, bool complete) {
    st->logL = complete ? totals.logL : NAN;
    st->deconvolution_failures = totals.deconvolution_failures;
    st->mode_failures = totals.mode_failures;
    r->failures_in_fit += totals.deconvolution_failures;
}

}  // namespace

void run_cluster_passes(FitState *st) {
    PassRunner *r = st->runner;
    PassTotals totals{st->logL, st->deconvolution_failures, st->mode_failures};
    bool complete = false;
    if (!r->stopped) {
        if (r->pool == nullptr || r->pool->nworkers == 0)
            complete = run_serial(st, r, &totals, 0, st->nclust);
        else complete = run_parallel(st, r, &totals);
    }
    store_totals(st, r, totals, complete);
}

void run_cluster_range(FitState *st, int first, int end) {
    PassRunner *r = st->runner;
    PassTotals totals{st->logL, st->deconvolution_failures, st->mode_failures};
    const bool complete = !r->stopped && run_serial(st, r, &totals, first, end);
    store_totals(st, r, totals, complete);
}

bool fit_cancelled(FitState *st) {
    PassRunner *r = st->runner;
    if (r != nullptr && r->stopped) return true;
    if (g_cancel_hook == nullptr) return false;
    const bool stop = g_cancel_hook(g_cancel_data) != 0;
    if (r != nullptr) {
        r->last_ask_ns = steady_ns();
        r->stopped = stop;
    }
    return stop;
}

bool fit_stopped(const FitState *st) { return st->runner != nullptr && st->runner->stopped; }

long long deconvolution_failures_in_fit(const FitState *st) {
    return st->runner != nullptr ? st->runner->failures_in_fit : 0;
}

long long set_cancel_interval_ns(long long ns) {
    return g_cancel_interval_ns.exchange(ns >= 0 ? ns : kCancelIntervalNs);
}

}  // namespace qb

using namespace qb;

extern "C" void quibra_set_cancel_hook(qb_cancel_hook hook, void *data) {
    g_cancel_hook = hook;
    g_cancel_data = data;
}

extern "C" int quibra_set_threads(int n) {
    return g_published_threads.exchange(n < 0 ? 1 : n);
}
