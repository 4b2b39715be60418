/* How the library abandons an operation that it cannot finish: the library
 * error, which continues at the calling thread's recovery point
 * (recovery.h), and the end of the process.  The toolkit, the quadrature
 * rules and the estimator's toolkit calls raise through here.  Nothing
 * here is exported. */
#ifndef QUIBRA_LIBRARY_ERROR_H
#define QUIBRA_LIBRARY_ERROR_H

#include "recovery.h"

namespace qb {

/* Print "Brimtab library error Code , returning." and continue at the
 * recovery point registered on this thread, with the value 1.  With none
 * registered, abort_process() ends the operation. */
[[noreturn]] void library_error();

/* End the process with the status given, after flushing both streams.
 * Inside R, where that would end the user's session, continue at this
 * thread's recovery point instead, or raise an R error when there is
 * none. */
[[noreturn]] void end_process(int status);

/* Write why on standard error and abort (inside R: raise an R error). */
[[noreturn]] void abort_process(const char *why);

}  // namespace qb

#endif
