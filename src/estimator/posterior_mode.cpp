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

/* Observations whose exponentials and logarithms are formed at once. */
const int kBlock = 64;

/* h, h' and h'' at b, the logistic terms of each block of observations from
 * one exponential and one logarithm each, by the vector maths. */
Slope evaluate(int m, const double *y, const double *n, const double *eta, const double *sigma,
               double b) {
    Slope s{-0.5 * b * b, -b, -1.0};
    double x[kBlock], e[kBlock], l[kBlock];
    for (int first = 0; first < m; first += kBlock) {
        const int count = m - first < kBlock ? m - first : kBlock;
        for (int i = 0; i < count; ++i) {
            x[i] = eta[first + i] + sigma[first + i] * b;
            e[i] = -fabs(x[i]);
        }
        exp_array(e, e, count);
        log1p_array(e, l, count);
        for (int i = 0; i < count; ++i) {
            const int j = first + i;
            if (n[j] == 0.0 && y[j] == 0.0) continue;
            const double p = tail_probability(x[i], e[i]);
            s.h += tail_binomial_term(y[j], n[j], x[i], l[i]);
            s.dh += (y[j] - n[j] * p) * sigma[j];
            s.d2h -= n[j] * p * (1.0 - p) * sigma[j] * sigma[j];
        }
    }
    return s;
}

const int kMaxNewtonSteps = 100;
const int kMaxHalvings = 60;
const double kTrustedStep = 1e-4;

}  // namespace

bool posterior_mode(int m, const double *y, const double *n, const double *eta,
                    const double *sigma, double *mode, double *scale) {
    double b = isfinite(*mode) ? *mode : 0.0;
    Slope s = evaluate(m, y, n, eta, sigma, b);
    if (!isfinite(s.h)) {
        b = 0.0;
        s = evaluate(m, y, n, eta, sigma, b);
        if (!isfinite(s.h)) return false;
    }
    for (int step = 0; step < kMaxNewtonSteps; ++step) {
        if (!isfinite(s.dh) || !isfinite(s.d2h)) return false;
        double delta = -s.dh / s.d2h;
        if (fabs(delta) <= 1e-10 * (1.0 + fabs(b))) {
            /* A start whose first step is already this small is a mode
             * found before (the last pass's), and is kept as it is, so that
             * the nodes of a pass at the same theta are the same to the
             * bit; otherwise the last, tiny, step is taken. */
            *mode = step == 0 ? b : b + delta;
            Slope at = evaluate(m, y, n, eta, sigma, *mode);
            if (!isfinite(at.d2h)) return false;
            *scale = 1.0 / sqrt(-at.d2h);
            return true;
        }
        Slope next = evaluate(m, y, n, eta, sigma, b + delta);
        if (fabs(delta) < kTrustedStep) {
            /* So close to the mode the change in h is below its rounding
             * error, and Newton's step, which converges quadratically from
             * here, is taken as it is. */
            b += delta;
            s = next;
            continue;
        }
        int halvings = 0;
        while (!(next.h >= s.h) && halvings < kMaxHalvings) {
            delta *= 0.5;
            next = evaluate(m, y, n, eta, sigma, b + delta);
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
