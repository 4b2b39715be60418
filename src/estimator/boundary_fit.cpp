/* The SD at the edge of its parameter space, on the default path.
 *
 * The SD at 0.  Every sigma_ij = exp(Z_ij alpha) going to 0 takes the
 * likelihood to that of the ordinary logistic regression, whatever the
 * model: a flat end of the profile, where log sigma runs to -infinity with
 * a vanishing score.  There the fit is the logistic regression's, unless a
 * point inside beats it, which means the iteration was drawn to the edge
 * from a poor start and is restarted inside.  For small sigma
 *   logL(beta, sigma) = logL(beta, 0) + c(beta) sigma^2 + O(sigma^4),
 * so with c <= 0 at the logistic fit the SD is estimated at 0.  With
 * q > 1 some SDs may vanish while others stay: those rows are held at 0
 * and the fit goes on over the directions that remain.  Separation, the
 * other edge, is in separation.cpp. */
#include <math.h>
#include <string.h>

#include "../matrix/dense_solve.h"
#include "quibra_fit.h"
#include "safeguarded_newton.h"

namespace qb {

namespace {

/* The SD below which the random intercept no longer changes the likelihood
 * (its share is of order sigma^2), relative to the spread of the linear
 * predictor; a fit that stalls without converging is tested from a larger
 * SD on. */
const double kBoundarySD = 1e-4;
const double kStalledSD = 1e-2;
const int kMaxRestarts = 2;
const int kMaxHeldRestarts = 3;
/* held_boundary: the vanishing SDs cannot be held alone. */
const int kCannotHold = -3;
/* Interior SDs tried against the boundary. */
const double kTrialSD[] = {0.1, 0.3, 1.0, 3.0};
/* Interior SDs of the rows held at 0 tried against the held fit: small ones
 * too, as an SD that only some rows carry is often small where it is not 0. */
const double kHeldTrialSD[] = {0.01, 0.03, 0.1, 0.3, 1.0};
/* beta_conditional ~ beta_marginal (1 + 0.346 sigma^2)^(1/2), the logistic
 * version of the probit attenuation. */
const double kAttenuation = 0.346;

/* ---- The rows of the SD design, run by run.  A sum over the rows adds
 * each run's row count times, in run order: the sum made row by row. ---- */

const double *run_row(const SafeguardedFit &fit, long long r) {
    return fit.design.rows + r * fit.design.q;
}

bool run_informative(const SafeguardedFit &fit, long long r) { return fit.design.informative[r] != 0; }

/* z . v, accumulated from 0 in column order (as the pass forms Z alpha). */
double dot(const double *z, const double *v, int q) {
    double s = 0.0;
    for (int t = 0; t < q; ++t) s += z[t] * v[t];
    return s;
}

double *alpha_of(SafeguardedFit &fit) { return fit.theta + fit.p; }
const double *alpha_of(const SafeguardedFit &fit) { return fit.theta + fit.p; }

/* The smallest and largest sigma_ij, and the SD of the linear predictor;
 * false where the provider cannot say. */
bool sd_range(SafeguardedFit &fit, double *lo, double *hi, double *spread) {
    PredictorSpread s;
    if (!fit.provider->predictor_spread(fit.theta, &s)) return false;
    *lo = exp(s.least_log_sd);
    *hi = exp(s.largest_log_sd);
    const double mean = s.count > 0 ? s.sum / s.count : 0.0;
    *spread = s.count > 1 ? sqrt(fmax(0.0, s.sum_of_squares / s.count - mean * mean)) : 0.0;
    return true;
}

/* The column of Z that is one positive constant, or -1. */
int constant_sd_column(const SafeguardedFit &fit) {
    for (int t = 0; t < fit.q; ++t) {
        double first = NAN;
        bool constant = true;
        for (long long r = 0; r < fit.design.runs; ++r) {
            const double z = run_row(fit, r)[t];
            if (isnan(first)) first = z;
            else if (z != first) constant = false;
        }
        if (constant && first > 0.0) return t;
    }
    return -1;
}

/* The eigenvalues (descending) and eigenvectors (columns of V, n x n
 * column-major) of the symmetric n x n matrix A, destroyed, by cyclic
 * Jacobi rotations. */
void symmetric_eigen(double *A, double *V, double *values, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) V[(long long)j * n + i] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (int i = 0; i < n; ++i) {
            diag += A[(long long)i * n + i] * A[(long long)i * n + i];
            for (int j = i + 1; j < n; ++j) off += A[(long long)j * n + i] * A[(long long)j * n + i];
        }
        if (!(off > 1e-30 * diag)) break;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                const double apq = A[(long long)b * n + a];
                if (apq == 0.0) continue;
                const double app = A[(long long)a * n + a], aqq = A[(long long)b * n + b];
                const double theta = (aqq - app) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (fabs(theta) + sqrt(theta * theta + 1.0));
                const double c = 1.0 / sqrt(t * t + 1.0), sn = t * c;
                for (int k = 0; k < n; ++k) {
                    const double akp = A[(long long)a * n + k], akq = A[(long long)b * n + k];
                    A[(long long)a * n + k] = c * akp - sn * akq;
                    A[(long long)b * n + k] = sn * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = A[(long long)k * n + a], aqk = A[(long long)k * n + b];
                    A[(long long)k * n + a] = c * apk - sn * aqk;
                    A[(long long)k * n + b] = sn * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    const double vkp = V[(long long)a * n + k], vkq = V[(long long)b * n + k];
                    V[(long long)a * n + k] = c * vkp - sn * vkq;
                    V[(long long)b * n + k] = sn * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < n; ++i) values[i] = A[(long long)i * n + i];
    /* Descending order, the vectors with their values. */
    for (int i = 0; i < n; ++i) {
        int best = i;
        for (int j = i + 1; j < n; ++j)
            if (values[j] > values[best]) best = j;
        if (best == i) continue;
        const double v = values[i];
        values[i] = values[best];
        values[best] = v;
        for (int k = 0; k < n; ++k) {
            const double e = V[(long long)i * n + k];
            V[(long long)i * n + k] = V[(long long)best * n + k];
            V[(long long)best * n + k] = e;
        }
    }
}

/* Whether the rows of Z whose flag (by run; NULL: every informative row)
 * is set span a space; the orthonormal basis of their row space into basis
 * (q x *rank), its complement into null (q x (q - *rank)). */
void row_space(const SafeguardedFit &fit, const unsigned char *runs, double *basis, double *null,
               int *rank) {
    const int q = fit.q;
    const SdSpaceWork &w = fit.sd_space;
    double *G = w.gram, *V = w.vectors, *values = w.values;
    memset(G, 0, (size_t)q * q * sizeof(double));
    for (long long r = 0; r < fit.design.runs; ++r) {
        if (!run_informative(fit, r) || (runs != nullptr && !runs[r])) continue;
        const double *z = run_row(fit, r);
        for (long long c = 0; c < fit.design.counts[r]; ++c)
            for (int a = 0; a < q; ++a)
                for (int b = 0; b < q; ++b) G[b * q + a] += z[a] * z[b];
    }
    symmetric_eigen(G, V, values, q);
    const double top = q > 0 ? values[0] : 0.0;
    int k = 0;
    while (k < q && top > 0.0 && values[k] > 1e-10 * top) ++k;
    *rank = k;
    if (basis != nullptr) memcpy(basis, V, (size_t)k * q * sizeof(double));
    if (null != nullptr) memcpy(null, V + (long long)k * q, (size_t)(q - k) * q * sizeof(double));
}

/* A combination c of Z's columns that is 1 on every informative row (every
 * SD moves together along it), by least squares; false where none is. */
bool constant_combination(SafeguardedFit &fit, double *c) {
    const int q = fit.q;
    if (q == 0) return false;
    const SdSpaceWork &work = fit.sd_space;
    double *basis = work.basis;
    int r;
    row_space(fit, nullptr, basis, nullptr, &r);
    if (r == 0) return false;
    /* c = basis (Z basis)^+ 1: the least-squares fit within the row space,
     * whose coordinates are orthogonal; solved by the normal equations of
     * the r coordinates. */
    double *G = work.normal, *F = work.factor, *g = work.rhs, *w = work.coords;
    memset(G, 0, (size_t)q * q * sizeof(double));
    memset(g, 0, (size_t)q * sizeof(double));
    for (long long run = 0; run < fit.design.runs; ++run) {
        if (!run_informative(fit, run)) continue;
        const double *z = run_row(fit, run);
        for (long long n = 0; n < fit.design.counts[run]; ++n) {
            for (int a = 0; a < r; ++a) w[a] = dot(z, basis + (long long)a * q, q);
            for (int a = 0; a < r; ++a) {
                g[a] += w[a];
                for (int b = 0; b < r; ++b) G[a * r + b] += w[a] * w[b];
            }
        }
    }
    if (!cholesky(G, F, r)) return false;
    cholesky_solve(F, g, r);
    double top = 0.0;
    for (int t = 0; t < q; ++t) {
        c[t] = 0.0;
        for (int a = 0; a < r; ++a) c[t] += basis[(long long)a * q + t] * g[a];
        top = fmax(top, fabs(c[t]));
    }
    for (int t = 0; t < q; ++t)
        if (fabs(c[t]) < 1e-12 * top) c[t] = 0.0;
    bool any = false;
    for (long long run = 0; run < fit.design.runs; ++run) {
        if (!run_informative(fit, run)) continue;
        any = true;
        if (!(fabs(dot(run_row(fit, run), c, q) - 1.0) < 1e-8)) return false;
    }
    return any;
}

void set_theta(SafeguardedFit &fit, const double *beta, double scale, int column, const double *c,
               double sd) {
    double *alpha = alpha_of(fit);
    for (int r = 0; r < fit.p; ++r) fit.theta[r] = beta[r] * scale;
    for (int t = 0; t < fit.q; ++t) alpha[t] = 0.0;
    if (column < 0) {
        for (int t = 0; t < fit.q; ++t) alpha[t] = c[t] * log(sd);
        return;
    }
    const double z = run_row(fit, 0)[column];
    alpha[column] = log(sd) / z;
}

/* Whether every SD can be moved together: along a constant column of Z,
 * or along a combination c of its columns. */
bool movable_sd(SafeguardedFit &fit, int *column, double *c) {
    if (fit.design.runs == 0) return false;
    *column = constant_sd_column(fit);
    return *column >= 0 || constant_combination(fit, c);
}

bool clean_pass(const SafeguardedFit &fit) {
    return isfinite(fit.logL) && fit.deconvolution_failures == 0 && fit.mode_failures == 0;
}

/* The best of a few interior points against the boundary value; true (with
 * the record at that point, its pass done) when one is higher. */
bool restart_inside(SafeguardedFit &fit, const double *beta, double to_beat) {
    int column;
    double *c = fit.sd_space.combination;
    if (fit.restarts >= kMaxRestarts || !movable_sd(fit, &column, c)) return false;
    double best = to_beat + 1e-8 * (1.0 + fabs(to_beat)), best_sd = 0.0;
    const bool conditional = fit.settings.model == 2;
    for (double sd : kTrialSD) {
        const double scale = conditional ? sqrt(1.0 + kAttenuation * sd * sd) : 1.0;
        set_theta(fit, beta, scale, column, c, sd);
        policy_pass(fit, true);
        if (clean_pass(fit) && fit.logL > best) {
            best = fit.logL;
            best_sd = sd;
        }
    }
    if (best_sd == 0.0) return false;
    set_theta(fit, beta, conditional ? sqrt(1.0 + kAttenuation * best_sd * best_sd) : 1.0, column, c,
              best_sd);
    fit.restarts = fit.restarts + 1;
    policy_pass(fit, false);
    return true;
}

/* Every SD at 0: the logistic fit, or a restart inside. */
int full_boundary(SafeguardedFit &fit) {
    const int p = fit.p, q = fit.q;
    const EdgeWork &w = fit.edge;
    double *beta = w.beta, *grad = w.grad, *trial = w.trial, *info = w.info, *factor = w.factor;
    if (!logistic_fit(*fit.provider, p, beta, grad, trial, info, factor)) return -1;
    double boundary;
    if (!fit.provider->logistic_sums(beta, &boundary, nullptr, nullptr)) return -1;
    if (restart_inside(fit, beta, boundary)) return kRestarted;

    double *alpha = alpha_of(fit);
    memcpy(fit.theta, beta, (size_t)p * sizeof(double));
    const int column = q == 1 ? constant_sd_column(fit) : -1;
    if (column == 0) {
        /* exp(-800) is 0 in double: the pass is that of the logistic model. */
        alpha[0] = -800.0 / run_row(fit, 0)[0];
        fit.alpha_infinite = true;
    } else if (q > 1 && constant_combination(fit, fit.constant_combination)) {
        /* Every sigma_ij exp(-800), 0 in double, along the combination. */
        for (int t = 0; t < q; ++t) alpha[t] = -800.0 * fit.constant_combination[t];
        fit.alpha_infinite = true;
    }
    for (int t = 0; t < q; ++t) fit.diverging[p + t] = 1;
    policy_pass(fit, false);
    return QB_BOUNDARY;
}

/* ---- Some SDs at 0 and others not: the fit with those held at 0. ----
 *
 * The rows whose sigma vanishes (the set V) leave the likelihood through
 * sigma only, and with sigma = 0 exactly they carry no alpha derivative.
 * The likelihood is then a function of beta and of the log SDs of the
 * other rows, Z_nv alpha, alone: the free SD directions are the row space
 * of Z_nv, with an orthonormal basis P, and alpha = P gamma + t v, v in
 * the null space of Z_nv with Z_i v < 0 for every row of V, t large
 * enough that those rows' log SD is below -800.  The fit maximises over
 * (beta, gamma) by Newton steps with step-halving, and then tries a few
 * interior SDs of the vanished rows against it; a higher one restarts the
 * whole fit from there. */

/* Whether the vanished rows of the current fit hold the row z: its log SD
 * falls along the drift. */
bool vanished_row(const SafeguardedFit &fit, const double *z) {
    const VanishedSds &vs = fit.vanished;
    double s = 0.0, size = 0.0;
    for (int t = 0; t < fit.q; ++t) {
        s += z[t] * vs.drift[t];
        size += fabs(z[t]);
    }
    return s < -1e-8 * size;
}

/* alpha = P gamma + t v with the vanished rows' log SD at most `target`
 * (or, at_most false, the largest of them at target: an interior SD). */
void place_alpha(SafeguardedFit &fit, const double *gamma, double target, bool at_most) {
    const VanishedSds &vs = fit.vanished;
    const int q = fit.q;
    double *alpha = alpha_of(fit);
    for (int t = 0; t < q; ++t) {
        double a = 0.0;
        for (int k = 0; k < vs.free; ++k) a += vs.basis[(long long)k * q + t] * gamma[k];
        alpha[t] = a;
    }
    double shift = at_most ? 0.0 : -HUGE_VAL;
    for (long long r = 0; r < fit.design.runs; ++r) {
        const double *z = run_row(fit, r);
        if (!vanished_row(fit, z)) continue;
        const double need = (dot(z, alpha, q) - target) / -dot(z, vs.drift, q);
        shift = fmax(shift, need);
    }
    if (!isfinite(shift)) shift = 0.0;
    for (int t = 0; t < q; ++t) alpha[t] += shift * vs.drift[t];
}

const double kVanishedLogSD = -800.0;

/* The held SDs from the rows below threshold: true when they can be held
 * at 0 with the others free (a drift exists).  runs[r] is set for the runs
 * with trials whose SD stays. */
bool hold_vanishing(SafeguardedFit &fit, double threshold, unsigned char *runs) {
    const int q = fit.q;
    VanishedSds &vs = fit.vanished;
    if (q < 2) return false;
    const double *alpha = alpha_of(fit);
    bool any_held = false, any_free = false;
    for (long long r = 0; r < fit.design.runs; ++r) {
        runs[r] = 0;
        if (!run_informative(fit, r)) continue;
        const bool held = exp(dot(run_row(fit, r), alpha, q)) < threshold;
        runs[r] = !held;
        any_held = any_held || held;
        any_free = any_free || !held;
    }
    if (!any_held || !any_free) return false;
    double *null = fit.sd_space.null;
    int k;
    row_space(fit, runs, vs.basis, null, &k);
    if (k == 0 || k == q) return false;
    /* v = -(the vanished rows' sum projected on the null space). */
    double *sum = fit.sd_space.sum, top = 0.0;
    memset(sum, 0, (size_t)q * sizeof(double));
    for (long long r = 0; r < fit.design.runs; ++r) {
        if (!run_informative(fit, r) || runs[r]) continue;
        const double *z = run_row(fit, r);
        for (long long c = 0; c < fit.design.counts[r]; ++c)
            for (int t = 0; t < q; ++t) sum[t] += z[t];
    }
    for (int t = 0; t < q; ++t) vs.drift[t] = 0.0;
    for (int j = 0; j < q - k; ++j) {
        double d = 0.0;
        for (int t = 0; t < q; ++t) d += null[(long long)j * q + t] * sum[t];
        for (int t = 0; t < q; ++t) vs.drift[t] -= d * null[(long long)j * q + t];
    }
    for (int t = 0; t < q; ++t) top = fmax(top, fabs(vs.drift[t]));
    if (!(top > 0.0)) return false;
    for (int t = 0; t < q; ++t) {
        vs.drift[t] /= top;
        if (fabs(vs.drift[t]) < 1e-12) vs.drift[t] = 0.0;
    }
    vs.free = k;
    /* Every vanishing row must fall along the drift, and no other row; no
     * row (one without trials included) may rise along it. */
    for (long long r = 0; r < fit.design.runs; ++r) {
        const double *z = run_row(fit, r);
        double rise = 0.0, size = 0.0;
        for (int t = 0; t < q; ++t) {
            rise += z[t] * vs.drift[t];
            size += fabs(z[t]);
        }
        if (rise > 1e-8 * size) return false;
        if (run_informative(fit, r) && vanished_row(fit, z) != !runs[r]) return false;
    }
    return true;
}

/* The parameters of the held fit: beta, then gamma = P^T alpha. */
void held_parameters(const SafeguardedFit &fit, double *phi) {
    const int p = fit.p, q = fit.q;
    const VanishedSds &vs = fit.vanished;
    const double *alpha = alpha_of(fit);
    memcpy(phi, fit.theta, (size_t)p * sizeof(double));
    for (int k = 0; k < vs.free; ++k) {
        double g = 0.0;
        for (int t = 0; t < q; ++t) g += vs.basis[(long long)k * q + t] * alpha[t];
        phi[p + k] = g;
    }
}

void set_held(SafeguardedFit &fit, const double *phi, double target, bool at_most) {
    memcpy(fit.theta, phi, (size_t)fit.p * sizeof(double));
    place_alpha(fit, phi + fit.p, target, at_most);
}

/* J^T M J into A (k x k), J = diag(I_p, P): M's (beta, gamma) block,
 * by blocks: M_bb, M_ba P and P^T M_aa P. */
void project_information(const SafeguardedFit &fit, const double *M, double *A, int k) {
    const int p = fit.p, q = fit.q, np = fit.npar, r = fit.vanished.free;
    const double *P = fit.vanished.basis;
    for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) A[(long long)a * k + b] = M[(long long)a * np + b];
    for (int a = 0; a < p; ++a)
        for (int c = 0; c < r; ++c) {
            double s = 0.0;
            for (int t = 0; t < q; ++t) s += M[(long long)a * np + p + t] * P[(long long)c * q + t];
            A[(long long)a * k + p + c] = s;
            double u = 0.0;
            for (int t = 0; t < q; ++t) u += P[(long long)c * q + t] * M[(long long)(p + t) * np + a];
            A[(long long)(p + c) * k + a] = u;
        }
    for (int c = 0; c < r; ++c)
        for (int e = 0; e < r; ++e) {
            double s = 0.0;
            for (int t = 0; t < q; ++t) {
                double row = 0.0;
                for (int u = 0; u < q; ++u) row += M[(long long)(p + t) * np + p + u] * P[(long long)e * q + u];
                s += P[(long long)c * q + t] * row;
            }
            A[(long long)(p + c) * k + p + e] = s;
        }
}

