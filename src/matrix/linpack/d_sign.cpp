/* DSIGN, the sign transfer of DGECO's choice of right-hand side. */
#include <math.h>

#include "linpack.h"

extern "C" {

/* The comparison, not the sign bit, decides: B = -0.0 passes B >= 0 and
 * gives |A|, while a NaN B fails it and gives -|A|. */
double d_sign(const double *a, const double *b) {
    const double magnitude = fabs(*a);
    return *b >= 0.0 ? magnitude : -magnitude;
}

}  // extern "C"
