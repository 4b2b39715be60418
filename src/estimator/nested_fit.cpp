/* The fit of three-level data: clusters and units from the identifiers,
 * the nested quadrature's passes over the clusters on the fit's threads
 * (every cluster's contribution kept, then added in cluster order, so
 * that the sums are the same bits for any number of threads), and a
 * safeguarded Newton iteration on the penalised log-likelihood.
 *
 * A level whose SD runs to 0 is held there exactly once the fit with it
 * held is as high: its coefficients are reported as -infinity, and the
 * fit continues as the model without that level. */
#include <math.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "../host/host.h"
#include "../matrix/dense_solve.h"
#include "../quadrature/rule_average.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "fit_state.h"
#include "half_step.h"
#include "pass_provider.h"
#include "nested_fit.h"
#include "nested_pass.h"

namespace qb {

namespace {

/* A zeroed array of trivially copyable T from the library's allocator
 * (std::vector's out-of-line members would be exported from the shared
 * library).  resize() is false when the memory cannot be had. */
template <typename T>
class Array {
public:
    Array() = default;
    ~Array() { qb_free(p_); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    [[nodiscard]] bool resize(size_t n) {
        qb_free(p_);
        p_ = nullptr;
        n_ = 0;
        if (n == 0) return true;
        p_ = (T *)qb_malloc(n * sizeof(T));
        if (p_ == nullptr) return false;
        memset((void *)p_, 0, n * sizeof(T));
        n_ = n;
        return true;
    }
    /* The elements of o, an array of the same size. */
    void copy_from(const Array &o) { memcpy((void *)p_, (const void *)o.p_, n_ * sizeof(T)); }
    T *data() { return p_; }
    const T *data() const { return p_; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }
    size_t size() const { return n_; }
    T *begin() { return p_; }
    T *end() { return p_ + n_; }

private:
    T *p_ = nullptr;
    size_t n_ = 0;
};

/* The partition: clusters are runs of cluster_id, units runs of unit_id
 * within a cluster (a unit id may repeat in another cluster). */
struct Partition {
    Array<int> cluster_begin, cluster_units, unit_begin;
};

/* Where row starts a new cluster and a new unit. */
inline bool starts_cluster(const qb_data *d, int row) {
    return row == d->nobs || d->cluster_id[row] != d->cluster_id[row - 1];
}
inline bool starts_unit(const qb_data *d, int row) {
    return starts_cluster(d, row) || d->unit_id[row] != d->unit_id[row - 1];
}

/* false after a message when the runs do not match the counts or the
 * memory cannot be had (*no_memory then true). */
bool partition(const qb_data *d, Partition *out, bool *no_memory) {
    *no_memory = false;
    int clusters = 0, units = 0;
    for (int row = 1; row <= d->nobs; ++row) {
        if (starts_unit(d, row)) ++units;
        if (starts_cluster(d, row)) ++clusters;
    }
    if (!out->cluster_begin.resize((size_t)clusters + 1) ||
        !out->cluster_units.resize((size_t)clusters + 1) ||
        !out->unit_begin.resize((size_t)units + 1)) {
        *no_memory = true;
        err_puts("quibra_fit: cannot allocate the partition of the data.\n");
        return false;
    }
    int c = 0, u = 0;
    for (int row = 1; row <= d->nobs; ++row) {
        if (starts_unit(d, row)) out->unit_begin[++u] = row;
        if (starts_cluster(d, row)) {
            out->cluster_begin[++c] = row;
            out->cluster_units[c] = u;
        }
    }
    const int nclust = clusters, nunits = units;
    if (nclust != d->nclust) {
        err_printf("quibra_fit: cluster_id has %d runs of equal identifiers, not nclust = %d.\n",
                   nclust, d->nclust);
        return false;
    }
    if (nunits != d->nunits) {
        err_printf("quibra_fit: unit_id has %d runs of equal identifiers within the clusters, "
                   "not nunits = %d.\n",
                   nunits, d->nunits);
        return false;
    }
    /* A unit whose identifier comes back later in its cluster is split. */
    for (int i = 0; i < nclust; ++i)
        for (int j = out->cluster_units[i]; j < out->cluster_units[i + 1]; ++j)
            for (int k = out->cluster_units[i]; k < j; ++k)
                if (d->unit_id[out->unit_begin[j]] == d->unit_id[out->unit_begin[k]]) {
                    err_printf("quibra_fit: the observations of unit %g of cluster %d do not "
                               "stand together.\n",
                               d->unit_id[out->unit_begin[j]], i);
                    return false;
                }
    return true;
}

/* The hook, asked on the fit's thread only, at most every 10 ms within a
 * pass; once it has said stop the answer stands. */
struct CancelWatch {
    FitState *probe = nullptr; /* an empty state: fit_cancelled asks the hook for it */
    bool stopped = false;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool ask() {
        if (stopped) return true;
        last = std::chrono::steady_clock::now();
        stopped = fit_cancelled(probe);
        return stopped;
    }
    bool ask_if_due() {
        if (stopped) return true;
        if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(10)) return false;
        return ask();
    }
};

/* Each cluster's contribution of one pass, kept until it is added in
 * cluster order. */
struct Kept {
    Array<double> logL, u, h, b_mean, b_sd, unit_mean, unit_sd;
    Array<int> mode_failures, deconvolution_failures;
};

enum class Want { Value, Score, Information };

/* The provider of the nested passes: one evaluation at theta over every
 * cluster, its sums added in cluster order.  Through the fit core's
 * PassProvider interface the iteration policies written against it (the
 * half-step rule) serve three-level data too; the Newton iteration below
 * asks for the kinds of pass it needs directly. */
class NestedPasses : public PassProvider {
public:
    NestedPasses(const NestedModel &M, int threads) : M_(M), threads_(threads) {}