void project_score(const SafeguardedFit &fit, double *g) {
    const int p = fit.p, q = fit.q;
    memcpy(g, fit.U, (size_t)p * sizeof(double));
    for (int k = 0; k < fit.vanished.free; ++k) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += fit.vanished.basis[(long long)k * q + t] * fit.U[p + t];
        g[p + k] = s;
    }
}

/* The Newton step of the held fit into step: the observed information, or
 * the outer product of the scores with a growing ridge. */
bool held_direction(const SafeguardedFit &fit, double *step, double *A, double *F, int k) {
    project_score(fit, step);
    project_information(fit, fit.H, A, k);
    if (cholesky(A, F, k)) {
        cholesky_solve(F, step, k);
        return true;
    }
    project_information(fit, fit.B, A, k);
    double scale = 0.0;
    for (int a = 0; a < k; ++a) scale = fmax(scale, fabs(A[(long long)a * k + a]));
    double ridge = 1e-8 * (scale > 0.0 ? scale : 1.0);
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (cholesky(A, F, k)) {
            cholesky_solve(F, step, k);
            return true;
        }
        for (int a = 0; a < k; ++a) A[(long long)a * k + a] += ridge;
        ridge *= 10.0;
    }
    return false;
}

/* The largest SD of the rows not held, relative to the threshold: whether
 * they vanish too. */
