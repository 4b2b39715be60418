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

#include "../host/host.h"
#include "../matrix/dense_solve.h"
#include "../matrix/matrix.h"
#include "binomial.h"
#include "fit_state.h"
#include "quibra_fit.h"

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

/* Observation j of cluster i: its row of the working data. */
long long row_of(const FitState *st, int i, int j) { return (long long)st->cluster_begin[i] + j; }

/* Visits every observation by its cluster and its place in it. */
template <typename F>
void each_observation(const FitState *st, F f) {
    for (int i = 0; i < st->nclust; ++i)
        for (int j = 0; j < cluster_size(st, i); ++j) f(i, j);
}

double log_sigma(const FitState *st, int i, int j) {
    return log_sd(st, st->alpha->data, row_of(st, i, j));
}

bool informative(const FitState *st, int i, int j) { return st->n[row_of(st, i, j)] > 0.0; }

/* The smallest and largest sigma_ij, and the SD of the linear predictor. */
void sd_range(const FitState *st, double *lo, double *hi, double *spread) {
    double a = HUGE_VAL, b = -HUGE_VAL, sum = 0.0, sum2 = 0.0;
    long long count = 0;
    each_observation(st, [&](int i, int j) {
        if (!informative(st, i, j)) return;
        const double ls = log_sigma(st, i, j), e = linear_predictor(st, st->beta->data, row_of(st, i, j));
        a = fmin(a, ls);
        b = fmax(b, ls);
        sum += e;
        sum2 += e * e;
        ++count;
    });
    *lo = exp(a);
    *hi = exp(b);
    const double mean = count > 0 ? sum / count : 0.0;
    *spread = count > 1 ? sqrt(fmax(0.0, sum2 / count - mean * mean)) : 0.0;
}

/* The column of Z that is one positive constant, or -1. */
int constant_sd_column(const FitState *st) {
    for (int t = 0; t < st->q; ++t) {
        double first = NAN;
        bool constant = true;
        each_observation(st, [&](int i, int j) {
            const double z = z_row(st, row_of(st, i, j))[t];
            if (isnan(first)) first = z;
            else if (z != first) constant = false;
        });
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

double z_dot(const FitState *st, long long row, const double *v) {
    return log_sd(st, v, row);
}

/* Whether the rows of Z whose flag (by row; NULL: every informative row)
 * is set span a space; the orthonormal basis of their row space into basis
 * (q x *rank), its complement into null (q x (q - *rank)). */
void row_space(const FitState *st, const bool *rows, double *basis, double *null, int *rank) {
    const int q = st->q;
    const SdSpaceWork &w = st->safeguarded.sd_space;
    double *G = w.gram, *V = w.vectors, *values = w.values;
    memset(G, 0, (size_t)q * q * sizeof(double));
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0) || (rows != nullptr && !rows[row])) continue;
        const Row z = z_row(st, row);
        for (int a = 0; a < q; ++a)
            for (int b = 0; b < q; ++b) G[b * q + a] += z[a] * z[b];
    }
    symmetric_eigen(G, V, values, q);
    const double top = q > 0 ? values[0] : 0.0;
    int r = 0;
    while (r < q && top > 0.0 && values[r] > 1e-10 * top) ++r;
    *rank = r;
    if (basis != nullptr) memcpy(basis, V, (size_t)r * q * sizeof(double));
    if (null != nullptr) memcpy(null, V + (long long)r * q, (size_t)(q - r) * q * sizeof(double));
}

/* A combination c of Z's columns that is 1 on every informative row (every
 * SD moves together along it), by least squares; false where none is. */