    int fixed_effect_count() const override { return M_.p; }
    int sd_coefficient_count() const override { return M_.q3 + M_.q2; }
    long long cluster_count() const override { return M_.nclust; }
    bool cancelled() override { return watch_ != nullptr && watch_->ask(); }
    PassOutcome evaluate(const double *theta, const PassRequest &request,
                         PassSums *sums) override {
        const Want want = request.information == Information::None       ? Want::Value
                          : request.information == Information::Observed ? Want::Information
                                                                         : Want::Score;
        const bool done = evaluate(theta, want, watch_);
        *sums = PassSums{};
        sums->logL = logL;
        sums->deconvolution_failures = deconvolution_failures;
        sums->mode_failures = mode_failures;
        if (!done) return PassOutcome::Stopped;
        if (want != Want::Value) {
            sums->score = U.data();
            sums->information = want == Want::Information ? H.data() : B.data();
            if (request.outer_product_too) sums->outer_product = B.data();
        }
        return PassOutcome::Done;
    }
    void watch_with(CancelWatch *watch) { watch_ = watch; }
    ~NestedPasses() {
        for (NestedScratch *s : scratch_) nested_scratch_destroy(s);
    }
    bool allocate() {
        const int np = M_.npar;
        const size_t nc = (size_t)M_.nclust, n2 = (size_t)np * np;
        if (!kept_.logL.resize(nc) || !kept_.u.resize(nc * np) || !kept_.h.resize(nc * n2) ||
            !kept_.b_mean.resize(nc) || !kept_.b_sd.resize(nc) ||
            !kept_.unit_mean.resize((size_t)M_.nunits) ||
            !kept_.unit_sd.resize((size_t)M_.nunits) || !kept_.mode_failures.resize(nc) ||
            !kept_.deconvolution_failures.resize(nc) || !U.resize(np) || !H.resize(n2) ||
            !B.resize(n2))
            return false;
        int t = threads_ < 1 ? 1 : threads_;
        if (t > M_.nclust) t = M_.nclust < 1 ? 1 : M_.nclust;
        threads_ = t;
        if (!scratch_.resize((size_t)t) || !workers_.resize((size_t)t * sizeof(std::thread)))
            return false;
        for (int k = 0; k < t; ++k) {
            scratch_[k] = nested_scratch_create(M_);
            if (scratch_[k] == nullptr) return false;
        }
        return true;
    }

