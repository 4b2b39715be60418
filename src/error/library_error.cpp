/* The library error and its recovery point, one per thread, and the end of
 * the process as the host allows it: exit() and abort() for a C client;
 * inside R, where either would end the user's session, the recovery point
 * or an R error. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "../host/host.h"
#include "library_error.h"

#ifdef QUIBRA_R_HOST
#include <R_ext/Error.h>
#endif

namespace qb {

namespace {
/* Where a library error raised on this thread continues.  Per thread, so
 * that a raise never longjmps into the frames of another thread's stack. */
thread_local jmp_buf *t_recovery = nullptr;
}  // namespace

void library_error() {
    /* An operation whose message went to standard output (extract_rows)
     * shows it before the library error's line. */
    flush_out();
    err_puts("Brimtab library error Code , returning.\n");
    if (t_recovery == nullptr) {
        abort_process("Brimtab library error: no recovery point registered; aborting.\n");
    }
    longjmp(*t_recovery, 1);
}

#ifndef QUIBRA_R_HOST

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

void end_process(int status) {
    if (t_recovery != nullptr) longjmp(*t_recovery, 1);
    Rf_error("the quibra library stopped the operation (its status was %d); see the message above", status);
}

void abort_process(const char *why) { Rf_error("%s", why); }

#endif

}  // namespace qb

using namespace qb;

extern "C" {

jmp_buf *mat_set_recovery_point(jmp_buf *env) {
    jmp_buf *previous = t_recovery;
    t_recovery = env;
    return previous;
}

jmp_buf *mat_get_recovery_point(void) { return t_recovery; }

}  // extern "C"