bool constant_combination(const FitState *st, double *c) {
    const int q = st->q;
    if (q == 0) return false;
    const SdSpaceWork &work = st->safeguarded.sd_space;
    double *basis = work.basis;
    int r;
    row_space(st, nullptr, basis, nullptr, &r);
    if (r == 0) return false;
    /* c = basis (Z basis)^+ 1: the least-squares fit within the row space,
     * whose coordinates are orthogonal; solved by the normal equations of
     * the r coordinates. */
    double *G = work.normal, *F = work.factor, *g = work.rhs, *w = work.coords;
    memset(G, 0, (size_t)q * q * sizeof(double));
    memset(g, 0, (size_t)q * sizeof(double));
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0)) continue;
        for (int a = 0; a < r; ++a) w[a] = z_dot(st, row, basis + (long long)a * q);
        for (int a = 0; a < r; ++a) {
            g[a] += w[a];
            for (int b = 0; b < r; ++b) G[a * r + b] += w[a] * w[b];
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
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0)) continue;
        any = true;
        if (!(fabs(z_dot(st, row, c) - 1.0) < 1e-8)) return false;
    }
    return any;
}

void set_theta(FitState *st, const double *beta, double scale, int column, const double *c,
               double sd) {
    for (int r = 0; r < st->p; ++r) st->beta->data[r] = beta[r] * scale;
    for (int t = 0; t < st->q; ++t) st->alpha->data[t] = 0.0;
    if (column < 0) {
        for (int t = 0; t < st->q; ++t) st->alpha->data[t] = c[t] * log(sd);
        return;
    }
    const double z = z_row(st, 0)[column];
    st->alpha->data[column] = log(sd) / z;
}

/* Whether every SD can be moved together: along a constant column of Z,
 * or along a combination c of its columns. */
bool movable_sd(const FitState *st, int *column, double *c) {
    *column = constant_sd_column(st);
    return *column >= 0 || constant_combination(st, c);
}

/* The best of a few interior points against the boundary value; true (with
 * the state at that point, its pass done) when one is higher. */
bool restart_inside(FitState *st, const double *beta, double to_beat) {
    int column;
    double *c = st->safeguarded.sd_space.combination;
    if (st->safeguarded.restarts >= kMaxRestarts || !movable_sd(st, &column, c)) return false;
    double best = to_beat + 1e-8 * (1.0 + fabs(to_beat)), best_sd = 0.0;
    st->value_only = true;
    for (double sd : kTrialSD) {
        const double scale =
            st->model == MODEL_CONDITIONAL ? sqrt(1.0 + kAttenuation * sd * sd) : 1.0;
        set_theta(st, beta, scale, column, c, sd);
        run_all_clusters(st);
        if (isfinite(st->logL) && st->deconvolution_failures == 0 && st->mode_failures == 0 &&
            st->logL > best) {
            best = st->logL;
            best_sd = sd;
        }
    }
    st->value_only = false;
    if (best_sd == 0.0) return false;
    set_theta(st, beta, st->model == MODEL_CONDITIONAL ? sqrt(1.0 + kAttenuation * best_sd * best_sd)
                                                      : 1.0,
              column, c, best_sd);
    st->safeguarded.restarts = st->safeguarded.restarts + 1;
    run_all_clusters(st);
    return true;
}