    /* One pass; false when the hook stopped it. */
    bool evaluate(const double *theta, Want want, CancelWatch *watch) {
        theta_ = theta;
        want_ = want;
        next_.store(0);
        abort_.store(false);
        /* The workers of this pass, in the storage kept for them; a thread
         * that cannot be started leaves the pass to fewer. */
        std::thread *workers = reinterpret_cast<std::thread *>(workers_.data());
        int started = 0;
        for (int t = 1; t < threads_; ++t) {
            try {
                new (&workers[started]) std::thread(&NestedPasses::work, this, t, nullptr);
            } catch (...) {
                break;
            }
            ++started;
        }
        work(0, watch);
        for (int t = 0; t < started; ++t) {
            workers[t].join();
            workers[t].~thread();
        }
        if (abort_.load()) {
            logL = NAN;
            return false;
        }
        add_in_cluster_order();
        return true;
    }

    const Kept &kept() const { return kept_; }

    double logL = 0.0;
    long long mode_failures = 0, deconvolution_failures = 0;
    Array<double> U, H, B; /* score, information, outer product (column-major) */

private:
    static const int kChunk = 4;

    void work(int t, CancelWatch *watch) {
        NestedScratch *s = scratch_[t];
        const int np = M_.npar;
        for (;;) {
            if (abort_.load(std::memory_order_relaxed)) return;
            if (watch != nullptr && watch->ask_if_due()) {
                abort_.store(true);
                return;
            }
            const int first = next_.fetch_add(kChunk);
            if (first >= M_.nclust) return;
            const int end = first + kChunk < M_.nclust ? first + kChunk : M_.nclust;
            for (int i = first; i < end; ++i) {
                NestedClusterFacts f;
                double *u = kept_.u.data() + (size_t)i * np;
                double *um = kept_.unit_mean.data() + M_.cluster_units[i];
                double *us = kept_.unit_sd.data() + M_.cluster_units[i];
                if (want_ == Want::Information)
                    nested_cluster_information(M_, theta_, i, s, u,
                                               kept_.h.data() + (size_t)i * np * np, &f, um, us);
                else
                    nested_cluster(M_, theta_, i, s, want_ == Want::Value ? nullptr : u, &f, um,
                                   us);
                kept_.logL[i] = f.logL;
                kept_.b_mean[i] = f.b_mean;
                kept_.b_sd[i] = f.b_sd;
                kept_.mode_failures[i] = f.mode_failures;
                kept_.deconvolution_failures[i] = f.deconvolution_failures;
            }
        }
    }

    void add_in_cluster_order() {
        const int np = M_.npar;
        logL = 0.0;
        mode_failures = deconvolution_failures = 0;
        for (double &v : U) v = 0.0;
        for (double &v : H) v = 0.0;
        for (double &v : B) v = 0.0;
        for (int i = 0; i < M_.nclust; ++i) {
            logL = kept_.logL[i] + logL;
            mode_failures += kept_.mode_failures[i];
            deconvolution_failures += kept_.deconvolution_failures[i];
            if (want_ == Want::Value) continue;
            const double *u = kept_.u.data() + (size_t)i * np;
            for (int r = 0; r < np; ++r) U[r] = u[r] + U[r];
            for (int a = 0; a < np; ++a)
                for (int b = 0; b < np; ++b) B[(size_t)a * np + b] += u[a] * u[b];
            if (want_ == Want::Information) {
                const double *h = kept_.h.data() + (size_t)i * np * np;
                for (size_t e = 0; e < (size_t)np * np; ++e) H[e] = h[e] + H[e];
            }
        }
    }

