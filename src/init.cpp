/* Registration of the library with R, which loads it as the quibra
 * package's shared object.  Only the R build compiles this file. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

extern "C" void attribute_visible R_init_quibra(DllInfo *dll) {
    R_registerRoutines(dll, NULL, NULL, NULL, NULL);
    /* The toolkit's other exported functions stay reachable by name. */
    R_useDynamicSymbols(dll, TRUE);
}