bool free_rows_vanish(const SafeguardedFit &fit, double threshold, bool *all) {
    bool any = false;
    *all = true;
    const double *alpha = alpha_of(fit);
    for (long long r = 0; r < fit.design.runs; ++r) {
        const double *z = run_row(fit, r);
        if (!run_informative(fit, r) || vanished_row(fit, z)) continue;
        const bool small = exp(dot(z, alpha, fit.q)) < threshold;
        any = any || small;
        *all = *all && small;
    }
    return any;
}

/* fit_held: more SDs vanish while the others are held. */
const int kMoreVanish = -4;

void notify(const SafeguardedFit &fit, const char *information) {
    if (fit.listener != nullptr) fit.listener->iteration(fit, information, 1.0, 0);
}

/* Maximises over (beta, gamma) with the vanished SDs at 0, from the
 * current point; the record ends at the pass of the held maximum.  Returns
 * QB_CONVERGED, QB_ITERATION_LIMIT, QB_NO_ASCENT or QB_INTERRUPTED, or
 * kMoreVanish when the SDs of other rows fall below threshold too. */
int fit_held(SafeguardedFit &fit, double threshold) {
    const int k = fit.p + fit.vanished.free;
    const EdgeWork &w = fit.edge;
    double *phi = w.kept, *step = w.beta, *phi0 = w.grad, *A = w.info, *F = w.factor;
    held_parameters(fit, phi);
    set_held(fit, phi, kVanishedLogSD, true);
    policy_pass(fit, false);
    for (;;) {
        if (policy_cancelled(fit)) return QB_INTERRUPTED;
        if (!held_direction(fit, step, A, F, k)) return QB_NO_ASCENT;
        double dmax = 0.0;
        for (int a = 0; a < k; ++a) dmax = fabs(step[a]) > dmax || isnan(step[a]) ? fabs(step[a]) : dmax;
        fit.dmax = dmax;
        notify(fit, "observed");
        if (dmax < fit.settings.tol) return clean_pass(fit) ? QB_CONVERGED : QB_FAILURES;
        if (!(dmax < HUGE_VAL)) return QB_NO_ASCENT;
        if (fit.iter >= fit.settings.maxiter) return QB_ITERATION_LIMIT;
        const double before = fit.logL;
        const long long failures_before = fit.deconvolution_failures + fit.mode_failures;
        memcpy(phi0, phi, (size_t)k * sizeof(double));
        double length = 1.0;
        bool accepted = false;
        for (int halvings = 0; halvings <= 30 && !accepted; ++halvings, length *= 0.5) {
            if (policy_cancelled(fit)) return QB_INTERRUPTED;
            for (int a = 0; a < k; ++a) phi[a] = phi0[a] + length * step[a];
            set_held(fit, phi, kVanishedLogSD, true);
            policy_pass(fit, true);
            accepted = isfinite(fit.logL) &&
                       fit.deconvolution_failures + fit.mode_failures <= failures_before &&
                       fit.logL >= before - 1e-12 * (1.0 + fabs(before));
        }
        if (!accepted) memcpy(phi, phi0, (size_t)k * sizeof(double));
        set_held(fit, phi, kVanishedLogSD, true);
        policy_pass(fit, false);
        if (!accepted) return QB_NO_ASCENT;
        fit.iter = fit.iter + 1;
        bool all;
        if (free_rows_vanish(fit, threshold, &all)) return kMoreVanish;
    }
}

