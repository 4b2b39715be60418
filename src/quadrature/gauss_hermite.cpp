/* Hand-out of the stored Gauss-Hermite rules. */
#include <string.h>

#include "../host/host.h"
#include "../error/library_error.h"
#include "gh_tables.h"
#include "quadrature.h"
#include "stored_rules.h"

using namespace qb;

namespace qb {

bool stored_rule(int q, const double **nodes, const double **weights) {
    switch (q) {
        case 3: *nodes = kGHNodes3; *weights = kGHWeights3; return true;
        case 5: *nodes = kGHNodes5; *weights = kGHWeights5; return true;
        case 10: *nodes = kGHNodes10; *weights = kGHWeights10; return true;
        case 20: *nodes = kGHNodes20; *weights = kGHWeights20; return true;
        case 50: *nodes = kGHNodes50; *weights = kGHWeights50; return true;
        default: return false;
    }
}

}  // namespace qb

namespace {

double *copy_rule(int q, bool nodes) {
    const double *node_table = nullptr, *weight_table = nullptr;
    if (!stored_rule(q, &node_table, &weight_table)) {
        /* Both halves of a rule report under the name of the nodes, which
         * the estimator always asks for first.  The failure goes to the
         * client's recovery point, or ends the process abnormally when
         * there is none: never with the status of success. */
        out_puts("get_GH_z():  Error.  q should be 3, 5, 10, 20, or 50.\n");
        library_error();
    }
    double *out = (double *)qb_malloc((size_t)q * sizeof(double));
    if (out == nullptr) {
        err_printf("get_GH_%c: could not allocate %d doubles.\n", nodes ? 'z' : 'w', q);
        library_error();
    }
    memcpy(out, nodes ? node_table : weight_table, (size_t)q * sizeof(double));
    return out;
}

}  // namespace

bool qb::gh_rule_supported(int q) {
    const double *nodes, *weights;
    return stored_rule(q, &nodes, &weights);
}

extern "C" {

double *get_GH_z(int q) { return copy_rule(q, true); }

double *get_GH_w(int q) { return copy_rule(q, false); }

}  // extern "C"
