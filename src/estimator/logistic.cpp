/* The ordinary logistic regression of the working data, clusters ignored:
 * the fit's start, and the fit at the boundary SD = 0.
 *
 * Its sums over the observations run on the threads of the cluster passes.
 * The observations are cut into chunks whose number depends on the data
 * alone, never on the threads; each chunk's partial sums start from 0 and
 * the fit's thread adds the chunks in their order, so the sums, and every
 * iterate, are the same bits on any number of threads. */
#include <math.h>
#include <string.h>

#include "../matrix/dense_solve.h"
#include "binomial.h"
#include "fit_state.h"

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
    st->safeguarded.logistic_rows = (st->nobs + chunks - 1) / chunks;
    if (st->safeguarded.logistic_rows < 1) st->safeguarded.logistic_rows = 1;
    st->safeguarded.logistic_partials = (double *)zeroed_array((size_t)(chunks * size), sizeof(double));
    return st->safeguarded.logistic_partials != nullptr;
}

double logistic_pass(FitState *st, const double *beta, double *grad, double *info) {
    const int p = st->p;
    const long long size = partial_size(p);
    ChunkedPass c{LogisticPass{st, beta, grad != nullptr}, st->safeguarded.logistic_rows,
                  st->safeguarded.logistic_partials};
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

bool logistic_fit(FitState *st, double *beta, double *grad, double *trial, double *info,
                  double *factor) {
    const int p = st->p;
    memset(beta, 0, (size_t)p * sizeof(double));
    for (int it = 0; it < 100; ++it) {
        const double ll = logistic_pass(st, beta, grad, info);
        if (!cholesky(info, factor, p)) return false;
        cholesky_solve(factor, grad, p);
        double dmax = 0.0;
        for (int r = 0; r < p; ++r) dmax = fmax(dmax, fabs(grad[r]));
        if (!isfinite(dmax)) return false;
        if (dmax < 1e-10) return true;
        double t = 1.0;
        for (int h = 0; h <= 30; ++h, t *= 0.5) {
            for (int r = 0; r < p; ++r) trial[r] = beta[r] + t * grad[r];
            if (logistic_pass(st, trial, nullptr, nullptr) >= ll - 1e-12 * (1.0 + fabs(ll))) break;
        }
        memcpy(beta, trial, (size_t)p * sizeof(double));
    }
    return false;
}

bool logistic_start(FitState *st, double *beta, double *grad, double *info, double *factor) {
    const int p = st->p;
    const double saturated = logistic_pass(st, nullptr, grad, info);
    double deviance_before = HUGE_VAL;
    memset(beta, 0, (size_t)p * sizeof(double));
    for (int it = 0; it < kStartIterations; ++it) {
        if (!cholesky(info, factor, p)) return false;
        cholesky_solve(factor, grad, p);
        /* The first solve is beta itself, the later ones Newton's steps. */
        for (int r = 0; r < p; ++r) beta[r] = it == 0 ? grad[r] : beta[r] + grad[r];
        const double deviance = 2.0 * (saturated - logistic_pass(st, beta, grad, info));
        if (!isfinite(deviance)) return false;
        if (fabs(deviance - deviance_before) / (fabs(deviance) + 0.1) < kStartEpsilon) break;
        deviance_before = deviance;
    }
    for (int r = 0; r < p; ++r)
        if (!isfinite(beta[r])) return false;
    return true;
}

}  // namespace qb