    const NestedModel &M_;
    int threads_;
    CancelWatch *watch_ = nullptr;
    Array<NestedScratch *> scratch_;
    Array<unsigned char> workers_; /* room for threads_ std::thread */
    Kept kept_;
    const double *theta_ = nullptr;
    Want want_ = Want::Value;
    std::atomic<int> next_{0};
    std::atomic<bool> abort_{false};
};

/* The SD of a level has vanished when every row's SD is below this. */
const double kVanishedSd = 1e-3;
/* The most step halvings of a line search: down to 2^-30 of the step. */
const int kMaxHalvings = 30;
/* How much a chord step must shrink from the one before. */
const double kChordContraction = 0.5;
/* The first steps take the outer product of the cluster scores for the
 * information, which costs nothing beyond the score, until a step is this
 * small (in standard errors) or stops shrinking. */
const double kOuterProductStep = 1e-2;

struct Iteration {
    const NestedModel *M;
    double lambda, tol;
    const int *fixed;
    Array<double> theta;
    Array<char> free; /* the parameters that move */
    Array<double> step, cov;
    /* Scratch of the step: the free parameters' indices, their system and
     * its factor, the right-hand side and a column of the inverse. */
    Array<int> idx;
    Array<double> A, F, x, col;
    double step_se = NAN;
    bool pd = false;
};

/* The largest SD of a level's rows at theta (level 3 or 2). */
double largest_sd(const NestedModel &M, const double *theta, int level) {
    const int off = level == 3 ? M.p : M.p + M.q3, q = level == 3 ? M.q3 : M.q2;
    const double *Z = level == 3 ? M.Z3 : M.Z2;
    double top = 0.0;
    for (int row = 0; row < M.nobs; ++row) {
        double s = 0.0;
        for (int t = 0; t < q; ++t) s += Z[(long long)t * M.nobs + row] * theta[off + t];
        const double sd = exp(s);
        if (sd > top) top = sd;
    }
    return top;
}

void set_free(Iteration *it) {
    const NestedModel &M = *it->M;
    for (int r = 0; r < M.npar; ++r) {
        bool f = it->fixed == nullptr || it->fixed[r] == 0;
        if (r >= M.p && r < M.p + M.q3 && M.held3) f = false;
        if (r >= M.p + M.q3 && M.held2) f = false;
        it->free[r] = f ? 1 : 0;
    }
}

/* The Newton step from the pass's sums, over the free parameters, with the
 * ridge; the observed information where positive definite, else the outer
 * product.  Its largest component in standard errors into step_se. */
bool newton_step(Iteration *it, const NestedPasses &P, const Array<double> &information) {
    const int np = it->M->npar;
    int nf = 0;
    for (int r = 0; r < np; ++r)
        if (it->free[r]) it->idx[nf++] = r;
    const Array<int> &idx = it->idx;
    for (int r = 0; r < np; ++r) it->step[r] = 0.0;
    for (double &v : it->cov) v = NAN;
    it->pd = false;
    it->step_se = 0.0;
    if (nf == 0) return true;
    Array<double> &A = it->A, &F = it->F, &x = it->x;
    auto load = [&](const Array<double> &src) {
        for (int a = 0; a < nf; ++a)
            for (int b = 0; b < nf; ++b)
                A[(size_t)a * nf + b] = src[(size_t)idx[b] * np + idx[a]] + (a == b ? it->lambda : 0.0);
    };
    load(information);
    bool pd = cholesky(A.data(), F.data(), nf);
    if (pd) {
        Array<double> &col = it->col;
        for (int c = 0; c < nf; ++c) {
            for (int k = 0; k < nf; ++k) col[k] = k == c ? 1.0 : 0.0;
            cholesky_solve(F.data(), col.data(), nf);
            for (int k = 0; k < nf; ++k) it->cov[(size_t)idx[c] * np + idx[k]] = col[k];
        }
        for (int a = 0; a < np; ++a)
            for (int b = 0; b < a; ++b) {
                const double v = 0.5 * (it->cov[(size_t)a * np + b] + it->cov[(size_t)b * np + a]);
                it->cov[(size_t)a * np + b] = it->cov[(size_t)b * np + a] = v;
            }
    } else {
        load(P.B);
        if (!cholesky(A.data(), F.data(), nf)) return false;
    }
    for (int k = 0; k < nf; ++k) x[k] = P.U[idx[k]] - it->lambda * it->theta[idx[k]];
    cholesky_solve(F.data(), x.data(), nf);
    double largest = 0.0;
    for (int k = 0; k < nf; ++k) {
        const int r = idx[k];
        it->step[r] = x[k];
        double scale = 1.0;
        if (pd) {
            const double se = sqrt(it->cov[(size_t)r * np + r]);
            if (se > 1.0) scale = se;
        }
        const double v = fabs(x[k]) / scale;
        if (!(v <= largest)) largest = v;
    }
    it->pd = pd;
    it->step_se = largest;
    return true;
}

double penalised(const Iteration &it, double logL, const double *theta) {
    double ss = 0.0;
    for (int r = 0; r < it.M->npar; ++r) ss += theta[r] * theta[r];
    return logL - 0.5 * it.lambda * ss;
}

/* Where a level's SD has run to 0, holding it there if the likelihood is
 * as high; true when a level was newly held (the passes must be formed
 * again). */
bool hold_vanished_levels(NestedModel *M, Iteration *it, NestedPasses *P, CancelWatch *watch) {
    bool changed = false;
    for (int level = 3; level >= 2; --level) {
        bool &held = level == 3 ? M->held3 : M->held2;
        if (held || (level == 3 ? M->q3 : M->q2) == 0) continue;
        if (!(largest_sd(*M, it->theta.data(), level) < kVanishedSd)) continue;
        const double here = P->logL;
        held = true;
        if (!P->evaluate(it->theta.data(), Want::Value, watch)) return false;
        if (P->logL >= here - 1e-9 * (1.0 + fabs(here))) {
            changed = true;
        } else {
            held = false;
        }
    }
    if (changed) set_free(it);
    return changed;
}

}  // namespace

int nested_fit(const qb_data *d, const qb_options *o, qb_result *r) {
    if (d->q2 < 0) {
        err_puts("quibra_fit: q2 must not be negative.\n");
        return r->status = QB_REJECTED;
    }
    if (d->q2 > 0 && d->Z2 == nullptr) {
        err_puts("quibra_fit: the data vector Z2 is NULL.\n");
        return r->status = QB_REJECTED;
    }
    if (d->q2 > 0 && r->alpha == nullptr) {
        err_puts("quibra_fit: the result record needs alpha with the starting values.\n");
        return r->status = QB_REJECTED;
    }
    for (int k = 0; k < d->q2; ++k)
        if (!isfinite(r->alpha[d->q + k])) {
            err_printf("quibra_fit: the starting value alpha[%d] = %g is not finite.\n", d->q + k,
                       r->alpha[d->q + k]);
            return r->status = QB_REJECTED;
        }
    if (o->rule != QB_RULE_ADAPTIVE) {
        err_puts("quibra_fit: three-level data are fitted by the adaptive rule only.\n");
        return r->status = QB_REJECTED;
    }
    Partition parts;
    bool no_memory = false;
    if (!partition(d, &parts, &no_memory))
        return r->status = no_memory ? QB_LIBRARY_ERROR : QB_REJECTED;

    const int points = o->points, dec_n = o->deconvolution_points == 0
                                                   ? (points > 20 ? points : 20)
                                                   : o->deconvolution_points;
    Array<double> gz, gw, glw, dz, dw;
    if (!gz.resize(points) || !gw.resize(points) || !glw.resize(points) || !dz.resize(dec_n) ||
        !dw.resize(dec_n) || !hermite_rule(points, gz.data(), gw.data()) ||
        !hermite_rule(dec_n, dz.data(), dw.data())) {
        err_puts("quibra_fit: cannot compute the Gauss-Hermite rules.\n");
        return r->status = QB_LIBRARY_ERROR;
    }
    for (int k = 0; k < points; ++k) glw[k] = log(gw[k]);

    NestedModel M;
    memset(&M, 0, sizeof M);
    M.model = d->model;
    M.p = d->p;
    M.q3 = d->q;
    M.q2 = d->q2;
    M.npar = d->p + d->q + d->q2;
    M.nobs = d->nobs;
    M.nclust = d->nclust;
    M.nunits = d->nunits;
    M.y = d->y;
    M.n = d->n;
    M.offset = d->offset;
    M.X = d->X;
    M.Z3 = d->Z;
    M.Z2 = d->Z2;
    M.cluster_begin = parts.cluster_begin.data();
    M.cluster_units = parts.cluster_units.data();
    M.unit_begin = parts.unit_begin.data();
    M.outer_n = M.inner_n = points;
    M.outer_z = M.inner_z = gz.data();
    M.outer_lw = M.inner_lw = glw.data();
    M.dec_n = dec_n;
    M.dec_z = dz.data();
    M.dec_w = dw.data();
    const int np = M.npar;

    NestedPasses P(M, resolve_thread_count(o->threads));
    FitState *probe = (FitState *)qb_malloc(sizeof(FitState));
    if (probe == nullptr || !P.allocate()) {
        qb_free(probe);
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        return r->status = QB_LIBRARY_ERROR;
    }
    new (probe) FitState{};
    CancelWatch watch;
    watch.probe = probe;

    Iteration it;
    it.M = &M;
    it.lambda = o->lambda;
    it.tol = o->tol;
    it.fixed = o->fixed;
    Array<double> trial, information, hU, hH, hd;
    if (!it.theta.resize(np) || !it.free.resize(np) || !it.step.resize(np) ||
        !it.cov.resize((size_t)np * np) || !it.idx.resize(np) ||
        !it.A.resize((size_t)np * np) || !it.F.resize((size_t)np * np) || !it.x.resize(np) ||
        !it.col.resize(np) || !trial.resize(np) || !information.resize((size_t)np * np) ||
        !hU.resize(np) || !hH.resize((size_t)np * np) || !hd.resize(np)) {
        probe->~FitState();
        qb_free(probe);
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        return r->status = QB_LIBRARY_ERROR;
    }
    for (int k = 0; k < d->p; ++k) it.theta[k] = r->beta[k];
    for (int k = 0; k < d->q + d->q2; ++k) it.theta[d->p + k] = r->alpha[k];
    if (r->start_beta != nullptr) memcpy(r->start_beta, r->beta, (size_t)d->p * sizeof(double));
    set_free(&it);

    /* The information, central differences of the score, costs 2 npar + 1
     * score passes; the iteration reuses the last one while its steps go
     * up at once and shrink (a chord step with the exact score), and forms
     * it anew where a step had to be halved or did not shrink by half, and
     * always at the estimates, where the step is below tol. */
    int status = -1, iter = 0;
    bool have_information = false, fresh = false;
    double previous_step = HUGE_VAL;
    bool outer_product_phase = o->maxiter > 0;
    /* An evaluation at the start (maxiter 0) without the covariance asked
     * for needs the score alone, whose step is then taken with the outer
     * product of the cluster scores. */
    const bool score_only = o->maxiter == 0 && r->covariance == nullptr;
    if (score_only) outer_product_phase = true;
    P.watch_with(&watch);
    if (o->steps == QB_STEPS_HALF) {
        /* The half-step rule of the fit core, on the nested passes; the
         * results are then formed at the last iterate. */
        HalfStepRun run;
        run.p = M.p;
        run.q = M.q3 + M.q2;
        run.lambda = o->lambda;
        run.tol = o->tol;
        run.maxiter = o->maxiter;
        run.fixed = o->fixed;
        run.theta = it.theta.data();
        run.U = hU.data();
        run.H = hH.data();
        run.d = hd.data();
        const HalfStepEnd end = run_half_steps(P, run, nullptr);
        iter = run.iter;
        status = end == HalfStepEnd::Converged        ? QB_CONVERGED
                 : end == HalfStepEnd::IterationLimit ? QB_ITERATION_LIMIT
                 : end == HalfStepEnd::Interrupted    ? QB_INTERRUPTED
                                                      : QB_LIBRARY_ERROR;
        if (status != QB_INTERRUPTED && status != QB_LIBRARY_ERROR) {
            if (!P.evaluate(it.theta.data(), Want::Information, &watch)) status = QB_INTERRUPTED;
            else if (newton_step(&it, P, P.H) && !it.pd && status == QB_CONVERGED)
                status = QB_NOT_POSITIVE_DEFINITE;
            if (status == QB_CONVERGED &&
                (P.mode_failures > 0 || P.deconvolution_failures > 0 || !isfinite(P.logL)))
                status = QB_FAILURES;
        }
        it.step_se = run.dmax;
        fresh = true;
    }
    while (o->steps == QB_STEPS_NEWTON) {
        const Want want = have_information || outer_product_phase ? Want::Score : Want::Information;
        if (watch.ask() || !P.evaluate(it.theta.data(), want, &watch)) {
            status = QB_INTERRUPTED;
            break;
        }
        fresh = want == Want::Information;
        if (fresh) {
            information.copy_from(P.H);
            have_information = true;
        } else if (outer_product_phase) {
            information.copy_from(P.B);
        }
        if (iter > 0 && hold_vanished_levels(&M, &it, &P, &watch)) {
            have_information = false;
            continue;
        }
        if (watch.stopped) {
            status = QB_INTERRUPTED;
            break;
        }
        const bool stepped = newton_step(&it, P, information);
        if (score_only) {
            status = QB_ITERATION_LIMIT;
            break;
        }
        /* A chord step is taken while it makes headway: the steps shrink at
         * least by half from one to the next. */
        if (!fresh && (!stepped || !it.pd || it.step_se < kOuterProductStep ||
                       !(it.step_se <= kChordContraction * previous_step)) &&
            outer_product_phase) {
            outer_product_phase = false;
            have_information = false;
            continue;
        }
        if (!fresh && (!stepped || !it.pd || it.step_se < it.tol ||
                       !(it.step_se <= kChordContraction * previous_step))) {
            have_information = false;
            continue;
        }
        previous_step = it.step_se;
        if (!stepped) {
            status = QB_NOT_POSITIVE_DEFINITE;
            break;
        }
        const bool failures = P.mode_failures > 0 || P.deconvolution_failures > 0 || !isfinite(P.logL);
        if (it.step_se < it.tol) {
            status = failures ? QB_FAILURES : it.pd ? QB_CONVERGED : QB_NOT_POSITIVE_DEFINITE;
            break;
        }
        if (iter >= o->maxiter) {
            status = QB_ITERATION_LIMIT;
            break;
        }
        const double here = penalised(it, P.logL, it.theta.data());
        double t = 1.0;
        bool moved = false;
        int halvings = 0;
        for (; halvings <= kMaxHalvings; ++halvings, t *= 0.5) {
            for (int k = 0; k < np; ++k) trial[k] = it.theta[k] + t * it.step[k];
            if (watch.ask() || !P.evaluate(trial.data(), Want::Value, &watch)) break;
            const double there = penalised(it, P.logL, trial.data());
            if (there >= here || !isfinite(here)) {
                moved = isfinite(there);
                if (moved) break;
            }
        }
        if (watch.stopped) {
            status = QB_INTERRUPTED;
            break;
        }
        if (!moved) {
            if (!fresh) {
                have_information = false;
                continue;
            }
            /* The pass at theta is formed again for the results. */
            status = QB_NO_ASCENT;
            if (!P.evaluate(it.theta.data(), Want::Information, &watch)) status = QB_INTERRUPTED;
            else newton_step(&it, P, P.H);
            break;
        }
        if (halvings > 0) {
            have_information = false;
            if (outer_product_phase) outer_product_phase = false;
        }
        it.theta.copy_from(trial);
        ++iter;
    }
    /* An iteration limit reached with an older information: the covariance
     * at the estimates. */
    if (status == QB_ITERATION_LIMIT && !fresh && !score_only) {
        if (!P.evaluate(it.theta.data(), Want::Information, &watch)) status = QB_INTERRUPTED;
        else {
            const double last = it.step_se;
            newton_step(&it, P, P.H);
            it.step_se = last;
        }
    }
    const bool boundary = M.held3 || M.held2;
    if (boundary && (status == QB_CONVERGED || status == QB_NOT_POSITIVE_DEFINITE)) status = QB_BOUNDARY;

    /* The results. */
    r->iterations = iter;
    r->last_step = it.step_se;
    if (r->diverging != nullptr)
        for (int k = 0; k < np; ++k)
            r->diverging[k] = (k >= M.p && k < M.p + M.q3 && M.held3) || (k >= M.p + M.q3 && M.held2);
    for (int k = 0; k < d->p; ++k) r->beta[k] = it.theta[k];
    for (int k = 0; k < d->q + d->q2; ++k) {
        const bool gone = (k < d->q && M.held3) || (k >= d->q && M.held2);
        r->alpha[k] = gone ? -HUGE_VAL : it.theta[d->p + k];
    }
    r->mode_failures = (int)P.mode_failures;
    r->deconvolution_failures = (int)P.deconvolution_failures;
    if (status == QB_INTERRUPTED || status == QB_LIBRARY_ERROR) {
        r->logL = NAN;
        if (r->covariance != nullptr)
            for (size_t e = 0; e < (size_t)np * np; ++e) r->covariance[e] = NAN;
        r->information_positive_definite = 0;
    } else {
        r->logL = P.logL;
        r->information_positive_definite = it.pd ? 1 : 0;
        if (r->covariance != nullptr) memcpy(r->covariance, it.cov.data(), (size_t)np * np * sizeof(double));
        const Kept &k = P.kept();
        if (r->cluster_scores != nullptr)
            for (int i = 0; i < M.nclust; ++i)
                for (int c = 0; c < np; ++c)
                    r->cluster_scores[(long long)c * M.nclust + i] = k.u[(size_t)i * np + c];
        if (r->ranef_mean != nullptr) memcpy(r->ranef_mean, k.b_mean.data(), (size_t)M.nclust * sizeof(double));
        if (r->ranef_sd != nullptr) memcpy(r->ranef_sd, k.b_sd.data(), (size_t)M.nclust * sizeof(double));
        if (r->unit_ranef_mean != nullptr)
            memcpy(r->unit_ranef_mean, k.unit_mean.data(), (size_t)M.nunits * sizeof(double));
        if (r->unit_ranef_sd != nullptr)
            memcpy(r->unit_ranef_sd, k.unit_sd.data(), (size_t)M.nunits * sizeof(double));
        /* Per observation: the SDs, the conditional intercept (model 1) or
         * the marginal logit (model 2), and the marginal probability. */
        const double *theta = it.theta.data();
        for (int row = 0; row < M.nobs; ++row) {
            double l = 0.0, ls3 = 0.0, ls2 = 0.0;
            for (int c = 0; c < M.p; ++c) l += M.X[(long long)c * M.nobs + row] * theta[c];
            if (M.offset != nullptr) l += M.offset[row];
            for (int t = 0; t < M.q3; ++t) ls3 += M.Z3[(long long)t * M.nobs + row] * theta[M.p + t];
            for (int t = 0; t < M.q2; ++t)
                ls2 += M.Z2[(long long)t * M.nobs + row] * theta[M.p + M.q3 + t];
            const double s3 = M.held3 ? 0.0 : exp(ls3), s2 = M.held2 ? 0.0 : exp(ls2);
            const double tau = sqrt(s3 * s3 + s2 * s2);
            double eta = l, logit = l;
            if (tau > 0.0) {
                if (M.model == 1) {
                    InterceptDerivatives dd;
                    double e = l;
                    if (solve_conditional_intercept(l, tau, M.dec_z, M.dec_w, M.dec_n, &e, &dd)) eta = e;
                } else {
                    const RuleSums s = rule_sums<TailNodes>(l, tau, M.dec_z, M.dec_w, M.dec_n,
                                                            RuleSumsWanted::kAverages);
                    logit = log(s.A) - log(s.B);
                }
            }
            if (r->eta != nullptr) r->eta[row] = M.model == 1 ? eta : logit;
            if (r->fitted != nullptr) r->fitted[row] = logistic(logit);
            if (r->sd != nullptr) r->sd[row] = s3;
            if (r->sd2 != nullptr) r->sd2[row] = s2;
        }
    }
    probe->~FitState();
    qb_free(probe);
    return r->status = status;
}

}  // namespace qb
