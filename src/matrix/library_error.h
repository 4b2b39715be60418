/* The library error of the matrix toolkit, which the quadrature code raises
 * too.  Nothing here is exported. */
#ifndef QUIBRA_LIBRARY_ERROR_H
#define QUIBRA_LIBRARY_ERROR_H

namespace qb {

/* Print "Brimtab library error Code , returning." and continue at the
 * recovery point registered with mat_set_recovery_point(), with the value 1.
 * With none registered, the host's abort_process() ends the operation. */
[[noreturn]] void library_error();

}  // namespace qb

#endif
