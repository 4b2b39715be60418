/*
 * Turns a library error's jump out of a callback into a false return.
 */
#include "recovery_guard.h"

#include <setjmp.h>

#include "../error/recovery.h"

namespace qb {

bool run_with_recovery(void (*body)(void *context), void *context) {
    jmp_buf recovery;
    jmp_buf *previous = mat_set_recovery_point(&recovery);
    // previous is not modified after setjmp, so its value is still defined when a jump lands here.
    if (setjmp(recovery) != 0) {
        mat_set_recovery_point(previous);
        return false;
    }
    body(context);
    mat_set_recovery_point(previous);
    return true;
}

}  // namespace qb
