/* The one recovery point of both fitting entry points. */
#ifndef QUIBRA_RECOVERY_GUARD_H
#define QUIBRA_RECOVERY_GUARD_H

namespace qb {

/* Runs body(context) with a recovery point of its own registered on the
 * calling thread: true when the body ran to its end, false when a library
 * error raised inside it landed at that point instead.  Either way the
 * caller's point is registered again before it returns.  What the body had
 * made is left registered in its records for the caller to release; its
 * frames must hold no object with a non-trivial destructor. */
bool run_with_recovery(void (*body)(void *context), void *context);

}  // namespace qb

#endif
