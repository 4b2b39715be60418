/* Deconvolution of a marginal mean: the conditional intercept eta whose
 * Gauss-Hermite average of antilogit(eta + sigma z) is mu, with the
 * derivatives of the implicit solution eta(l, sigma), mu = antilogit(l). */
#include <math.h>

#include "quadrature.h"

namespace {

const double kStepTolerance = 1e-05;
const int kMaxSteps = 50;
const double kSlopeFloor = 1e-07;

/* The sums of one sweep over the nodes at the current eta. */
struct NodeSums {
    double sp;   /* g(eta) */
    double m;    /* dg/deta */
    double sz;   /* dg/dsigma */
    double t;    /* d2g/deta2 */
    double tz;   /* d2g/deta dsigma */
    double tzz;  /* d2g/dsigma2 */
};

NodeSums sweep_nodes(double eta, double sigma, const double *z, const double *w, int nquad) {
    NodeSums s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < nquad; ++k) {
        double x = sigma * z[k] + eta;
        double e = exp(x);
        double p = e / (e + 1.0);
        double v = (p * w[k]) * (1.0 - p);
        double t = p * w[k] * (1.0 - 2.0 * p) * (1.0 - p);
        s.sp += p * w[k];
        s.m += v;
        s.sz += v * z[k];
        s.t += t;
        s.tz += t * z[k];
        s.tzz += t * z[k] * z[k];
    }
    return s;
}

}  // namespace

extern "C" void deconvolve_GH(double *eta, double *eta_l, double *eta_s, double *eta_ll,
                              double *eta_ls, double *eta_ss, double mu, double sigma, double *z,
                              double *w, int nquad, int *err) {
    if (nquad <= 0) {
        /* No rule to average over, so there is no equation to solve. */
        *eta_l = *eta_s = *eta_ll = *eta_ls = *eta_ss = NAN;
        *err = 1;
        return;
    }
    double x = *eta;
    int steps = 0;
    NodeSums s;
    for (;;) {
        s = sweep_nodes(x, sigma, z, w, nquad);
        double delta = (s.sp - mu) / s.m;
        x = x - delta;
        ++steps;
        if (fabs(delta) < kStepTolerance) {
            *err = steps >= kMaxSteps ? 1 : 0;
            break;
        }
        if (steps == kMaxSteps) {
            *err = 1;
            break;
        }
    }
    *eta = x;

    /* The floor keeps the derivatives finite where the slope vanishes; the
     * steps above use the slope as it is.  The sums are those of the last
     * sweep, taken before the last step. */
    double m = s.m < kSlopeFloor ? kSlopeFloor : s.m;
    double v = (1.0 - mu) * mu;
    double el = v / m;
    double es = -s.sz / m;
    *eta_l = el;
    *eta_s = es;
    *eta_ll = ((1.0 - 2.0 * mu) * v - el * el * s.t) / m;
    *eta_ls = -(el * es * s.t + el * s.tz) / m;
    *eta_ss = -((es * es * s.t + 2.0 * es * s.tz) + s.tzz) / m;
}
