/* Hand-out of the stored Gauss-Hermite rules. */
#include <string.h>

#include "../host/host.h"
#include "../matrix/library_error.h"
#include "gh_tables.h"
#include "quadrature.h"

using namespace qb;

namespace {

/* The stored array for q points, or NULL for an unsupported q. */
const double *rule_table(int q, bool nodes) {
    switch (q) {
        case 3: return nodes ? kGHNodes3 : kGHWeights3;
        case 5: return nodes ? kGHNodes5 : kGHWeights5;
        case 10: return nodes ? kGHNodes10 : kGHWeights10;
        case 20: return nodes ? kGHNodes20 : kGHWeights20;
        case 50: return nodes ? kGHNodes50 : kGHWeights50;
        default: return nullptr;
    }
}

double *copy_rule(int q, bool nodes) {
    const double *table = rule_table(q, nodes);
    if (table == nullptr) {
        /* Both halves of a rule report under the name of the nodes, which
         * the estimator always asks for first. */
        out_puts("get_GH_z():  Error.  q should be 3, 5, 10, 20, or 50.\n");
        end_process(0);
    }
    double *out = (double *)qb_malloc((size_t)q * sizeof(double));
    if (out == nullptr) {
        err_printf("get_GH_%c: could not allocate %d doubles.\n", nodes ? 'z' : 'w', q);
        library_error();
    }
    memcpy(out, table, (size_t)q * sizeof(double));
    return out;
}

}  // namespace

extern "C" {

double *get_GH_z(int q) { return copy_rule(q, true); }

double *get_GH_w(int q) { return copy_rule(q, false); }

}  // extern "C"