/* Every SD at 0: the logistic fit, or a restart inside. */
int full_boundary(FitState *st) {
    const int p = st->p;
    const EdgeWork &w = st->safeguarded.edge;
    double *beta = w.beta, *grad = w.grad, *trial = w.trial, *info = w.info, *factor = w.factor;
    if (!logistic_fit(st, beta, grad, trial, info, factor)) return -1;
    const double boundary = logistic_pass(st, beta, nullptr, nullptr);
    if (restart_inside(st, beta, boundary)) return kRestarted;

    memcpy(st->beta->data, beta, (size_t)p * sizeof(double));
    const int column = st->q == 1 ? constant_sd_column(st) : -1;
    if (column == 0) {
        /* exp(-800) is 0 in double: the pass is that of the logistic model. */
        st->alpha->data[0] = -800.0 / z_row(st, 0)[0];
        st->safeguarded.alpha_infinite = true;
    } else if (st->q > 1 &&
               constant_combination(st, st->safeguarded.constant_combination)) {
        /* Every sigma_ij exp(-800), 0 in double, along the combination. */
        for (int t = 0; t < st->q; ++t) st->alpha->data[t] = -800.0 * st->safeguarded.constant_combination[t];
        st->safeguarded.alpha_infinite = true;
    }
    for (int t = 0; t < st->q; ++t) st->safeguarded.diverging[p + t] = 1;
    run_all_clusters(st);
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

/* Whether the vanished rows of the current fit hold row `row`: its log SD
 * falls along the drift. */
bool vanished_row(const FitState *st, long long row) {
    const VanishedSds &vs = st->safeguarded.vanished;
    const Row z = z_row(st, row);
    double s = 0.0, size = 0.0;
    for (int t = 0; t < st->q; ++t) {
        s += z[t] * vs.drift[t];
        size += fabs(z[t]);
    }
    return s < -1e-8 * size;
}

/* alpha = P gamma + t v with the vanished rows' log SD at most `target`
 * (or, at_most false, the largest of them at target: an interior SD). */
void place_alpha(FitState *st, const double *gamma, double target, bool at_most) {
    const VanishedSds &vs = st->safeguarded.vanished;
    const int q = st->q;
    double *alpha = st->alpha->data;
    for (int t = 0; t < q; ++t) {
        double a = 0.0;
        for (int k = 0; k < vs.free; ++k) a += vs.basis[(long long)k * q + t] * gamma[k];
        alpha[t] = a;
    }
    double shift = at_most ? 0.0 : -HUGE_VAL;
    for (long long row = 0; row < st->nobs; ++row) {
        if (!vanished_row(st, row)) continue;
        const double need = (z_dot(st, row, alpha) - target) / -z_dot(st, row, vs.drift);
        shift = fmax(shift, need);
    }
    if (!isfinite(shift)) shift = 0.0;
    for (int t = 0; t < q; ++t) alpha[t] += shift * vs.drift[t];
}

const double kVanishedLogSD = -800.0;

/* The held SDs from the rows below threshold: true when they can be held
 * at 0 with the others free (a drift exists). */
bool hold_vanishing(FitState *st, double threshold, bool *rows) {
    const int q = st->q;
    VanishedSds &vs = st->safeguarded.vanished;
    if (q < 2) return false;
    bool any_held = false, any_free = false;
    for (long long row = 0; row < st->nobs; ++row) {
        rows[row] = false;
        if (!(st->n[row] > 0.0)) continue;
        const bool held = exp(z_dot(st, row, st->alpha->data)) < threshold;
        rows[row] = !held;
        any_held = any_held || held;
        any_free = any_free || !held;
    }
    if (!any_held || !any_free) return false;
    double *null = st->safeguarded.sd_space.null;
    int r;
    row_space(st, rows, vs.basis, null, &r);
    if (r == 0 || r == q) return false;
    /* v = -(the vanished rows' sum projected on the null space). */
    double *sum = st->safeguarded.sd_space.sum, top = 0.0;
    memset(sum, 0, (size_t)q * sizeof(double));
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0) || rows[row]) continue;
        const Row z = z_row(st, row);
        for (int t = 0; t < q; ++t) sum[t] += z[t];
    }
    for (int t = 0; t < q; ++t) vs.drift[t] = 0.0;
    for (int k = 0; k < q - r; ++k) {
        double d = 0.0;
        for (int t = 0; t < q; ++t) d += null[(long long)k * q + t] * sum[t];
        for (int t = 0; t < q; ++t) vs.drift[t] -= d * null[(long long)k * q + t];
    }
    for (int t = 0; t < q; ++t) top = fmax(top, fabs(vs.drift[t]));
    if (!(top > 0.0)) return false;
    for (int t = 0; t < q; ++t) {
        vs.drift[t] /= top;
        if (fabs(vs.drift[t]) < 1e-12) vs.drift[t] = 0.0;
    }
    vs.free = r;
    /* Every vanishing row must fall along the drift, and no other row; no
     * row (one without trials included) may rise along it. */
    for (long long row = 0; row < st->nobs; ++row) {
        const Row z = z_row(st, row);
        double rise = 0.0, size = 0.0;
        for (int t = 0; t < q; ++t) {
            rise += z[t] * vs.drift[t];
            size += fabs(z[t]);
        }
        if (rise > 1e-8 * size) return false;
        if (st->n[row] > 0.0 && vanished_row(st, row) != !rows[row]) return false;
    }
    return true;
}

