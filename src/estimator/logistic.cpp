/* The ordinary logistic regression of the data, clusters ignored: the
 * fit's start, and the fit at the boundary SD = 0.  The iterations ask a
 * pass provider for the regression's sums; the core forms them here.
 *
 * The core's sums over the observations run on the threads of the cluster passes.
 * The observations are cut into chunks whose number depends on the data
 * alone, never on the threads; each chunk's partial sums start from 0 and
 * the fit's thread adds the chunks in their order, so the sums, and every
 * iterate, are the same bits on any number of threads. */
#include <math.h>
#include <string.h>

#include "../matrix/dense_solve.h"
#include "binomial.h"
#include "fit_state.h"
#include "safeguarded_newton.h"

namespace qb {

namespace {

/* At most this many chunks, and at most this many doubles of partial sums
 * in all; at least this many observations per chunk. */
const long long kMaxChunks = 256;
const long long kPartialBudget = 1 << 20;
const long long kMinChunkRows = 2048;
/* glm.fit's iteration limit and test of convergence on the deviance. */
const int kStartIterations = 25;
const double kStartEpsilon = 1e-8;

/* The doubles of one chunk's partial sums: log-likelihood, score, information. */
long long partial_size(int p) { return 1 + p + (long long)p * p; }

/* A pass at beta (its log-likelihood, with derivatives also its score and
 * information), or, with beta NULL, the first weighted least-squares
 * problem of the iteration of glm.fit: from the fitted proportions
 * mu = (y + 1/2) / (n + 1), with weights n mu (1 - mu) and the working
 * response eta + (y/n - mu) / (mu (1 - mu)) on the logit scale, less the
 * offset; its "log-likelihood" is then the saturated one. */
struct LogisticPass {
    const FitState *st;
    const double *beta;
    bool derivatives;
};

/* The saturated log-likelihood of one observation, with 0 log 0 = 0. */
double saturated_term(double y, double n) {
    if (!(y > 0.0 && y < n)) return 0.0;
    const double prop = y / n;
    return y * log(prop) + (n - y) * log1p(-prop);
}

/* The partial sums of observations begin .. end-1 into out; the
 * information's lower triangle only. */
void chunk_sums(const LogisticPass &lp, long long begin, long long end, double *out) {
    const FitState *st = lp.st;
    const int p = st->p;
    double *grad = out + 1, *info = out + 1 + p;
    memset(out, 0, (size_t)partial_size(p) * sizeof(double));
    double ll = 0.0;
    for (long long row = begin; row < end; ++row) {
        const double y = st->y[row], n = st->n[row];
        if (n == 0.0) continue;
        const Row x = x_row(st, row);
        const double offset = st->offset != nullptr ? st->offset[row] : 0.0;
        double pr, residual;
        if (lp.beta == nullptr) {
            pr = (y + 0.5) / (n + 1.0);
            const double v = pr * (1.0 - pr);
            /* The working response times the weight, offset removed. */
            residual = n * v * (log(pr / (1.0 - pr)) - offset) + n * (y / n - pr);
            ll += saturated_term(y, n);
        } else {
            const double e =
                linear_predictor(x, lp.beta, p, st->offset != nullptr ? st->offset + row : nullptr);
            ll += y * e - n * log1p_exp(e);
            if (!lp.derivatives) continue;
            pr = probability(e);
            residual = y - n * pr;
        }
        const double weight = n * pr * (1.0 - pr);
        for (int r = 0; r < p; ++r) {
            grad[r] += x[r] * residual;
            const double wx = weight * x[r];
            double *row_r = info + (long long)r * p;
            for (int c = 0; c <= r; ++c) row_r[c] += wx * x[c];
        }
    }
    out[0] = ll;
}

struct ChunkedPass {
    LogisticPass pass;
    long long rows; /* per chunk */
    double *partials;
};

void chunk_task(void *context, long long begin, long long end) {
    const ChunkedPass *c = static_cast<const ChunkedPass *>(context);
    const long long nobs = c->pass.st->nobs, size = partial_size(c->pass.st->p);
    for (long long k = begin; k < end; ++k) {
        const long long first = k * c->rows, last = first + c->rows < nobs ? first + c->rows : nobs;
        chunk_sums(c->pass, first, last, c->partials + k * size);
    }
}

}  // namespace

bool allocate_logistic_partials(FitState *st) {
    const long long size = partial_size(st->p);
    long long chunks = (st->nobs + kMinChunkRows - 1) / kMinChunkRows;
    if (chunks > kMaxChunks) chunks = kMaxChunks;
    if (chunks * size > kPartialBudget) chunks = kPartialBudget / size;
    if (chunks < 1) chunks = 1;
    st->facts.logistic_rows = (st->nobs + chunks - 1) / chunks;
    if (st->facts.logistic_rows < 1) st->facts.logistic_rows = 1;
    st->facts.logistic_partials = (double *)zeroed_array((size_t)(chunks * size), sizeof(double));
    return st->facts.logistic_partials != nullptr;
}

double logistic_pass(FitState *st, const double *beta, double *grad, double *info) {
    const int p = st->p;
    const long long size = partial_size(p);
    ChunkedPass c{LogisticPass{st, beta, grad != nullptr}, st->facts.logistic_rows,
                  st->facts.logistic_partials};
    const long long chunks = (st->nobs + c.rows - 1) / c.rows;
    run_index_ranges(st, chunks, 1, chunk_task, &c);
    double ll = 0.0;
    if (grad != nullptr) {
        memset(grad, 0, (size_t)p * sizeof(double));
        memset(info, 0, (size_t)p * p * sizeof(double));
    }
    for (long long k = 0; k < chunks; ++k) {
        const double *part = c.partials + k * size;
        ll += part[0];
        if (grad == nullptr) continue;
        for (int r = 0; r < p; ++r) grad[r] += part[1 + r];
        for (long long e = 0; e < (long long)p * p; ++e) info[e] += part[1 + p + e];
    }
    if (grad != nullptr)
        for (int r = 0; r < p; ++r)
            for (int s = r + 1; s < p; ++s) info[(long long)r * p + s] = info[(long long)s * p + r];
    return ll;
}

bool logistic_fit(PassProvider &provider, int p, double *beta, double *grad, double *trial,
                  double *info, double *factor) {
    memset(beta, 0, (size_t)p * sizeof(double));
    for (int it = 0; it < 100; ++it) {
        double ll;
        if (!provider.logistic_sums(beta, &ll, grad, info)) return false;
        if (!cholesky(info, factor, p)) return false;
        cholesky_solve(factor, grad, p);
        double dmax = 0.0;
        for (int r = 0; r < p; ++r) dmax = fmax(dmax, fabs(grad[r]));
        if (!isfinite(dmax)) return false;
        if (dmax < 1e-10) return true;
        double t = 1.0;
        for (int h = 0; h <= 30; ++h, t *= 0.5) {
            for (int r = 0; r < p; ++r) trial[r] = beta[r] + t * grad[r];
            double trial_ll;
            if (!provider.logistic_sums(trial, &trial_ll, nullptr, nullptr)) return false;
            if (trial_ll >= ll - 1e-12 * (1.0 + fabs(ll))) break;
        }
        memcpy(beta, trial, (size_t)p * sizeof(double));
    }
    return false;
}

namespace {

/* The logistic regression by the iteration of glm.fit (its start from the
 * observed proportions, at most 25 steps, its test on the deviance) into
 * beta; where the iteration has not converged in 25 steps (separation)
 * beta is where it stopped, as glm.fit leaves it; false when the weighted
 * design is singular, the deviance not finite or the provider has no such
 * sums. */
bool logistic_start(PassProvider &provider, int p, double *beta, double *grad, double *info,
                    double *factor) {
    double saturated;
    if (!provider.logistic_sums(nullptr, &saturated, grad, info)) return false;
    double deviance_before = HUGE_VAL;
    memset(beta, 0, (size_t)p * sizeof(double));
    for (int it = 0; it < kStartIterations; ++it) {
        if (!cholesky(info, factor, p)) return false;
        cholesky_solve(factor, grad, p);
        /* The first solve is beta itself, the later ones Newton's steps. */
        for (int r = 0; r < p; ++r) beta[r] = it == 0 ? grad[r] : beta[r] + grad[r];
        double ll;
        if (!provider.logistic_sums(beta, &ll, grad, info)) return false;
        const double deviance = 2.0 * (saturated - ll);
        if (!isfinite(deviance)) return false;
        if (fabs(deviance - deviance_before) / (fabs(deviance) + 0.1) < kStartEpsilon) break;
        deviance_before = deviance;
    }
    for (int r = 0; r < p; ++r)
        if (!isfinite(beta[r])) return false;
    return true;
}

/* The start of the SD (QB_START_LOGISTIC_SD).  A given SD far from the
 * estimate can start the iteration on a slope where the steps are tiny next
 * to the distance to go (large binomial totals with a small SD: an SD of 1
 * makes every cluster's integrand a narrow peak at the wrong place, and the
 * iteration crawls).  Where the data measure it, the SD starts from a
 * moment estimate: the between-cluster variance of the empirical logits
 * about the logistic fit, less their sampling variance.  An empirical logit
 * is close to the logit, with that variance, only with enough successes and
 * failures; where fewer than 9 in 10 observations have kMinCount of each
 * (binary data, small counts) the SD stays as given. */
const double kSmallestStartSd = 1e-4, kLargestStartSd = 10.0;
const double kMinCount = 5.0;

/* a with Z a = 1, so that alpha + c a moves every row's log SD by c;
 * false when no such a exists (the constant is not in Z's column space).
 * A and F are q x q scratch.  The sums over the rows run by run. */
bool common_log_sd_direction(const SdDesign &z, double *a, double *A, double *F) {
    const int q = z.q;
    if (q == 0 || z.runs == 0) return false;
    for (int s = 0; s < q; ++s) {
        double t = 0.0;
        for (long long r = 0; r < z.runs; ++r)
            for (long long k = 0; k < z.counts[r]; ++k) t += z.rows[r * q + s];
        a[s] = t;
        for (int u = 0; u <= s; ++u) {
            double c = 0.0;
            for (long long r = 0; r < z.runs; ++r)
                for (long long k = 0; k < z.counts[r]; ++k) c += z.rows[r * q + s] * z.rows[r * q + u];
            A[(long long)s * q + u] = A[(long long)u * q + s] = c;
        }
    }
    if (!cholesky(A, F, q)) return false;
    cholesky_solve(F, a, q);
    for (long long r = 0; r < z.runs; ++r) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += z.rows[r * q + t] * a[t];
        if (!(fabs(s - 1.0) <= 1e-8)) return false;
    }
    return true;
}

/* The moment estimate of the random-intercept variance from its sums:
 * the variance of the clusters' mean residuals less the mean of their
 * sampling variances; 0 where that is not larger than the sampling
 * variance (the data do not measure it, or too few observations have the
 * counts for it). */
double moment_variance(const MomentSums &m) {
    if (!(m.measured >= 0.9 * (double)m.with_trials) || m.measured == 0) return 0.0;
    if (m.clusters < 2) return 0.0;
    const int clusters = (int)m.clusters;
    const double centre = m.sum / clusters;
    const double spread = (m.sum_of_squares - clusters * centre * centre) / (clusters - 1);
    const double sampling = m.noise / clusters;
    const double between = spread - sampling;
    return between > sampling && isfinite(between) ? between : 0.0;
}

/* alpha moved along a (Z a = 1) so that the mean log SD over the rows is
 * that of the moment estimate, where there is one. */
void start_sd_from_moments(SafeguardedFit &fit) {
    const int q = fit.q;
    if (q == 0 || !fit.has_design || fit.design.runs == 0) return;
    double *a = fit.edge.kept, *A = fit.edge.info, *F = fit.edge.factor;
    if (!common_log_sd_direction(fit.design, a, A, F)) return;
    MomentSums sums;
    if (!fit.provider->moment_sums(fit.theta, &sums)) return;
    const double variance = moment_variance(sums);
    if (!(variance > 0.0)) return;
    const double sd = fmin(fmax(sqrt(variance), kSmallestStartSd), kLargestStartSd);
    double *alpha = fit.theta + fit.p;
    double mean_log_sd = 0.0;
    long long nobs = 0;
    for (long long r = 0; r < fit.design.runs; ++r) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += fit.design.rows[r * q + t] * alpha[t];
        for (long long k = 0; k < fit.design.counts[r]; ++k) mean_log_sd += s;
        nobs += fit.design.counts[r];
    }
    const double shift = log(sd) - mean_log_sd / (double)nobs;
    for (int t = 0; t < q; ++t) alpha[t] += shift * a[t];
}

}  // namespace

