/* Runs one fit of quibra from libquibra.so on a data file written by
 * bench.R, and reports its wall time and the peak memory that the fit adds
 * to the process.
 *
 *   qb_harness DATAFILE MODEL MAXITER [nofit]
 *
 * The data file holds four int32 (p, q, nobs, nclust) followed by the
 * doubles cluster_id[nobs], y[nobs], n[nobs], X[nobs*p], Z[nobs*q],
 * beta[p], alpha[q], eta[nobs] (matrices column-major), in native byte
 * order.  The harness mallocs the sixteen vectors of the argument block,
 * fills them (so that every page of them is resident), then reads VmRSS and
 * VmHWM from /proc/self/status, resets the high-water mark where the kernel
 * allows it (writing "5" to /proc/self/clear_refs), calls quibra, and reads
 * VmHWM again.  The fit's peak is the high-water mark after the call less
 * the resident size before it: everything the fit allocated and touched at
 * its worst moment, on top of the host's vectors.  With "nofit" the call is
 * skipped, which gives the baseline of a run under /usr/bin/time.
 *
 * The harness also times every iteration.  The library appends a pass
 * marker to its trace at the start of each iteration's cluster loop and a
 * cluster-loop marker at its end, each with fputs; the harness defines fputs
 * itself (the library's reference to it binds to the executable's
 * definition), notes the time of each marker and hands the call on to the C
 * library.  The start- and end-of-iterations markers time the set-up
 * before the first iteration and the results after the last.  It counts
 * the calls of malloc and calloc in the same way, per
 * cluster loop and per iteration.
 *
 * With the environment variable QB_HARNESS_OUT set to a file name, the
 * results are also written there in binary (beta, alpha, eta, covariance,
 * logL, tol as doubles, then maxiter as an int32), so that two builds of the
 * library can be checked for identical results with cmp.
 *
 * Output: one "key value..." record per line; "iter K LOOP_S ITER_S
 * LOOP_ALLOCS ITER_ALLOCS" for each iteration K (1-based). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "estimator/quibra.h"
#include "proc_memory.h"

/* ---- Markers and allocation counts ---------------------------------- */

enum { kMaxIterations = 4096 };
static double g_loop_start[kMaxIterations], g_loop_end[kMaxIterations];
static long g_allocs_at_start[kMaxIterations], g_allocs_at_end[kMaxIterations];
static int g_iterations_seen = 0;
static double g_iterations_begin_at = 0.0, g_iterations_done_at = 0.0;
static long g_allocs_at_done = 0;
static long g_allocs = 0;

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);

void *malloc(size_t bytes) {
    ++g_allocs;
    return __libc_malloc(bytes);
}

void *calloc(size_t count, size_t size) {
    ++g_allocs;
    return __libc_calloc(count, size);
}

int fputs(const char *s, FILE *f) {
    static int (*real_fputs)(const char *, FILE *) = NULL;
    if (real_fputs == NULL) real_fputs = (int (*)(const char *, FILE *))dlsym(RTLD_NEXT, "fputs");
    const double t = seconds_now();
    if (strcmp(s, "\n start \n") == 0) {
        if (g_iterations_seen < kMaxIterations) {
            g_loop_start[g_iterations_seen] = t;
            g_allocs_at_start[g_iterations_seen] = g_allocs;
        }
    } else if (strcmp(s, "\n (2) \n") == 0) {
        if (g_iterations_seen < kMaxIterations) {
            g_loop_end[g_iterations_seen] = t;
            g_allocs_at_end[g_iterations_seen] = g_allocs;
        }
        ++g_iterations_seen;
    } else if (strcmp(s, "\n[0]\n") == 0) {
        g_iterations_begin_at = t;
    } else if (strcmp(s, "\n[1]\n") == 0) {
        g_iterations_done_at = t;
        g_allocs_at_done = g_allocs;
    }
    return real_fputs(s, f);
}

/* ---- The run ---------------------------------------------------------- */

static void *must_malloc(size_t bytes, size_t *total) {
    void *p = malloc(bytes == 0 ? 1 : bytes);
    if (p == NULL) {
        fprintf(stderr, "qb_harness: cannot allocate %zu bytes\n", bytes);
        exit(2);
    }
    *total += bytes;
    return p;
}