/* The parameters of the held fit: beta, then gamma = P^T alpha. */
void held_parameters(const FitState *st, double *phi) {
    const int p = st->p, q = st->q;
    const VanishedSds &vs = st->safeguarded.vanished;
    memcpy(phi, st->beta->data, (size_t)p * sizeof(double));
    for (int k = 0; k < vs.free; ++k) {
        double g = 0.0;
        for (int t = 0; t < q; ++t) g += vs.basis[(long long)k * q + t] * st->alpha->data[t];
        phi[p + k] = g;
    }
}

void set_held(FitState *st, const double *phi, double target, bool at_most) {
    memcpy(st->beta->data, phi, (size_t)st->p * sizeof(double));
    place_alpha(st, phi + st->p, target, at_most);
}

/* J^T M J into A (k x k), J = diag(I_p, P): M's (beta, gamma) block,
 * by blocks: M_bb, M_ba P and P^T M_aa P. */
void project_information(const FitState *st, const double *M, double *A, int k) {
    const int p = st->p, q = st->q, np = st->npar, r = st->safeguarded.vanished.free;
    const double *P = st->safeguarded.vanished.basis;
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

void project_score(const FitState *st, double *g) {
    const int p = st->p, q = st->q;
    memcpy(g, st->U->data, (size_t)p * sizeof(double));
    for (int k = 0; k < st->safeguarded.vanished.free; ++k) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += st->safeguarded.vanished.basis[(long long)k * q + t] * st->U->data[p + t];
        g[p + k] = s;
    }
}

/* The Newton step of the held fit into step: the observed information, or
 * the outer product of the scores with a growing ridge. */
bool held_direction(FitState *st, double *step, double *A, double *F, int k) {
    project_score(st, step);
    project_information(st, st->H->data, A, k);
    if (cholesky(A, F, k)) {
        cholesky_solve(F, step, k);
        return true;
    }
    project_information(st, st->B, A, k);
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

bool clean_pass(const FitState *st) {
    return isfinite(st->logL) && st->deconvolution_failures == 0 && st->mode_failures == 0;
}

/* The largest SD of the rows not held, relative to the threshold: whether
 * they vanish too. */
bool free_rows_vanish(const FitState *st, double threshold, bool *all) {
    bool any = false;
    *all = true;
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0) || vanished_row(st, row)) continue;
        const bool small = exp(z_dot(st, row, st->alpha->data)) < threshold;
        any = any || small;
        *all = *all && small;
    }
    return any;
}

/* fit_held: more SDs vanish while the others are held. */
const int kMoreVanish = -4;

/* Maximises over (beta, gamma) with the vanished SDs at 0, from the
 * current point; the state ends at the pass of the held maximum.  Returns
 * QB_CONVERGED, QB_ITERATION_LIMIT, QB_NO_ASCENT or QB_INTERRUPTED, or
 * kMoreVanish when the SDs of other rows fall below threshold too. */
