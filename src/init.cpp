/* Registration of the library with R, which loads it as the quibra
 * package's shared object.  Only the R build compiles this file. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" SEXP qb_r_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP, SEXP);
extern "C" SEXP qb_r_set_threads(SEXP);

static const R_CallMethodDef call_methods[] = {
    {"qb_r_fit", (DL_FUNC)&qb_r_fit, 14},
    {"qb_r_set_threads", (DL_FUNC)&qb_r_set_threads, 1},
    {NULL, NULL, 0}};

extern "C" void attribute_visible R_init_quibra(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    /* The toolkit's other exported functions stay reachable by name. */
    R_useDynamicSymbols(dll, TRUE);
}
