/*
 * The recovery point of the library error, as a C client registers it.
 *
 * Operations of the library that cannot be finished -- a matrix toolkit
 * operation given arguments that do not fit, an allocation that fails, a
 * Gauss-Hermite rule of a size the library does not carry -- raise the
 * library error: the operation's own message lines, then "Brimtab library
 * error Code , returning." on standard error, then a longjmp with the value
 * 1 to the recovery point registered on the calling thread.  What the
 * abandoned operation had allocated, and the MAT_TEMP arguments it had not
 * yet released, are lost.
 *
 * A client registers a jmp_buf that it has set with setjmp, before its
 * first call that can raise, and keeps it valid (its frame live) while such
 * calls can run:
 *
 *     jmp_buf env;
 *     jmp_buf *previous = mat_set_recovery_point(&env);
 *     if (setjmp(env) != 0) { ...the library error... }
 *     ...toolkit calls...
 *     mat_set_recovery_point(previous);
 *
 * The recovery point is kept per thread: each thread registers its own, a
 * library error raised on a thread continues only at that thread's point,
 * and fits or toolkit calls on two threads cannot jump into each other's
 * frames.  A thread that has registered none (every thread starts with
 * none) ends the process with abort() after the message "Brimtab library
 * error: no recovery point registered; aborting." on standard error: never
 * with the exit status of success.  Inside R the package turns that case
 * into an R error instead.
 *
 * The fitting entry points register a point of their own for the length of
 * a fit and put the caller's back before they return, so a library error
 * inside a fit ends that fit (with its failure status) and never reaches
 * the client's point.  Between registering a point and the raise, no C++
 * object with a destructor may be live in the frames that the longjmp
 * skips.
 */
#ifndef QUIBRA_RECOVERY_H
#define QUIBRA_RECOVERY_H

#include <setjmp.h>

#include "../host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers env as the calling thread's recovery point; NULL unregisters.
 * Returns the point that was registered on this thread before, so that
 * nested clients can put it back. */
QB_EXPORT jmp_buf *mat_set_recovery_point(jmp_buf *env);

/* The calling thread's recovery point, or NULL. */
QB_EXPORT jmp_buf *mat_get_recovery_point(void);

#ifdef __cplusplus
}
#endif

#endif