int fit_held(FitState *st, double threshold) {
    const int k = st->p + st->safeguarded.vanished.free;
    const EdgeWork &w = st->safeguarded.edge;
    double *phi = w.kept, *step = w.beta, *phi0 = w.grad, *A = w.info, *F = w.factor;
    held_parameters(st, phi);
    set_held(st, phi, kVanishedLogSD, true);
    run_all_clusters(st);
    for (;;) {
        if (fit_cancelled(st)) return QB_INTERRUPTED;
        if (!held_direction(st, step, A, F, k)) return QB_NO_ASCENT;
        double dmax = 0.0;
        for (int a = 0; a < k; ++a) dmax = fabs(step[a]) > dmax || isnan(step[a]) ? fabs(step[a]) : dmax;
        st->dmax = dmax;
        trace_modern_iteration(st, "observed", 1.0, 0);
        if (dmax < st->tol_in) return clean_pass(st) ? QB_CONVERGED : QB_FAILURES;
        if (!(dmax < HUGE_VAL)) return QB_NO_ASCENT;
        if (st->iter >= st->maxiter_in) return QB_ITERATION_LIMIT;
        const double before = st->logL;
        const int failures_before = st->deconvolution_failures + st->mode_failures;
        memcpy(phi0, phi, (size_t)k * sizeof(double));
        double length = 1.0;
        bool accepted = false;
        for (int halvings = 0; halvings <= 30 && !accepted; ++halvings, length *= 0.5) {
            if (fit_cancelled(st)) return QB_INTERRUPTED;
            for (int a = 0; a < k; ++a) phi[a] = phi0[a] + length * step[a];
            set_held(st, phi, kVanishedLogSD, true);
            st->value_only = true;
            run_all_clusters(st);
            st->value_only = false;
            accepted = isfinite(st->logL) &&
                       st->deconvolution_failures + st->mode_failures <= failures_before &&
                       st->logL >= before - 1e-12 * (1.0 + fabs(before));
        }
        if (!accepted) memcpy(phi, phi0, (size_t)k * sizeof(double));
        set_held(st, phi, kVanishedLogSD, true);
        run_all_clusters(st);
        if (!accepted) return QB_NO_ASCENT;
        st->iter = st->iter + 1;
        bool all;
        if (free_rows_vanish(st, threshold, &all)) return kMoreVanish;
    }
}

/* Interior SDs of the vanished rows against the held maximum; true (the
 * held record released, the state at the best point, its pass done) when
 * one is higher. */
bool restart_held(FitState *st) {
    /* A restart needs iterations left to climb from its point. */
    if (st->safeguarded.vanished.restarts >= kMaxHeldRestarts || st->iter >= st->maxiter_in) return false;
    const int np = st->npar;
    double *phi = st->safeguarded.edge.kept;
    held_parameters(st, phi);
    const double to_beat = st->logL + 1e-8 * (1.0 + fabs(st->logL));
    double best = to_beat, best_sd = 0.0;
    st->value_only = true;
    for (double sd : kHeldTrialSD) {
        set_held(st, phi, log(sd), false);
        run_all_clusters(st);
        if (clean_pass(st) && st->logL > best) {
            best = st->logL;
            best_sd = sd;
        }
    }
    st->value_only = false;
    if (best_sd == 0.0) {
        set_held(st, phi, kVanishedLogSD, true);
        run_all_clusters(st);
        return false;
    }
    set_held(st, phi, log(best_sd), false);
    st->safeguarded.vanished.on = false;
    st->safeguarded.vanished.restarts = st->safeguarded.vanished.restarts + 1;
    (void)np;
    run_all_clusters(st);
    return true;
}

/* The held fit from the current point; a status of the fit (the held
 * maximum reported as QB_BOUNDARY), kRestarted, kCannotHold when the
 * vanishing SDs cannot be held alone, or -1 when holding them ends lower
 * than the current point (the state then as it was). */
int held_boundary(FitState *st, double threshold) {
    const int p = st->p, q = st->q;
    bool *rows = st->safeguarded.held_rows;
    memset(rows, 0, ((size_t)st->nobs + 1) * sizeof(bool));
    st->safeguarded.vanished.on = false;
    const bool held = hold_vanishing(st, threshold, rows);
    if (!held) return kCannotHold;
    double *saved = st->safeguarded.edge.trial;
    memcpy(saved, st->beta->data, (size_t)p * sizeof(double));
    memcpy(saved + p, st->alpha->data, (size_t)q * sizeof(double));
    const double before = st->logL;
    const int iter = st->iter;
    st->safeguarded.vanished.on = true;
    int status = fit_held(st, threshold);
    for (int round = 0; status == kMoreVanish; ++round) {
        bool all;
        free_rows_vanish(st, threshold, &all);
        st->safeguarded.vanished.on = false;
        if (all || round >= q) {
            /* Every SD vanishes: the logistic fit (or a restart inside). */
            return full_boundary(st);
        }
        memset(rows, 0, ((size_t)st->nobs + 1) * sizeof(bool));
        const bool more = hold_vanishing(st, threshold, rows);
        if (!more) return full_boundary(st);
        st->safeguarded.vanished.on = true;
        status = fit_held(st, threshold);
    }
    if (status == QB_INTERRUPTED) return status;
    if (isfinite(before) && !(st->logL >= before - 1e-8 * (1.0 + fabs(before)))) {
        /* Holding them at 0 ends lower than the point they came from: the
         * SDs do not vanish there. */
        st->safeguarded.vanished.on = false;
        st->safeguarded.vanished.refused = true;
        memcpy(st->beta->data, saved, (size_t)p * sizeof(double));
        memcpy(st->alpha->data, saved + p, (size_t)q * sizeof(double));
        st->iter = iter;
        run_all_clusters(st);
        return -1;
    }
    if ((status == QB_CONVERGED || status == QB_NO_ASCENT) && restart_held(st)) return kRestarted;
    for (int t = 0; t < q; ++t) st->safeguarded.diverging[p + t] = st->safeguarded.vanished.drift[t] != 0.0 ? 1 : 0;
    st->safeguarded.boundary_partial = true;
    return status == QB_CONVERGED ? QB_BOUNDARY : status;
}

