/* The edges of the parameter space on the modern path.
 *
 * The SD at 0.  Every sigma_ij = exp(Z_ij alpha) going to 0 takes the
 * likelihood to that of the ordinary logistic regression, whatever the
 * model: a flat end of the profile, where log sigma runs to -infinity with
 * a vanishing score.  There the fit is the logistic regression's, unless a
 * point inside beats it, which means the iteration was drawn to the edge
 * from a poor start and is restarted inside.  For small sigma
 *   logL(beta, sigma) = logL(beta, 0) + c(beta) sigma^2 + O(sigma^4),
 * so with c <= 0 at the logistic fit the SD is estimated at 0.
 *
 * Separation.  Coefficients that run off to infinity show as fitted
 * probabilities of 0 or 1 (to working precision) for every observation of a
 * cluster, reached with a large Newton step: the likelihood still rises,
 * ever more slowly, towards its supremum at infinity. */
#include <math.h>
#include <string.h>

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
/* A fitted probability this close to 0 or 1 is 0 or 1 to working precision. */
const double kSaturated = 1e-10;
/* Interior SDs tried against the boundary. */
const double kTrialSD[] = {0.1, 0.3, 1.0, 3.0};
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

double linear_predictor(const FitState *st, const double *beta, int i, int j) {
    const Row x = x_row(st, row_of(st, i, j));
    double s = 0.0;
    for (int r = 0; r < st->p; ++r) s += x[r] * beta[r];
    return st->offset != nullptr ? s + st->offset[row_of(st, i, j)] : s;
}

double log_sigma(const FitState *st, int i, int j) {
    const Row z = z_row(st, row_of(st, i, j));
    double s = 0.0;
    for (int t = 0; t < st->q; ++t) s += z[t] * st->alpha->data[t];
    return s;
}

bool informative(const FitState *st, int i, int j) { return st->n[row_of(st, i, j)] > 0.0; }