/* Interior SDs of the vanished rows against the held maximum; true (the
 * held record released, the record at the best point, its pass done) when
 * one is higher. */
bool restart_held(SafeguardedFit &fit) {
    /* A restart needs iterations left to climb from its point. */
    if (fit.vanished.restarts >= kMaxHeldRestarts || fit.iter >= fit.settings.maxiter) return false;
    double *phi = fit.edge.kept;
    held_parameters(fit, phi);
    const double to_beat = fit.logL + 1e-8 * (1.0 + fabs(fit.logL));
    double best = to_beat, best_sd = 0.0;
    for (double sd : kHeldTrialSD) {
        set_held(fit, phi, log(sd), false);
        policy_pass(fit, true);
        if (clean_pass(fit) && fit.logL > best) {
            best = fit.logL;
            best_sd = sd;
        }
    }
    if (best_sd == 0.0) {
        set_held(fit, phi, kVanishedLogSD, true);
        policy_pass(fit, false);
        return false;
    }
    set_held(fit, phi, log(best_sd), false);
    fit.vanished.on = false;
    fit.vanished.restarts = fit.vanished.restarts + 1;
    policy_pass(fit, false);
    return true;
}

/* The held fit from the current point; a status of the fit (the held
 * maximum reported as QB_BOUNDARY), kRestarted, kCannotHold when the
 * vanishing SDs cannot be held alone, or -1 when holding them ends lower
 * than the current point (the record then as it was). */
