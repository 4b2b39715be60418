/* The conditional intercept of a marginal logit, solved on the logit scale.
 *
 * With x_k = eta + sigma z_k, p_k = antilogit(x_k) and q_k = 1 - p_k (both
 * from the one exponential exp(-|x_k|), so that neither loses digits in the
 * tails: the tail form of rule_average.h), one sweep over the rule forms
 *   A = sum w p,  B = sum w q,  M = sum w p q,  S = sum w p q z,
 *   T = sum w p q (q - p),  Tz = sum w p q (q - p) z,  Tzz = ... z^2,
 * and the equation is F(eta, sigma) = log A - log B = l.  Its partial
 * derivatives are
 *   F_e  = M/A + M/B,                      F_s  = S/A + S/B,
 *   F_ee = T/A - (M/A)^2 + T/B + (M/B)^2,
 *   F_es = Tz/A - (M/A)(S/A) + Tz/B + (M/B)(S/B),
 *   F_ss = Tzz/A - (S/A)^2 + Tzz/B + (S/B)^2,
 * written with ratios that stay bounded when A or B is tiny.  Differentiating
 * F(eta(l, sigma), sigma) = l once and twice gives the derivatives of the
 * solution:
 *   eta_l = 1/F_e,  eta_s = -F_s/F_e,  eta_ll = -F_ee eta_l^2 / F_e,
 *   eta_ls = -(F_ee eta_s + F_es) eta_l / F_e,
 *   eta_ss = -(F_ee eta_s^2 + 2 F_es eta_s + F_ss) / F_e.
 * Dividing A by A + B makes the equation solvable for every finite l, also
 * with a rule whose weights do not sum to exactly 1. */
#include <math.h>

#include "rule_average.h"
#include "conditional_intercept.h"

namespace qb {

namespace {

struct Sweep {
    double F, Fe, Fs, Fee, Fes, Fss;
};

/* The equation and its slope from the averages and M. */
Sweep slope_sweep(const RuleSums &u) {
    Sweep r;
    r.F = log(u.A) - log(u.B);
    r.Fe = u.M / u.A + u.M / u.B;
    r.Fs = r.Fee = r.Fes = r.Fss = NAN;
    return r;
}

/* Every partial derivative, from all the sums. */
Sweep full_sweep(const RuleSums &u) {
    const double A = u.A, B = u.B, M = u.M, S = u.S, T = u.T, Tz = u.Tz, Tzz = u.Tzz;
    const double mA = M / A, mB = M / B, sA = S / A, sB = S / B;
    Sweep r;
    r.F = log(A) - log(B);
    r.Fe = mA + mB;
    r.Fs = sA + sB;
    r.Fee = T / A - mA * mA + T / B + mB * mB;
    r.Fes = Tz / A - mA * sA + Tz / B + mB * sB;
    r.Fss = Tzz / A - sA * sA + Tzz / B + sB * sB;
    return r;
}

/* Rules up to this size keep the p_k and q_k of each sweep, from which the
 * derivatives' sums are formed once the steps have settled; larger ones
 * sweep again for them. */
const int kKeptNodes = 128;

void implicit_derivatives(const Sweep &s, InterceptDerivatives *d) {
    d->l = 1.0 / s.Fe;
    d->s = -s.Fs / s.Fe;
    d->ll = -s.Fee * d->l * d->l / s.Fe;
    d->ls = -(s.Fee * d->s + s.Fes) * d->l / s.Fe;
    d->ss = -(s.Fee * d->s * d->s + 2.0 * s.Fes * d->s + s.Fss) / s.Fe;
}

const int kMaxSteps = 100;
/* The largest Newton step taken before the root is bracketed on both sides. */
const double kMaxOpenStep = 50.0;

}  // namespace

bool solve_conditional_intercept(double l, double sigma, const double *z, const double *w,
                                 int n, double *eta, InterceptDerivatives *d) {
    if (!isfinite(l) || !isfinite(sigma) || n < 1) return false;
    double x = isfinite(*eta) ? *eta : l;
    double lo = -HUGE_VAL, hi = HUGE_VAL;
    /* The steps need only the averages and M; the other sums are formed
     * for the derivatives at the end, from the probabilities the last
     * sweep kept. */
    double kept_p[kKeptNodes], kept_q[kKeptNodes];
    const bool keep = n <= kKeptNodes;
    for (int step = 0; step < kMaxSteps; ++step) {
        const Sweep s = slope_sweep(tail_rule_sums(x, sigma, z, w, n, RuleSumsWanted::kSlope,
                                                   keep ? kept_p : nullptr,
                                                   keep ? kept_q : nullptr));
        if (!isfinite(s.F) || !(s.Fe > 0.0) || !isfinite(s.Fe)) {
            /* A start so far out that one side of the average underflows
             * to 0: begin again from the marginal logit itself. */
            if (step == 0 && x != l) {
                x = l;
                continue;
            }
            return false;
        }
        const double gap = s.F - l;
        double next = x;
        if (gap != 0.0) {
            if (gap < 0.0) lo = x;
            else hi = x;
            next = x - gap / s.Fe;
            if (isfinite(lo) && isfinite(hi)) {
                /* A Newton step that leaves the bracket is replaced by
                 * bisection. */
                if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
            } else if (fabs(next - x) > kMaxOpenStep) {
                next = x + copysign(kMaxOpenStep, next - x);
            }
        }
        const double delta = next - x;
        const double swept_at = x;
        x = next;
        if (fabs(delta) <= 1e-12 * (1.0 + fabs(x))) {
            /* A start whose first step is already this small is a root
             * found before, and is kept as it is: solving again from a
             * returned intercept returns it unchanged, to the bit, rather
             * than a neighbour that rounding of the tiny step may give.
             * Otherwise the derivatives of this sweep are taken at the
             * point before the last step, which is below 1e-12 away. */
            if (step == 0) x = swept_at;
            const RuleSums all = keep ? tail_sums_from_kept(kept_p, kept_q, z, w, n)
                                      : rule_sums<TailNodes>(swept_at, sigma, z, w, n,
                                                             RuleSumsWanted::kAll);
            implicit_derivatives(full_sweep(all), d);
            if (!(isfinite(x) && isfinite(d->l) && isfinite(d->s) && isfinite(d->ll) &&
                  isfinite(d->ls) && isfinite(d->ss)))
                return false;
            *eta = x;
            return true;
        }
    }
    return false;
}

}  // namespace qb
