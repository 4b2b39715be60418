/* The tail form's sweep of the rule average (rule_average.h): the nodes'
 * exponentials by the vector maths, a block of nodes at a time, then each
 * node's terms added in node order. */
#include "rule_average.h"

#include <math.h>

#include "../numeric/vector_math.h"

namespace qb {

namespace {

/* Nodes whose exponentials are formed at once (any rule is swept in blocks
 * of this many). */
const int kBlock = 128;

}  // namespace

RuleSums tail_rule_sums(double eta, double sigma, const double *z, const double *w, int n,
                        RuleSumsWanted wanted, double *kept_p, double *kept_q) {
    RuleSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double x[kBlock], p[kBlock], q[kBlock];
    for (int first = 0; first < n; first += kBlock) {
        const int count = n - first < kBlock ? n - first : kBlock;
        for (int i = 0; i < count; ++i) x[i] = sigma * z[first + i] + eta;
        tail_logistic_array(x, nullptr, p, q, count);
        for (int i = 0; i < count; ++i) {
            const int k = first + i;
            if (kept_p != nullptr) kept_p[k] = p[i];
            if (kept_q != nullptr) kept_q[k] = q[i];
            add_node<TailNodes>(p[i], q[i], w[k], z[k], wanted, &s);
        }
    }
    return s;
}

RuleSums tail_sums_from_kept(const double *kept_p, const double *kept_q, const double *z,
                             const double *w, int n) {
    RuleSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < n; ++k)
        add_node<TailNodes>(kept_p[k], kept_q[k], w[k], z[k], RuleSumsWanted::kAll, &s);
    return s;
}

}  // namespace qb
