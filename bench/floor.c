/* The floor of the cluster pass: what one observation-node costs at least,
 * the probability exp(x) / (exp(x) + 1) and the logarithm of its binomial
 * term, on one thread.  Prints the fastest of five sweeps over a million
 * logits, in ns per element.
 *
 *   floor [elements]      (make bench builds it into build/bench/qb_floor) */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv) {
    const long n = argc > 1 ? atol(argv[1]) : 1000000L;
    double *x = malloc((size_t)n * sizeof(double));
    if (x == NULL) return 1;
    /* Logits spread over [-4, 4], as a fit's linear predictors at the nodes. */
    for (long i = 0; i < n; ++i) x[i] = -4.0 + 8.0 * (double)((i * 7919L) % n) / (double)n;
    double best = HUGE_VAL, sink = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const double t0 = now();
        double s = 0.0;
        for (long i = 0; i < n; ++i) {
            const double e = exp(x[i]);
            s += log(e / (e + 1.0));
        }
        const double t = now() - t0;
        sink += s;
        if (t < best) best = t;
    }
    printf("%.3f\n", 1e9 * best / (double)n);
    fprintf(stderr, "(checksum %g)\n", sink);
    free(x);
    return 0;
}