int held_boundary(SafeguardedFit &fit, double threshold) {
    const int p = fit.p, q = fit.q, np = fit.npar;
    unsigned char *runs = fit.held_runs;
    const size_t flags = (size_t)fit.design.runs + 1;
    memset(runs, 0, flags);
    fit.vanished.on = false;
    const bool held = hold_vanishing(fit, threshold, runs);
    if (!held) return kCannotHold;
    double *saved = fit.edge.trial;
    memcpy(saved, fit.theta, (size_t)np * sizeof(double));
    const double before = fit.logL;
    const int iter = fit.iter;
    fit.vanished.on = true;
    int status = fit_held(fit, threshold);
    for (int round = 0; status == kMoreVanish; ++round) {
        bool all;
        free_rows_vanish(fit, threshold, &all);
        fit.vanished.on = false;
        if (all || round >= q) {
            /* Every SD vanishes: the logistic fit (or a restart inside). */
            return full_boundary(fit);
        }
        memset(runs, 0, flags);
        const bool more = hold_vanishing(fit, threshold, runs);
        if (!more) return full_boundary(fit);
        fit.vanished.on = true;
        status = fit_held(fit, threshold);
    }
    if (status == QB_INTERRUPTED) return status;
    if (isfinite(before) && !(fit.logL >= before - 1e-8 * (1.0 + fabs(before)))) {
        /* Holding them at 0 ends lower than the point they came from: the
         * SDs do not vanish there. */
        fit.vanished.on = false;
        fit.vanished.refused = true;
        memcpy(fit.theta, saved, (size_t)np * sizeof(double));
        fit.iter = iter;
        policy_pass(fit, false);
        return -1;
    }
    if ((status == QB_CONVERGED || status == QB_NO_ASCENT) && restart_held(fit)) return kRestarted;
    for (int t = 0; t < q; ++t) fit.diverging[p + t] = fit.vanished.drift[t] != 0.0 ? 1 : 0;
    fit.boundary_partial = true;
    return status == QB_CONVERGED ? QB_BOUNDARY : status;
}

