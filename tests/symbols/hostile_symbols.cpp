// A shared object with functions of its own under the names that the
// library exports and calls internally, as another package or the host
// program may have them (split, logit, stack and sweep are common names).
// Loaded into the global scope before the library, it takes over every
// call of the library that is resolved by name at run time; each one here
// says which name was reached, then aborts.
#include <stdio.h>
#include <stdlib.h>

namespace {

[[noreturn]] void intercepted(const char *name) {
    fprintf(stderr, "hostile %s() was called instead of the library's own\n", name);
    fflush(stderr);
    abort();
}

}  // namespace

#define HOSTILE(name) \
    extern "C" __attribute__((visibility("default"))) void name() { intercepted(#name); }

HOSTILE(split)
HOSTILE(logit)
HOSTILE(stack)
HOSTILE(sweep)
HOSTILE(create_matrix)
HOSTILE(destroy_matrix)
HOSTILE(nchanges)
HOSTILE(extract_rows)
HOSTILE(transp)
HOSTILE(matmult)
HOSTILE(matmaxabs)
HOSTILE(luinv)
HOSTILE(fmatdump)
HOSTILE(get_GH_z)
HOSTILE(get_GH_w)
HOSTILE(deconvolve_GH)
HOSTILE(dgefaXXY_)
HOSTILE(dgediXXY_)
HOSTILE(idamaxXXY_)
HOSTILE(daxpyXXY_)
HOSTILE(dscalXXY_)
HOSTILE(dswapXXY_)
HOSTILE(mat_set_recovery_point)
