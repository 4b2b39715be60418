/* What the library takes from its host: heap blocks, the standard streams
 * and the end of the process.  A C client gets malloc, stdio and exit(); the
 * R package's build writes through R's console and, where the library would
 * end the process (and with it the R session), continues at the recovery
 * point of the matrix toolkit instead, or raises an R error when none is
 * registered.  Nothing here is exported. */
#ifndef QUIBRA_HOST_H
#define QUIBRA_HOST_H

#include <stddef.h>

#include "export.h"

namespace qb {

/* Every heap block of the library goes through these, so that a test build
 * can make any chosen allocation fail. */
void *qb_malloc(size_t bytes);
void qb_free(void *p);

void err_printf(const char *fmt, ...) QB_PRINTF_FORMAT(1, 2);
void out_printf(const char *fmt, ...) QB_PRINTF_FORMAT(1, 2);
void err_puts(const char *text);
void out_puts(const char *text);
/* Write out what standard output holds, so that a line written there comes
 * before a later one on standard error. */
void flush_out();

/* End the process with the status given, after flushing both streams. */
[[noreturn]] void end_process(int status);
/* Write why on standard error and abort. */
[[noreturn]] void abort_process(const char *why);

}  // namespace qb

#endif