/* Some SDs at 0 and others not (q > 1), where they cannot be held: the
 * SD-model coefficients where they are, the direction in which they run
 * off kept for the covariance. */
int partial_boundary(SafeguardedFit &fit, const double *step) {
    const int p = fit.p, q = fit.q;
    double *v = fit.edge.kept, norm = 0.0;
    for (int t = 0; t < q; ++t) norm += step[p + t] * step[p + t];
    norm = sqrt(norm);
    if (!(norm > 0.0) || !isfinite(norm)) return -1;
    for (int t = 0; t < q; ++t) {
        v[t] = step[p + t] / norm;
        if (fabs(v[t]) > 0.1) fit.diverging[p + t] = 1;
    }
    fit.boundary_partial = true;
    return QB_BOUNDARY;
}

/* A fit with parameters held fixed (a profile) keeps them where the caller
 * put them: no restart and no boundary fit, which would move them. */
bool holds_parameters(const SafeguardedFit &fit) {
    if (fit.settings.fixed == nullptr) return false;
    for (int k = 0; k < fit.npar; ++k)
        if (fit.settings.fixed[k] != 0) return true;
    return false;
}

/* Whether the SD's edge can be handled at all: the provider knows the SD
 * design's rows (without them no boundary fit is made, and the iteration
 * ends with a status of its own). */
