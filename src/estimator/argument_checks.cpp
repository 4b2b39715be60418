/* Tests of the data that both entry points make before a fit starts. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "../host/host.h"
#include "argument_checks.h"

namespace qb {

namespace {

bool is_whole(double x) { return isfinite(x) && x == floor(x); }

/* x in the fewest significant digits (15 to 17) that read back as x, so
 * that 2.5 shows as 2.5 and a count a rounding error away from a whole
 * number does not show as that number. */
struct Shown {
    char text[32];
};

Shown shown(double x) {
    Shown s;
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(s.text, sizeof s.text, "%.*g", digits, x);
        if (!isfinite(x) || strtod(s.text, nullptr) == x) break;
    }
    return s;
}

}  // namespace

bool counts_are_binomial(const char *entry, int nobs, CountView y, CountView n) {
    for (int i = 0; i < nobs; ++i) {
        if (!is_whole(n[i])) {
            err_printf("%s: n[%d] = %s is not a whole number of trials.\n", entry, i, shown(n[i]).text);
            return false;
        }
        if (n[i] < 0) {
            err_printf("%s: n[%d] = %s is negative: an observation has 0 or more trials.\n", entry, i,
                       shown(n[i]).text);
            return false;
        }
        if (!is_whole(y[i])) {
            err_printf("%s: y[%d] = %s is not a whole number of successes.\n", entry, i,
                       shown(y[i]).text);
            return false;
        }
        if (y[i] < 0) {
            err_printf("%s: y[%d] = %s is negative: an observation has 0 or more successes.\n", entry,
                       i, shown(y[i]).text);
            return false;
        }
        if (y[i] > n[i]) {
            err_printf("%s: y[%d] = %s exceeds n[%d] = %s: an observation cannot have more "
                       "successes than trials.\n",
                       entry, i, shown(y[i]).text, i, shown(n[i]).text);
            return false;
        }
    }
    return true;
}

}  // namespace qb
