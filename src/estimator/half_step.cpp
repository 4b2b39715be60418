#include "half_step.h"

namespace qb {

void damped_system(double *U, double *H, const double *beta, int p, const double *alpha, int q,
                   double lambda, const int *fixed) {
    const int np = p + q;
    const double c = lambda + kHalfStepLoad;
    for (int k = 0; k < np; ++k) {
        const double theta = k < p ? beta[k] : alpha[k - p];
        U[k] = U[k] - lambda * theta;
        H[(long long)k * np + k] = H[(long long)k * np + k] + c;
    }
    if (fixed == nullptr) return;
    for (int k = 0; k < np; ++k) {
        if (fixed[k] == 0) continue;
        U[k] = 0.0;
        for (int j = 0; j < np; ++j) H[(long long)k * np + j] = H[(long long)j * np + k] = 0.0;
        H[(long long)k * np + k] = 1.0;
    }
}

void take_half_step(double *beta, int p, double *alpha, int q, const double *d) {
    for (int k = 0; k < p; ++k) beta[k] = beta[k] + 0.5 * d[k];
    for (int j = 0; j < q; ++j) alpha[j] = alpha[j] + 0.5 * d[p + j];
}

}  // namespace qb