bool edges_known(const SafeguardedFit &fit) { return fit.has_design && fit.design.runs > 0; }

}  // namespace

int escape_stall(SafeguardedFit &fit) {
    const int p = fit.p, np = fit.npar;
    int column;
    double *c = fit.sd_space.combination;
    if (holds_parameters(fit) || fit.q == 0 || fit.provider->cluster_count() == 0 ||
        fit.restarts >= kMaxRestarts || !edges_known(fit) || !movable_sd(fit, &column, c))
        return -1;
    const EdgeWork &w = fit.edge;
    double *theta = w.kept, *beta = w.beta, *grad = w.grad, *trial = w.trial;
    double *info = w.info, *factor = w.factor;
    const double current = isfinite(fit.logL) ? fit.logL : -HUGE_VAL;
    memcpy(theta, fit.theta, (size_t)np * sizeof(double));
    if (logistic_fit(*fit.provider, p, beta, grad, trial, info, factor) &&
        restart_inside(fit, beta, current))
        return kRestarted;
    memcpy(fit.theta, theta, (size_t)np * sizeof(double));
    policy_pass(fit, false);
    return -1;
}

int sd_boundary(SafeguardedFit &fit, const double *step, bool stalled) {
    if (holds_parameters(fit) || fit.q == 0 || fit.settings.lambda != 0.0 ||
        fit.provider->cluster_count() == 0 || !edges_known(fit))
        return -1;
    double lo, hi, spread;
    if (!sd_range(fit, &lo, &hi, &spread)) return -1;
    const double threshold = kBoundarySD * fmax(1.0, fmin(spread, 100.0));
    if (hi < (stalled ? kStalledSD : threshold)) return full_boundary(fit);
    /* A stall with some SDs close to 0: the fit with those at 0, kept when
     * it is not lower. */
    if (fit.q > 1 && stalled && lo < kStalledSD) {
        const int held = held_boundary(fit, kStalledSD);
        return held == kCannotHold ? -1 : held;
    }
    /* Only some SDs vanish: held at 0, unless that was lower before. */
    if (fit.q > 1 && lo < threshold && !stalled && !fit.vanished.refused) {
        const int held = held_boundary(fit, threshold);
        if (held != kCannotHold) return held;
    }
    /* They cannot be held alone, and the step takes them further down. */
    if (fit.q > 1 && lo < threshold && !stalled) {
        bool heading_down = false;
        const double *alpha = alpha_of(fit);
        for (long long r = 0; r < fit.design.runs && !heading_down; ++r) {
            const double *z = run_row(fit, r);
            if (!run_informative(fit, r) || exp(dot(z, alpha, fit.q)) >= threshold) continue;
            double s = 0.0;
            for (int t = 0; t < fit.q; ++t) s += z[t] * step[fit.p + t];
            if (s < 0.0) heading_down = true;
        }
        if (heading_down) return partial_boundary(fit, step);
    }
    return -1;
}

bool at_boundary(const SafeguardedFit &fit, int status) {
    return status == QB_BOUNDARY || fit.vanished.on;
}

