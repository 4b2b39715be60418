/* The search for a cluster's posterior mode.  h(b) = sum_j log f_j(b) - b^2/2
 * is strictly concave, with
 *   h'(b)  = sum_j (y_j - n_j p_j) sigma_j - b,
 *   h''(b) = -sum_j n_j p_j (1 - p_j) sigma_j^2 - 1 <= -1,
 * so Newton's step is always defined; a long step is halved while it would
 * lower h, which keeps the search from overshooting where the logistic terms
 * flatten. */
#include <math.h>

#include "../numeric/vector_math.h"
#include "binomial.h"
#include "posterior_mode.h"

namespace qb {

namespace {

struct Slope {
    double h, dh, d2h;
};

/* Observations whose exponentials are formed at once. */
const int kBlock = 64;

/* h' and h'' at b and, where with_h, h, the logistic terms of each block
 * of observations from one exponential each by the vector maths, and h's
 * binomial terms with one logarithm for all of them (BinomialLogSum).
 * Without with_h, s.h is NaN. */
Slope evaluate(int m, const double *y, const double *n, const double *eta, const double *sigma,
               double b, bool with_h) {
    Slope s{NAN, -b, -1.0};
    BinomialLogSum terms = BinomialLogSum::empty();
    double x[kBlock], e[kBlock];
    for (int first = 0; first < m; first += kBlock) {
        const int count = m - first < kBlock ? m - first : kBlock;
        for (int i = 0; i < count; ++i) x[i] = eta[first + i] + sigma[first + i] * b;
        tail_exp_log1p_array(x, e, nullptr, count);
        for (int i = 0; i < count; ++i) {
            const int j = first + i;
            if (n[j] == 0.0 && y[j] == 0.0) continue;
            const double p = tail_probability(x[i], e[i]);
            if (with_h) terms.add(y[j], n[j], x[i], e[i]);
            s.dh += (y[j] - n[j] * p) * sigma[j];
            s.d2h -= n[j] * p * (1.0 - p) * sigma[j] * sigma[j];
        }
    }
    if (with_h) s.h = -0.5 * b * b + terms.total(log(terms.product));
    return s;
}

const int kMaxNewtonSteps = 100;
const int kMaxHalvings = 60;
const double kTrustedStep = 1e-4;

}  // namespace

bool posterior_mode(int m, const double *y, const double *n, const double *eta,
                    const double *sigma, double *mode, double *scale) {
    double b = isfinite(*mode) ? *mode : 0.0;
    Slope s = evaluate(m, y, n, eta, sigma, b, true);
    if (!isfinite(s.h)) {
        b = 0.0;
        s = evaluate(m, y, n, eta, sigma, b, true);
        if (!isfinite(s.h)) return false;
    }
    /* h is formed only where a step is to be tested against it: a step
     * below kTrustedStep is taken without, and the point it reaches gets
     * its h if a later step needs it. */
    bool s_has_h = true;
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
        if (!isfinite(s.dh) || !isfinite(s.d2h)) return false;
        double delta = -s.dh / s.d2h;
        if (fabs(delta) <= 1e-10 * (1.0 + fabs(b))) {
            /* A start whose first step is already this small is a mode
             * found before (the last pass's), and is kept as it is, so that
             * the nodes of a pass at the same theta are the same to the
             * bit; otherwise the last, tiny, step is taken. */
            *mode = step == 0 ? b : b + delta;
            const Slope at = step == 0 ? s : evaluate(m, y, n, eta, sigma, *mode, false);
            if (!isfinite(at.d2h)) return false;
            *scale = 1.0 / sqrt(-at.d2h);
            return true;
        }
        if (fabs(delta) < kTrustedStep) {
            /* So close to the mode the change in h is below its rounding
             * error, and Newton's step, which converges quadratically from
             * here, is taken as it is. */
            b += delta;
            s = evaluate(m, y, n, eta, sigma, b, false);
            s_has_h = false;
            continue;
        }
        if (!s_has_h) {
            s.h = evaluate(m, y, n, eta, sigma, b, true).h;
            s_has_h = true;
        }
        Slope next = evaluate(m, y, n, eta, sigma, b + delta, true);
        int halvings = 0;
        while (!(next.h >= s.h) && halvings < kMaxHalvings) {
            delta *= 0.5;
            next = evaluate(m, y, n, eta, sigma, b + delta, true);
            ++halvings;
        }
        if (!(next.h >= s.h)) {
            /* No step increases h: b is the maximiser to working precision. */
            *mode = b;
            *scale = 1.0 / sqrt(-s.d2h);
            return true;
        }
        b += delta;
        s = next;
    }
    return false;
}

}  // namespace qb
