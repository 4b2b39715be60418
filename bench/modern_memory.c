/* The peak memory that one fit of the modern entry point adds to its host,
 * and its wall time.
 *
 *   qb_modern_memory NCLUST MODEL THREADS
 *
 * The data are those of the speed benchmark: NCLUST clusters of 5 binary
 * observations, an intercept and one standard normal covariate, one
 * random-intercept SD (true beta -0.4, 0.7, SD 1), drawn here from a
 * fixed xorshift generator.  The host mallocs and fills its input vectors
 * (cluster_id, y, n, X, Z: 6 doubles per observation) and every result
 * vector that R's front end asks for (eta, fitted, covariance, cluster
 * scores, posterior means and SDs), so that all of them are resident;
 * then it reads VmRSS, resets the high-water mark (writing "5" to
 * /proc/self/clear_refs), fits with the default options (adaptive rule of
 * 20 points, Newton steps, the logistic start) on THREADS threads (0:
 * every core) and reads VmHWM again.  The fit's peak is the high-water
 * mark after the call less the resident size before it.
 *
 * Output: one "key value" record per line. */
#define _GNU_SOURCE
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "estimator/quibra_fit.h"
#include "proc_memory.h"

static size_t g_bytes = 0;

/* A filled (hence resident) array of n doubles.  Filled with a value that
 * is not 0: malloc and a memset to 0 may be compiled into calloc, whose
 * fresh pages stay unmapped until first written. */
static double *resident(size_t n) {
    double *p = malloc((n > 0 ? n : 1) * sizeof(double));
    if (p == NULL) {
        fputs("qb_modern_memory: out of memory\n", stderr);
        exit(2);
    }
    for (size_t k = 0; k < n; ++k) p[k] = -1.0;
    return p;
}

static double *input(size_t n) {
    g_bytes += n * sizeof(double);
    return resident(n);
}

static unsigned long long g_state = 88172645463325252ULL;

static double uniform(void) {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return ((double)(g_state >> 11) + 0.5) / 9007199254740992.0;
}

static double standard_normal(void) {
    const double u = uniform(), v = uniform();
    return sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fputs("usage: qb_modern_memory NCLUST MODEL THREADS\n", stderr);
        return 2;
    }
    const int nclust = atoi(argv[1]), model = atoi(argv[2]), threads = atoi(argv[3]);
    const int m = 5, nobs = nclust * m, p = 2, q = 1, npar = p + q;
    const size_t N = (size_t)nobs;
    double *id = input(N), *y = input(N), *n = input(N), *X = input(N * p), *Z = input(N * q);
    for (int i = 0; i < nclust; ++i) {
        const double b = standard_normal();
        for (int j = 0; j < m; ++j) {
            const size_t k = (size_t)i * m + j;
            const double x = standard_normal();
            id[k] = i + 1;
            n[k] = 1.0;
            X[k] = 1.0;
            X[N + k] = x;
            Z[k] = 1.0;
            y[k] = uniform() < 1.0 / (1.0 + exp(-(-0.4 + 0.7 * x + b))) ? 1.0 : 0.0;
        }
    }
    double beta[2] = {0.0, 0.0}, alpha[1] = {0.0}, start[2];
    int diverging[3];
    qb_result r;
    memset(&r, 0, sizeof r);
    r.beta = beta;
    r.alpha = alpha;
    r.eta = resident(N);
    for (size_t k = 0; k < N; ++k) r.eta[k] = NAN;
    r.fitted = resident(N);
    r.covariance = resident((size_t)npar * npar);
    r.cluster_scores = resident((size_t)nclust * npar);
    r.ranef_mean = resident((size_t)nclust);
    r.ranef_sd = resident((size_t)nclust);
    r.diverging = diverging;
    r.start_beta = start;
    const size_t output_bytes = (2 * N + (size_t)npar * npar + (size_t)nclust * (npar + 2)) *
                                sizeof(double);

    qb_data d;
    memset(&d, 0, sizeof d);
    d.model = model;
    d.p = p;
    d.q = q;
    d.nobs = nobs;
    d.nclust = nclust;
    d.cluster_id = id;
    d.y = y;
    d.n = n;
    d.X = X;
    d.Z = Z;
    qb_options o;
    qb_default_options(&o);
    o.threads = threads;
    o.start = QB_START_LOGISTIC;

    const long rss_before = status_kb("VmRSS");
    const int reset = reset_high_water_mark();
    const double t0 = seconds_now();
    const int status = quibra_fit(&d, &o, &r);
    const double seconds = seconds_now() - t0;
    const long hwm_after = status_kb("VmHWM");

    printf("nobs %d\nnclust %d\nthreads %d\nstatus %d\niterations %d\n", nobs, nclust, threads,
           status, r.iterations);
    printf("input_bytes %zu\noutput_bytes %zu\n", g_bytes, output_bytes);
    printf("rss_before_kb %ld\nhwm_reset %d\nhwm_after_kb %ld\n", rss_before, reset, hwm_after);
    printf("fit_seconds %.6f\n", seconds);
    printf("beta %.10g %.10g\nalpha %.10g\n", beta[0], beta[1], alpha[0]);
    return 0;
}
