/* The floor of the cluster pass: what one observation-node costs at least,
 * the probability exp(x) / (exp(x) + 1) and the logarithm of its binomial
 * term, on one thread, twice: by scalar libm, and by glibc's vector
 * routines (libmvec, AVX-512 or AVX2 as the processor has, as the library's
 * default path calls them).  Prints the fastest of five sweeps over a
 * million logits, in ns per element: the scalar floor, then the vector
 * floor (NA where this machine or build has no vector routines).
 *
 *   floor [elements]      (make bench builds it into build/bench/qb_floor) */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__)
#define VECTOR_FLOOR 1
#include <immintrin.h>
__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_log(__m256d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_exp(__m512d);
__attribute__((target("avx512f"))) __m512d _ZGVeN8v_log(__m512d);
#else
#define VECTOR_FLOOR 0
#endif

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static double scalar_sweep(const double *x, long n) {
    double s = 0.0;
    for (long i = 0; i < n; ++i) {
        const double e = exp(x[i]);
        s += log(e / (e + 1.0));
    }
    return s;
}

#if VECTOR_FLOOR
__attribute__((target("avx512f"))) static double avx512_sweep(const double *x, long n) {
    const __m512d one = _mm512_set1_pd(1.0);
    __m512d s = _mm512_setzero_pd();
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d e = _ZGVeN8v_exp(_mm512_loadu_pd(x + i));
        s = _mm512_add_pd(s, _ZGVeN8v_log(_mm512_div_pd(e, _mm512_add_pd(e, one))));
    }
    double lanes[8], total = 0.0;
    _mm512_storeu_pd(lanes, s);
    for (int k = 0; k < 8; ++k) total += lanes[k];
    return total + scalar_sweep(x + i, n - i);
}

__attribute__((target("avx2"))) static double avx2_sweep(const double *x, long n) {
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d s = _mm256_setzero_pd();
    long i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d e = _ZGVdN4v_exp(_mm256_loadu_pd(x + i));
        s = _mm256_add_pd(s, _ZGVdN4v_log(_mm256_div_pd(e, _mm256_add_pd(e, one))));
    }
    double lanes[4], total = 0.0;
    _mm256_storeu_pd(lanes, s);
    for (int k = 0; k < 4; ++k) total += lanes[k];
    return total + scalar_sweep(x + i, n - i);
}
#endif

/* The fastest of five sweeps, in ns per element; *sink gains the sums. */
static double fastest(double (*sweep)(const double *, long), const double *x, long n,
                      double *sink) {
    double best = HUGE_VAL;
    for (int rep = 0; rep < 5; ++rep) {
        const double t0 = now();
        *sink += sweep(x, n);
        const double t = now() - t0;
        if (t < best) best = t;
    }
    return 1e9 * best / (double)n;
}

int main(int argc, char **argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1000000L;
    double *x = malloc((size_t)n * sizeof(double));
    if (x == NULL) return 1;
    /* Logits spread over [-4, 4], as a fit's linear predictors at the nodes. */
    for (long i = 0; i < n; ++i) x[i] = -4.0 + 8.0 * (double)((i * 7919L) % n) / (double)n;
    double sink = 0.0;
    const double scalar = fastest(scalar_sweep, x, n, &sink);
    double vector = NAN;
#if VECTOR_FLOOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) vector = fastest(avx512_sweep, x, n, &sink);
    else if (__builtin_cpu_supports("avx2")) vector = fastest(avx2_sweep, x, n, &sink);
#endif
    if (isnan(vector)) printf("%.3f NA\n", scalar);
    else printf("%.3f %.3f\n", scalar, vector);
    fprintf(stderr, "(checksum %g)\n", sink);
    free(x);
    return 0;
}
