/* Text input and output of matrices. */
#include <math.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* One formatted print per element, the separator passed as the character
 * argument: a newline after the last element of a row, a space otherwise. */
template <typename Format>
void dump_elements(FILE *stream, const matrix_rec *m, Format format_of) {
    const long long count = element_count(m);
    for (long long t = 0; t < count; ++t) {
        char sep = (t % m->ncols == m->ncols - 1) ? '\n' : ' ';
        fprintf(stream, format_of(m->data[t]), m->data[t], sep);
    }
}

/* Four decimals, switching to the exponent form for tiny non-zero values. */
const char *fixed_or_exponent(double x) {
    double a = fabs(x);
    return (a > 0.0 && a < 1e-05) ? "%.4le%c" : "%.4lf%c";
}

}  // namespace

extern "C" {

void fmatdump(FILE *stream, matrix_rec *m) { dump_elements(stream, m, fixed_or_exponent); }

void matdump(matrix_rec *m) { dump_elements(stdout, m, fixed_or_exponent); }

void fmatdump_SN(FILE *stream, matrix_rec *m) {
    dump_elements(stream, m, [](double) { return "%.6le%c"; });
}

}  // extern "C"
