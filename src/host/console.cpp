/* The library's standard streams and the end of the process, as the host
 * provides them.  A C client gets standard output, standard error and
 * exit(); inside R, the package's build writes through R's console, and the
 * operations that would end the process continue at the matrix toolkit's
 * recovery point instead (or raise an R error when none is registered), so
 * that the user's R session goes on. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "host.h"

#ifdef QUIBRA_R_HOST
#include <setjmp.h>

#include <R_ext/Error.h>
#include <R_ext/Print.h>

#include "../matrix/matrix.h"
#endif

namespace qb {

#ifndef QUIBRA_R_HOST

void err_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void out_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void err_puts(const char *text) { fputs(text, stderr); }

void out_puts(const char *text) { fputs(text, stdout); }

void flush_out() { fflush(stdout); }

void end_process(int status) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

void abort_process(const char *why) {
    fflush(stdout); /* abort() discards what is buffered: an operation's message */
    fputs(why, stderr);
    fflush(stderr);
    abort();
}

#else

void err_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    REvprintf(fmt, ap);
    va_end(ap);
}

void out_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Rvprintf(fmt, ap);
    va_end(ap);
}

void err_puts(const char *text) { REprintf("%s", text); }

void out_puts(const char *text) { Rprintf("%s", text); }

void flush_out() {} /* the package writes through R's console, not stdout */

void end_process(int status) {
    jmp_buf *recovery = mat_get_recovery_point();
    if (recovery != nullptr) longjmp(*recovery, 1);
    Rf_error("the quibra library stopped the operation (its status was %d); see the message above", status);
}

void abort_process(const char *why) { Rf_error("%s", why); }

#endif

}  // namespace qb
