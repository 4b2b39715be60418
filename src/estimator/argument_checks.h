/* Tests of the data that both entry points make before a fit starts. */
#ifndef QUIBRA_ARGUMENT_CHECKS_H
#define QUIBRA_ARGUMENT_CHECKS_H

#include "count_view.h"

namespace qb {

/* Whether every observation's counts can be binomial counts: n a whole
 * number >= 0 of trials, y a whole number of successes from 0 to n.  For
 * the first observation at fault, one line beginning "<entry>: " on
 * standard error names the vector, the element and its value, and the
 * result is false.  nobs elements of y and n are read. */
bool counts_are_binomial(const char *entry, int nobs, CountView y, CountView n);

}  // namespace qb

#endif