void boundary_covariance(SafeguardedFit &fit, double *out) {
    const int p = fit.p, np = fit.npar;
    /* The basis P of the directions that stay: beta's, and for a partial
     * boundary alpha's orthogonal to the direction that runs off. */
    double *P = fit.edge.info, *M = fit.edge.factor, *F = fit.edge.reduced_factor;
    int k = 0;
    memset(P, 0, (size_t)np * np * sizeof(double));
    for (int r = 0; r < p; ++r) P[(long long)r * np + k++] = 1.0;
    const bool held = fit.vanished.on;
    if (held)
        for (int c = 0; c < fit.vanished.free; ++c, ++k)
            for (int t = 0; t < fit.q; ++t)
                P[(long long)(p + t) * np + k] = fit.vanished.basis[(long long)c * fit.q + t];
    if (fit.boundary_partial && !held) {
        const double *v = fit.edge.kept;
        double *col = fit.sd_space.column;
        for (int t = 0; t < fit.q && k < np - 1; ++t) {
            for (int s = 0; s < fit.q; ++s) col[s] = (s == t ? 1.0 : 0.0);
            /* Gram-Schmidt against v and the alpha columns kept so far. */
            double d = 0.0;
            for (int s = 0; s < fit.q; ++s) d += col[s] * v[s];
            for (int s = 0; s < fit.q; ++s) col[s] -= d * v[s];
            for (int c = p; c < k; ++c) {
                double e = 0.0;
                for (int s = 0; s < fit.q; ++s) e += col[s] * P[(long long)(p + s) * np + c];
                for (int s = 0; s < fit.q; ++s) col[s] -= e * P[(long long)(p + s) * np + c];
            }
            double norm = 0.0;
            for (int s = 0; s < fit.q; ++s) norm += col[s] * col[s];
            norm = sqrt(norm);
            if (norm < 1e-8) continue;
            for (int s = 0; s < fit.q; ++s) P[(long long)(p + s) * np + k] = col[s] / norm;
            ++k;
        }
    }
    /* M = P^T (H + lambda I) P, k x k. */
    const double *H = fit.H;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) {
            double s = 0.0;
            /* Terms with a zero in P are left out: H's rows of a vanished
             * SD need not be finite. */
            for (int r = 0; r < np; ++r) {
                const double pra = P[(long long)r * np + a];
                if (pra == 0.0) continue;
                for (int c = 0; c < np; ++c) {
                    const double pcb = P[(long long)c * np + b];
                    if (pcb == 0.0) continue;
                    s += pra * (H[(long long)r * np + c] + (r == c ? fit.settings.lambda : 0.0)) * pcb;
                }
            }
            M[(long long)a * k + b] = s;
        }
    const bool pd = cholesky(M, F, k);
    for (long long e = 0; e < (long long)np * np; ++e) out[e] = NAN;
    if (!pd) return;
    if (held) {
        /* P M^-1 P^T whole: the SD coefficients of the free directions
         * have their variances; a coordinate that no free direction moves
         * has none. */
        double *col = fit.edge.kept, *full = fit.edge.grad;
        for (int b = 0; b < k; ++b) {
            for (int a = 0; a < k; ++a) col[a] = a == b ? 1.0 : 0.0;
            cholesky_solve(F, col, k);
            for (int r = 0; r < np; ++r) {
                double s = 0.0;
                for (int a = 0; a < k; ++a) s += P[(long long)r * np + a] * col[a];
                full[r] = s;
            }
            /* out += full P[:, b]^T */
            for (int c = 0; c < np; ++c) {
                const double pcb = P[(long long)c * np + b];
                if (pcb == 0.0) continue;
                for (int r = 0; r < np; ++r) {
                    double &e = out[(long long)c * np + r];
                    e = (isnan(e) ? 0.0 : e) + full[r] * pcb;
                }
            }
        }
        for (int t = 0; t < fit.q; ++t) {
            double moved = 0.0;
            for (int a = 0; a < k; ++a) moved = fmax(moved, fabs(P[(long long)(p + t) * np + a]));
            for (int r = 0; r < np; ++r) {
                const bool none = !(moved > 1e-12);
                if (none) out[(long long)(p + t) * np + r] = out[(long long)r * np + p + t] = NAN;
            }
        }
        for (int i = 0; i < np; ++i)
            for (int j = 0; j < i; ++j) {
                const double v = 0.5 * (out[(long long)j * np + i] + out[(long long)i * np + j]);
                out[(long long)j * np + i] = out[(long long)i * np + j] = v;
            }
        return;
    }
    /* P's first p columns are beta's unit vectors and its others have no
     * beta part, so beta's block of P M^-1 P^T is that of M^-1. */
    double *col = fit.edge.beta;
    for (int b = 0; b < p; ++b) {
        for (int a = 0; a < k; ++a) col[a] = a == b ? 1.0 : 0.0;
        cholesky_solve(F, col, k);
        for (int i = 0; i < p; ++i) out[(long long)b * np + i] = col[i];
    }
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            const double v = 0.5 * (out[(long long)j * np + i] + out[(long long)i * np + j]);
            out[(long long)j * np + i] = out[(long long)i * np + j] = v;
        }
}

void boundary_alpha(const SafeguardedFit &fit, double *out) {
    const int q = fit.q;
    const double *alpha = fit.theta + fit.p;
    if (fit.vanished.on) {
        const VanishedSds &vs = fit.vanished;
        for (int t = 0; t < q; ++t) {
            double a = 0.0;
            for (int k = 0; k < vs.free; ++k) {
                double g = 0.0;
                for (int u = 0; u < q; ++u) g += vs.basis[(long long)k * q + u] * alpha[u];
                a += vs.basis[(long long)k * q + t] * g;
            }
            out[t] = vs.drift[t] < 0.0 ? -HUGE_VAL : vs.drift[t] > 0.0 ? HUGE_VAL : a;
        }
        return;
    }
    for (int t = 0; t < q; ++t) {
        if (!fit.alpha_infinite) out[t] = alpha[t];
        else if (q == 1) out[t] = -HUGE_VAL;
        else {
            const double c = fit.constant_combination[t];
            out[t] = c > 0.0 ? -HUGE_VAL : c < 0.0 ? HUGE_VAL : 0.0;
        }
    }
}

}  // namespace qb