/* Some SDs at 0 and others not (q > 1), where they cannot be held: the
 * SD-model coefficients where they are, the direction in which they run
 * off kept for the covariance. */
int partial_boundary(FitState *st, const double *step) {
    const int p = st->p, q = st->q;
    double *v = st->safeguarded.edge.kept, norm = 0.0;
    for (int t = 0; t < q; ++t) norm += step[p + t] * step[p + t];
    norm = sqrt(norm);
    if (!(norm > 0.0) || !isfinite(norm)) return -1;
    for (int t = 0; t < q; ++t) {
        v[t] = step[p + t] / norm;
        if (fabs(v[t]) > 0.1) st->safeguarded.diverging[p + t] = 1;
    }
    st->safeguarded.boundary_partial = true;
    return QB_BOUNDARY;
}

}  // namespace

/* A fit with parameters held fixed (a profile) keeps them where the caller
 * put them: no restart and no boundary fit, which would move them. */
bool holds_parameters(const FitState *st) {
    if (st->safeguarded.fixed == nullptr) return false;
    for (int k = 0; k < st->npar; ++k)
        if (st->safeguarded.fixed[k] != 0) return true;
    return false;
}

int escape_stall(FitState *st) {
    const int p = st->p, q = st->q;
    int column;
    double *c = st->safeguarded.sd_space.combination;
    if (holds_parameters(st) || q == 0 || st->nclust == 0 || st->safeguarded.restarts >= kMaxRestarts ||
        !movable_sd(st, &column, c))
        return -1;
    const EdgeWork &w = st->safeguarded.edge;
    double *theta = w.kept, *beta = w.beta, *grad = w.grad, *trial = w.trial;
    double *info = w.info, *factor = w.factor;
    const double current = isfinite(st->logL) ? st->logL : -HUGE_VAL;
    memcpy(theta, st->beta->data, (size_t)p * sizeof(double));
    memcpy(theta + p, st->alpha->data, (size_t)q * sizeof(double));
    if (logistic_fit(st, beta, grad, trial, info, factor) && restart_inside(st, beta, current))
        return kRestarted;
    memcpy(st->beta->data, theta, (size_t)p * sizeof(double));
    memcpy(st->alpha->data, theta + p, (size_t)q * sizeof(double));
    run_all_clusters(st);
    return -1;
}

