/* The clock and the process-memory readings shared by the bench programs:
 * a monotonic wall clock, a "Key: value kB" field of /proc/self/status,
 * and the reset of the resident high-water mark. */
#ifndef QB_BENCH_PROC_MEMORY_H
#define QB_BENCH_PROC_MEMORY_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double seconds_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* The value of field KEY of /proc/self/status (VmRSS, VmHWM: kB), or -1. */
static long status_kb(const char *key) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL) return -1;
    char line[256];
    const size_t klen = strlen(key);
    long value = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
            value = strtol(line + klen + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

/* Resets VmHWM to the current VmRSS; returns 1 when the kernel took it. */
static int reset_high_water_mark(void) {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f == NULL) return 0;
    int ok = fputs("5", f) >= 0;
    if (fclose(f) != 0) ok = 0;
    return ok;
}

#endif
