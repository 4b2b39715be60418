/* The library's standard streams, as the host provides them: a C client
 * gets standard output and standard error; inside R, the package's build
 * writes through R's console.  How an operation ends the process is the
 * error module's (error/library_error.cpp). */
#include <stdarg.h>
#include <stdio.h>

#include "host.h"

#ifdef QUIBRA_R_HOST
#include <R_ext/Print.h>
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

#endif

}  // namespace qb