/* The smallest and largest sigma_ij, and the SD of the linear predictor. */
void sd_range(const FitState *st, double *lo, double *hi, double *spread) {
    double a = HUGE_VAL, b = -HUGE_VAL, sum = 0.0, sum2 = 0.0;
    long long count = 0;
    each_observation(st, [&](int i, int j) {
        if (!informative(st, i, j)) return;
        const double ls = log_sigma(st, i, j), e = linear_predictor(st, st->beta->data, i, j);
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

void set_theta(FitState *st, const double *beta, double scale, int column, double sd) {
    for (int r = 0; r < st->p; ++r) st->beta->data[r] = beta[r] * scale;
    for (int t = 0; t < st->q; ++t) st->alpha->data[t] = 0.0;
    const double z = z_row(st, 0)[column];
    st->alpha->data[column] = log(sd) / z;
}

/* The best of a few interior points against the boundary value; true (with
 * the state at that point, its pass done) when one is higher. */
bool restart_inside(FitState *st, const double *beta, double to_beat) {
    const int column = constant_sd_column(st);
    if (column < 0 || st->restarts >= kMaxRestarts) return false;
    double best = to_beat + 1e-8 * (1.0 + fabs(to_beat)), best_sd = 0.0;
    st->value_only = true;
    for (double sd : kTrialSD) {
        const double scale =
            st->model == MODEL_CONDITIONAL ? sqrt(1.0 + kAttenuation * sd * sd) : 1.0;
        set_theta(st, beta, scale, column, sd);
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
              column, best_sd);
    st->restarts = st->restarts + 1;
    run_all_clusters(st);
    return true;
}

/* Every SD at 0: the logistic fit, or a restart inside. */
int full_boundary(FitState *st) {
    const int p = st->p, np = st->npar;
    double *beta = st->limit_work + np, *grad = beta + np, *trial = grad + np;
    double *info = trial + np, *factor = info + (long long)np * np;
    if (!logistic_fit(st, beta, grad, trial, info, factor)) return -1;
    const double boundary = logistic_pass(st, beta, nullptr, nullptr);
    if (restart_inside(st, beta, boundary)) return kRestarted;

    memcpy(st->beta->data, beta, (size_t)p * sizeof(double));
    const int column = st->q == 1 ? constant_sd_column(st) : -1;
    if (column == 0) {
        /* exp(-800) is 0 in double: the pass is that of the logistic model. */
        st->alpha->data[0] = -800.0 / z_row(st, 0)[0];
        st->alpha_infinite = true;
    }
    for (int t = 0; t < st->q; ++t) st->diverging[p + t] = 1;
    run_all_clusters(st);
    return QB_BOUNDARY;
}

/* Some SDs at 0 and others not (q > 1): the SD-model coefficients where
 * they are, the direction in which they run off kept for the covariance. */
int partial_boundary(FitState *st, const double *step) {
    const int p = st->p, q = st->q;
    double *v = st->limit_work, norm = 0.0;
    for (int t = 0; t < q; ++t) norm += step[p + t] * step[p + t];
    norm = sqrt(norm);
    if (!(norm > 0.0) || !isfinite(norm)) return -1;
    for (int t = 0; t < q; ++t) {
        v[t] = step[p + t] / norm;
        if (fabs(v[t]) > 0.1) st->diverging[p + t] = 1;
    }
    st->boundary_partial = true;
    return QB_BOUNDARY;
}

}  // namespace

/* A fit with parameters held fixed (a profile) keeps them where the caller
 * put them: no restart and no boundary fit, which would move them. */
bool holds_parameters(const FitState *st) {
    if (st->fixed == nullptr) return false;
    for (int k = 0; k < st->npar; ++k)
        if (st->fixed[k] != 0) return true;
    return false;
}

int escape_stall(FitState *st) {
    const int p = st->p, q = st->q, np = st->npar;
    if (holds_parameters(st) || q == 0 || st->nclust == 0 || st->restarts >= kMaxRestarts || constant_sd_column(st) < 0)
        return -1;
    double *theta = st->limit_work, *beta = theta + np, *grad = beta + np, *trial = grad + np;
    double *info = trial + np, *factor = info + (long long)np * np;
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
    /* Only some SDs vanish, and the step takes them further down. */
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

int separation(FitState *st, const double *step) {
    const int np = st->npar;
    double dmax = 0.0;
    for (int k = 0; k < np; ++k) dmax = fmax(dmax, fabs(step[k]));
    const bool clean = isfinite(st->logL) && st->deconvolution_failures == 0 && st->mode_failures == 0;
    if (dmax < 1.0 && clean) return -1;
    bool saturated_cluster = false;
    for (int i = 0; i < st->nclust && !saturated_cluster; ++i) {
        bool all = true, any = false;
        for (int j = 0; j < cluster_size(st, i) && all; ++j) {
            if (!informative(st, i, j)) continue;
            const double e = linear_predictor(st, st->beta->data, i, j);
            double logit, pr = probability(e);
            if (st->model == MODEL_CONDITIONAL)
                marginal_mean(st, e, exp(log_sigma(st, i, j)), &logit, &pr);
            const double y = st->y[row_of(st, i, j)], n = st->n[row_of(st, i, j)];
            all = (pr < kSaturated && y == 0.0) || (pr > 1.0 - kSaturated && y == n);
            any = true;
        }
        saturated_cluster = all && any;
    }
    if (!saturated_cluster) return -1;
    /* Running off to infinity, the likelihood is close to its supremum: the
     * score along the step is vanishing (unless the pass failed, which
     * zeroes the failed observations' share of the score). */
    double gain = 0.0;
    for (int k = 0; k < np; ++k) gain += st->U->data[k] * step[k];
    if (clean && !(fabs(gain) < 1e-3)) return -1;
    for (int k = 0; k < np; ++k)
        st->diverging[k] = !(fabs(step[k]) < 0.1 * dmax) ? 1 : 0;
    return QB_SEPARATION;
}

void boundary_covariance(FitState *st, double *out) {
    if (st->q > 64) {
        for (long long e = 0; e < (long long)st->npar * st->npar; ++e) out[e] = NAN;
        return;
    }
    const int p = st->p, np = st->npar;
    /* The basis P of the directions that stay: beta's, and for a partial
     * boundary alpha's orthogonal to the direction that runs off. */
    double *P = st->limit_work + 4 * (long long)np, *M = P + (long long)np * np,
           *F = M + (long long)np * np;
    int k = 0;
    memset(P, 0, (size_t)np * np * sizeof(double));
    for (int r = 0; r < p; ++r) P[(long long)r * np + k++] = 1.0;
    if (st->boundary_partial) {
        const double *v = st->limit_work;
        for (int t = 0; t < st->q && k < np - 1; ++t) {
            double col[64];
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
    /* P's first p columns are beta's unit vectors and its others have no
     * beta part, so beta's block of P M^-1 P^T is that of M^-1. */
    double *col = st->limit_work + np;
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

}  // namespace qb