void start_from_logistic(SafeguardedFit &fit, bool with_sd) {
    const int p = fit.p;
    double *beta = fit.edge.kept, *grad = fit.edge.beta, *info = fit.edge.info, *factor = fit.edge.factor;
    if (p > 0 && logistic_start(*fit.provider, p, beta, grad, info, factor))
        memcpy(fit.theta, beta, (size_t)p * sizeof(double));
    if (with_sd) start_sd_from_moments(fit);
}

void moment_sums_of(const FitState *st, const double *beta, MomentSums *m) {
    *m = MomentSums{};
    for (long long row = 0; row < st->nobs; ++row) {
        if (!(st->n[row] > 0.0)) continue;
        ++m->with_trials;
        if (st->y[row] >= kMinCount && st->n[row] - st->y[row] >= kMinCount) ++m->measured;
    }
    for (int i = 0; i < st->nclust; ++i) {
        double weight = 0.0, weighted = 0.0;
        for (long long row = st->cluster_begin[i]; row < st->cluster_begin[i + 1]; ++row) {
            const double y = st->y[row], n = st->n[row];
            if (!(y >= kMinCount && n - y >= kMinCount)) continue;
            const double eta = linear_predictor(st, beta, row);
            const double w = 1.0 / (1.0 / (y + 0.5) + 1.0 / (n - y + 0.5));
            weight += w;
            weighted += w * (log((y + 0.5) / (n - y + 0.5)) - eta);
        }
        if (!(weight > 0.0)) continue;
        const double mean = weighted / weight;
        m->sum += mean;
        m->sum_of_squares += mean * mean;
        m->noise += 1.0 / weight;
        ++m->clusters;
    }
}

}  // namespace qb