int sd_boundary(FitState *st, const double *step, bool stalled) {
    if (holds_parameters(st) || st->q == 0 || st->lambda != 0.0 || st->nclust == 0) return -1;
    double lo, hi, spread;
    sd_range(st, &lo, &hi, &spread);
    const double threshold = kBoundarySD * fmax(1.0, fmin(spread, 100.0));
    if (hi < (stalled ? kStalledSD : threshold)) return full_boundary(st);
    /* A stall with some SDs close to 0: the fit with those at 0, kept when
     * it is not lower. */
    if (st->q > 1 && stalled && lo < kStalledSD) {
        const int held = held_boundary(st, kStalledSD);
        return held == kCannotHold ? -1 : held;
    }
    /* Only some SDs vanish: held at 0, unless that was lower before. */
    if (st->q > 1 && lo < threshold && !stalled && !st->safeguarded.vanished.refused) {
        const int held = held_boundary(st, threshold);
        if (held != kCannotHold) return held;
    }
    /* They cannot be held alone, and the step takes them further down. */
    if (st->q > 1 && lo < threshold && !stalled) {
        bool heading_down = false;
        each_observation(st, [&](int i, int j) {
            if (!informative(st, i, j) || exp(log_sigma(st, i, j)) >= threshold) return;
            const Row z = z_row(st, row_of(st, i, j));
            double s = 0.0;
            for (int t = 0; t < st->q; ++t) s += z[t] * step[st->p + t];
            if (s < 0.0) heading_down = true;
        });
        if (heading_down) return partial_boundary(st, step);
    }
    return -1;
}

void boundary_covariance(FitState *st, double *out) {
    if (st->q > 64) {
        for (long long e = 0; e < (long long)st->npar * st->npar; ++e) out[e] = NAN;
        return;
    }
    const int p = st->p, np = st->npar;
    /* The basis P of the directions that stay: beta's, and for a partial
     * boundary alpha's orthogonal to the direction that runs off. */
    double *P = st->safeguarded.edge.info, *M = st->safeguarded.edge.factor, *F = st->safeguarded.edge.reduced_factor;
    int k = 0;
    memset(P, 0, (size_t)np * np * sizeof(double));
    for (int r = 0; r < p; ++r) P[(long long)r * np + k++] = 1.0;
    const bool held = st->safeguarded.vanished.on;
    if (held)
        for (int c = 0; c < st->safeguarded.vanished.free; ++c, ++k)
            for (int t = 0; t < st->q; ++t)
                P[(long long)(p + t) * np + k] = st->safeguarded.vanished.basis[(long long)c * st->q + t];
    if (st->safeguarded.boundary_partial && !held) {
        const double *v = st->safeguarded.edge.kept;
        double *col = st->safeguarded.sd_space.column;
        for (int t = 0; t < st->q && k < np - 1; ++t) {
            for (int s = 0; s < st->q; ++s) col[s] = (s == t ? 1.0 : 0.0);
            /* Gram-Schmidt against v and the alpha columns kept so far. */
            double d = 0.0;
            for (int s = 0; s < st->q; ++s) d += col[s] * v[s];
            for (int s = 0; s < st->q; ++s) col[s] -= d * v[s];
            for (int c = p; c < k; ++c) {
                double e = 0.0;
                for (int s = 0; s < st->q; ++s) e += col[s] * P[(long long)(p + s) * np + c];
                for (int s = 0; s < st->q; ++s) col[s] -= e * P[(long long)(p + s) * np + c];
            }
            double norm = 0.0;
            for (int s = 0; s < st->q; ++s) norm += col[s] * col[s];
            norm = sqrt(norm);
            if (norm < 1e-8) continue;
            for (int s = 0; s < st->q; ++s) P[(long long)(p + s) * np + k] = col[s] / norm;
            ++k;
        }
    }
    /* M = P^T (H + lambda I) P, k x k. */
    const double *H = st->H->data;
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
                    s += pra * (H[(long long)r * np + c] + (r == c ? st->lambda : 0.0)) * pcb;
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
        double *col = st->safeguarded.edge.kept, *full = st->safeguarded.edge.grad;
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
        for (int t = 0; t < st->q; ++t) {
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
    double *col = st->safeguarded.edge.beta;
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

void boundary_alpha(const FitState *st, double *out) {
    const int q = st->q;
    const double *alpha = st->alpha->data;
    if (st->safeguarded.vanished.on) {
        const VanishedSds &vs = st->safeguarded.vanished;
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
        if (!st->safeguarded.alpha_infinite) out[t] = alpha[t];
        else if (q == 1) out[t] = -HUGE_VAL;
        else {
            const double c = st->safeguarded.constant_combination[t];
            out[t] = c > 0.0 ? -HUGE_VAL : c < 0.0 ? HUGE_VAL : 0.0;
        }
    }
}

}  // namespace qb
