/* What the library takes from its host: heap blocks and the standard
 * streams.  A C client gets malloc and stdio; the R package's build writes
 * through R's console.  The end of the process, and what the R build does
 * in its place, is the error module's (error/library_error.h).  Nothing
 * here is exported. */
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

}  // namespace qb

#endif
