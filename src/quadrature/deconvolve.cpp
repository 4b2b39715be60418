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

/* Rules up to this size keep their p_k from the last sweep; larger ones
 * (which only a direct caller can pass) form them again. */
const int kKeptNodes = 64;

inline double node_probability(double eta, double sigma, double zk) {
    double x = sigma * zk + eta;
    double e = exp(x);
    return e / (e + 1.0);
}

/* The two sums that a Newton step needs, g(eta) and dg/deta, keeping each
 * p_k in kept when there is room for it. */
void step_sums(double eta, double sigma, const double *z, const double *w, int nquad,
               double *kept, NodeSums *s) {
    double sp = 0.0, m = 0.0;
    for (int k = 0; k < nquad; ++k) {
        double p = node_probability(eta, sigma, z[k]);
        if (kept != nullptr) kept[k] = p;
        sp += p * w[k];
        m += (p * w[k]) * (1.0 - p);
    }
    s->sp = sp;
    s->m = m;
}

/* The other four sums, needed only from the last sweep, at the eta of that
 * sweep: from the kept p_k, or formed again in the same way. */
void derivative_sums(double eta, double sigma, const double *z, const double *w, int nquad,
                     const double *kept, NodeSums *s) {
    double sz = 0.0, tt = 0.0, tz = 0.0, tzz = 0.0;
    for (int k = 0; k < nquad; ++k) {
        double p = kept != nullptr ? kept[k] : node_probability(eta, sigma, z[k]);
        double v = (p * w[k]) * (1.0 - p);
        double t = p * w[k] * (1.0 - 2.0 * p) * (1.0 - p);
        sz += v * z[k];
        tt += t;
        tz += t * z[k];
        tzz += t * z[k] * z[k];
    }
    s->sz = sz;
    s->t = tt;
    s->tz = tz;
    s->tzz = tzz;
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
    double x = *eta, swept_at = x;
    int steps = 0;
    NodeSums s;
    double kept_buffer[kKeptNodes];
    double *kept = nquad <= kKeptNodes ? kept_buffer : nullptr;
    for (;;) {
        swept_at = x;
        step_sums(x, sigma, z, w, nquad, kept, &s);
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
    derivative_sums(swept_at, sigma, z, w, nquad, kept, &s);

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