static void must_read(void *dst, size_t size, size_t count, FILE *f, const char *what) {
    if (fread(dst, size, count, f) != count) {
        fprintf(stderr, "qb_harness: short read of %s\n", what);
        exit(2);
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fputs("usage: qb_harness DATAFILE MODEL MAXITER [nofit]\n", stderr);
        return 2;
    }
    const int fit = !(argc > 4 && strcmp(argv[4], "nofit") == 0);
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL) {
        fprintf(stderr, "qb_harness: cannot open %s\n", argv[1]);
        return 2;
    }
    int header[4];
    must_read(header, sizeof(int), 4, f, "the header");
    const int p = header[0], q = header[1], nobs = header[2], nclust = header[3];
    const int npar = p + q;
    const size_t N = (size_t)nobs;

    size_t bytes = 0;
    double *cluster_id = must_malloc(N * sizeof(double), &bytes);
    double *y = must_malloc(N * sizeof(double), &bytes);
    double *n = must_malloc(N * sizeof(double), &bytes);
    double *X = must_malloc(N * p * sizeof(double), &bytes);
    double *beta = must_malloc((size_t)p * sizeof(double), &bytes);
    double *Z = must_malloc(N * q * sizeof(double), &bytes);
    double *alpha = must_malloc((size_t)q * sizeof(double), &bytes);
    int *model = must_malloc(sizeof(int), &bytes);
    double *eta = must_malloc(N * sizeof(double), &bytes);
    int *dims = must_malloc(5 * sizeof(int), &bytes);
    double *lambda = must_malloc(sizeof(double), &bytes);
    double *logL = must_malloc(sizeof(double), &bytes);
    int *maxiter = must_malloc(sizeof(int), &bytes);
    double *tol = must_malloc(sizeof(double), &bytes);
    double *covariance = must_malloc((size_t)npar * npar * sizeof(double), &bytes);
    double *beta_aux = must_malloc((size_t)p * sizeof(double), &bytes);

    must_read(cluster_id, sizeof(double), N, f, "cluster_id");
    must_read(y, sizeof(double), N, f, "y");
    must_read(n, sizeof(double), N, f, "n");
    must_read(X, sizeof(double), N * p, f, "X");
    must_read(Z, sizeof(double), N * q, f, "Z");
    must_read(beta, sizeof(double), (size_t)p, f, "beta");
    must_read(alpha, sizeof(double), (size_t)q, f, "alpha");
    must_read(eta, sizeof(double), N, f, "eta");
    fclose(f);

    *model = atoi(argv[2]);
    dims[0] = p;
    dims[1] = q;
    dims[2] = 20;
    dims[3] = nobs;
    dims[4] = nclust;
    *lambda = 0.0;
    *logL = 0.0;
    *maxiter = atoi(argv[3]);
    *tol = 1e-6;
    memset(covariance, 0, (size_t)npar * npar * sizeof(double));
    memcpy(beta_aux, beta, (size_t)p * sizeof(double));

    const long rss_before = status_kb("VmRSS");
    const long hwm_before = status_kb("VmHWM");
    const int reset = reset_high_water_mark();
    const long hwm_reset = status_kb("VmHWM");
    double seconds = 0.0, setup = 0.0, results = 0.0;
    if (fit) {
        const double t0 = seconds_now();
        quibra(cluster_id, y, n, X, beta, Z, alpha, model, eta, dims, lambda, logL, maxiter,
               tol, covariance, beta_aux);
        const double t1 = seconds_now();
        seconds = t1 - t0;
        /* From the call to the start-of-iterations marker: the trace header,
         * the copies and the partition; from the end-of-iterations marker to
         * the return: the results and the release of the working data. */
        setup = g_iterations_begin_at - t0;
        results = t1 - g_iterations_done_at;
    }
    const long hwm_after = status_kb("VmHWM");
    const long rss_after = status_kb("VmRSS");

    printf("nobs %d\nnclust %d\ninput_bytes %zu\n", nobs, nclust, bytes);
    printf("rss_before_kb %ld\nhwm_before_kb %ld\nhwm_reset %d\nhwm_after_reset_kb %ld\n",
           rss_before, hwm_before, reset, hwm_reset);
    printf("hwm_after_kb %ld\nrss_after_kb %ld\n", hwm_after, rss_after);
    printf("fit_seconds %.6f\nsetup_seconds %.6f\nresults_seconds %.6f\n", seconds, setup, results);
    printf("iterations %d\ntol_out %.6g\n", *maxiter, *tol);
    const int seen = g_iterations_seen < kMaxIterations ? g_iterations_seen : kMaxIterations;
    for (int k = 0; k < seen; ++k) {
        /* An iteration runs from its pass marker to the next one (the last
         * to the end-of-iterations marker). */
        const double next = k + 1 < seen ? g_loop_start[k + 1] : g_iterations_done_at;
        const long next_allocs = k + 1 < seen ? g_allocs_at_start[k + 1] : g_allocs_at_done;
        printf("iter %d %.9f %.9f %ld %ld\n", k + 1, g_loop_end[k] - g_loop_start[k],
               next - g_loop_start[k], g_allocs_at_end[k] - g_allocs_at_start[k],
               next_allocs - g_allocs_at_start[k]);
    }
    const char *out_path = getenv("QB_HARNESS_OUT");
    if (out_path != NULL && *out_path != '\0') {
        FILE *o = fopen(out_path, "wb");
        if (o == NULL) {
            fprintf(stderr, "qb_harness: cannot write %s\n", out_path);
            return 2;
        }
        fwrite(beta, sizeof(double), (size_t)p, o);
        fwrite(alpha, sizeof(double), (size_t)q, o);
        fwrite(eta, sizeof(double), N, o);
        fwrite(covariance, sizeof(double), (size_t)npar * npar, o);
        fwrite(logL, sizeof(double), 1, o);
        fwrite(tol, sizeof(double), 1, o);
        fwrite(maxiter, sizeof(int), 1, o);
        fclose(o);
    }
    printf("beta");
    for (int k = 0; k < p; ++k) printf(" %.10g", beta[k]);
    printf("\nalpha");
    for (int k = 0; k < q; ++k) printf(" %.10g", alpha[k]);
    printf("\n");
    return 0;
}
