/* Internal helpers of the matrix toolkit: allocation, the library error and
 * the release rule of the keep convention.  Nothing here is exported. */
#ifndef QUIBRA_MAT_INTERNAL_H
#define QUIBRA_MAT_INTERNAL_H

#include <stddef.h>
#include "matrix.h"

namespace qb {

/* Every heap block of the library goes through these, so that a test build
 * can make any chosen allocation fail. */
void *qb_malloc(size_t bytes);
void qb_free(void *p);

/* Print "Brimtab library error Code , returning." and continue at the
 * registered recovery point with the value 1. */
[[noreturn]] void library_error();

/* The host's standard streams and the end of the process.  A C client gets
 * stdio and exit(); the R package's build writes through R's console and,
 * instead of ending the R session, continues at the recovery point (or
 * raises an R error when none is registered). */
void err_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err_puts(const char *text);
void out_puts(const char *text);
[[noreturn]] void end_process(int status);
[[noreturn]] void abort_process(const char *why);

/* The recovery point registered by the client, or NULL. */
jmp_buf *recovery_point();

/* The release half of the keep convention. */
inline void release_if_temp(matrix_rec *m) {
    if (m != nullptr && m->keep == MAT_TEMP) destroy_matrix(m);
}

/* create_matrix without messages or raise: NULL when the element count is
 * invalid or the memory cannot be had.  Lets an operation free what it holds
 * before it raises the library error. */
matrix_rec *try_create_matrix(int nrows, int ncols, int keep);

/* The messages of create_matrix for a failed array request, then the
 * library error. */
[[noreturn]] void create_matrix_failed(int nrows, int ncols);

/* The runs of equal whole-number identifiers, compared as split compares
 * them: the first row of each run into starts (when not NULL); returns the
 * number of runs (0 for n <= 0). */
int run_starts(const double *id, int n, int *starts);

/* Number of elements, in the width that cannot overflow. */
inline long long element_count(const matrix_rec *m) {
    return (long long)m->nrows * (long long)m->ncols;
}

}  // namespace qb

#endif
