/* The .Call routine through which R chooses the variant of the vector
 * maths that the default path's passes use (options(quibra.vector_math)).
 * Only the R build compiles this file; the library itself reads no
 * setting from its environment. */
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "numeric/vector_math.h"
#include "r_calls.h"

namespace {

/* The widest variant this build and processor run. */
qb::VectorVariant widest_variant() {
    if (qb::vector_variant_available(qb::VectorVariant::Avx512)) return qb::VectorVariant::Avx512;
    if (qb::vector_variant_available(qb::VectorVariant::Avx2)) return qb::VectorVariant::Avx2;
    return qb::VectorVariant::Scalar;
}

}  // namespace

/* qb_r_vector_math(name): with name "widest", "scalar", "avx2" or "avx512"
 * that variant is put in use (one the machine lacks is refused with an
 * error); with NULL nothing changes.  Returns the name of the variant in
 * use. */
extern "C" SEXP qb_r_vector_math(SEXP name) {
    if (name != R_NilValue) {
        if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
            Rf_error("'quibra.vector_math' must be one of \"widest\", \"scalar\", \"avx2\", "
                     "\"avx512\"");
        const char *asked = CHAR(STRING_ELT(name, 0));
        qb::VectorVariant chosen = widest_variant();
        if (strcmp(asked, "widest") != 0) {
            const qb::VectorVariant all[] = {qb::VectorVariant::Scalar, qb::VectorVariant::Avx2,
                                             qb::VectorVariant::Avx512};
            bool known = false;
            for (qb::VectorVariant v : all)
                if (strcmp(asked, qb::vector_variant_name(v)) == 0) {
                    chosen = v;
                    known = true;
                }
            if (!known)
                Rf_error("'quibra.vector_math' must be one of \"widest\", \"scalar\", "
                         "\"avx2\", \"avx512\", not \"%s\"", asked);
            if (!qb::vector_variant_available(chosen))
                Rf_error("this build or processor has no \"%s\" vector maths", asked);
        }
        qb::set_vector_variant(chosen);
    }
    return Rf_mkString(qb::vector_variant_name(qb::vector_variant()));
}
