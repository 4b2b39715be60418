/* Deconvolution of a marginal mean: the conditional intercept eta whose
 * Gauss-Hermite average of antilogit(eta + sigma z) is mu, with the
 * derivatives of the implicit solution eta(l, sigma), mu = antilogit(l). */
#include <math.h>

#include "quadrature.h"
#include "rule_average.h"

namespace {

const double kStepTolerance = 1e-05;
const int kMaxSteps = 50;
const double kSlopeFloor = 1e-07;
/* Rules up to this size keep their p_k from the last sweep; larger ones
 * (which only a direct caller can pass) form them again. */
const int kKeptNodes = 64;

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
    /* The steps need A and M; the other sums are those of the last sweep,
     * at the eta before the last step, formed from the p_k it kept (or by
     * a sweep again at that eta for a rule too large to keep). */
    double x = *eta, swept_at = x;
    int steps = 0;
    qb::RuleSums s;
    double kept_buffer[kKeptNodes];
    double *kept = nquad <= kKeptNodes ? kept_buffer : nullptr;
    for (;;) {
        swept_at = x;
        s = qb::rule_sums<qb::PublishedNodes>(x, sigma, z, w, nquad, qb::RuleSumsWanted::kSlope,
                                              kept);
        double delta = (s.A - mu) / s.M;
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
    s = kept != nullptr ? qb::published_sums_from_kept(kept, z, w, nquad)
                        : qb::rule_sums<qb::PublishedNodes>(swept_at, sigma, z, w, nquad,
                                                            qb::RuleSumsWanted::kAll);

    /* The floor keeps the derivatives finite where the slope vanishes; the
     * steps above use the slope as it is.  The sums are those of the last
     * sweep, taken before the last step. */
    double m = s.M < kSlopeFloor ? kSlopeFloor : s.M;
    double v = (1.0 - mu) * mu;
    double el = v / m;
    double es = -s.S / m;
    *eta_l = el;
    *eta_s = es;
    *eta_ll = ((1.0 - 2.0 * mu) * v - el * el * s.T) / m;
    *eta_ls = -(el * es * s.T + el * s.Tz) / m;
    *eta_ss = -((es * es * s.T + 2.0 * es * s.Tz) + s.Tzz) / m;
}
