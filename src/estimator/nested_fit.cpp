/* The fit of three-level data: clusters and units from the identifiers,
 * the nested quadrature's passes over the clusters on the fit's threads
 * (every cluster's contribution kept, then added in cluster order, so
 * that the sums are the same bits for any number of threads), served as a
 * pass provider to the safeguarded iteration of every default fit
 * (safeguarded_newton.h), with its start and its edges of the parameter
 * space.
 *
 * The iteration sees one SD design, the block design of the two levels:
 * each observation contributes a cluster-level row (Z3_ij, 0) and a
 * unit-level row (0, Z2_ij), so that alpha = (alpha3, alpha2) is one
 * vector of SD coefficients and each row's log SD is that of its level.  A
 * level whose SD runs to 0 is then a partial boundary of that design: its
 * rows' log SD is held below -800, where exp() is 0 in double and the
 * nested pass is that of the model without the level (nested_pass.h);
 * both levels at 0 is the ordinary logistic regression. */
#include <math.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "../host/host.h"
#include "../quadrature/rule_average.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "binomial.h"
#include "fit_core.h"
#include "fit_state.h"
#include "nested_fit.h"
#include "nested_pass.h"
#include "pass_provider.h"
#include "recovery_guard.h"
#include "safeguarded_newton.h"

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

/* The identifiers and counts as doubles: the caller's vectors, or copies
 * of their int32 views where only those are given. */
struct DoubleViews {
    const double *cluster_id = nullptr, *y = nullptr, *n = nullptr;
    Array<double> own_cluster_id, own_y, own_n;
};

bool as_doubles(const double *given, const int *view, int nobs, Array<double> *own,
                const double **out) {
    if (given != nullptr) {
        *out = given;
        return true;
    }
    if (!own->resize((size_t)nobs)) return false;
    for (int row = 0; row < nobs; ++row) (*own)[row] = view[row];
    *out = own->data();
    return true;
}

bool double_views(const qb_data *d, DoubleViews *v) {
    if (!as_doubles(d->cluster_id, d->cluster_id_int, d->nobs, &v->own_cluster_id, &v->cluster_id) ||
        !as_doubles(d->y, d->y_int, d->nobs, &v->own_y, &v->y) ||
        !as_doubles(d->n, d->n_int, d->nobs, &v->own_n, &v->n)) {
        err_puts("quibra_fit: cannot allocate the counts of the data as doubles.\n");
        return false;
    }
    return true;
}

/* The partition: clusters are runs of cluster_id, units runs of unit_id
 * within a cluster (a unit id may repeat in another cluster). */
struct Partition {
    Array<int> cluster_begin, cluster_units, unit_begin;
};

struct Identifiers {
    const double *cluster_id, *unit_id;
    int nobs;
    /* Where row starts a new cluster and a new unit. */
    bool starts_cluster(int row) const {
        return row == nobs || cluster_id[row] != cluster_id[row - 1];
    }
    bool starts_unit(int row) const {
        return starts_cluster(row) || unit_id[row] != unit_id[row - 1];
    }
};

/* false after a message when the runs do not match the counts or the
 * memory cannot be had (*no_memory then true). */
bool partition(const qb_data *d, const Identifiers &ids, Partition *out, bool *no_memory) {
    *no_memory = false;
    int clusters = 0, units = 0;
    for (int row = 1; row <= d->nobs; ++row) {
        if (ids.starts_unit(row)) ++units;
        if (ids.starts_cluster(row)) ++clusters;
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
        if (ids.starts_unit(row)) out->unit_begin[++u] = row;
        if (ids.starts_cluster(row)) {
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
                if (ids.unit_id[out->unit_begin[j]] == ids.unit_id[out->unit_begin[k]]) {
                    err_printf("quibra_fit: the observations of unit %g of cluster %d do not "
                               "stand together.\n",
                               ids.unit_id[out->unit_begin[j]], i);
                    return false;
                }
    return true;
}

/* The hook, asked on the fit's thread only, at most every 10 ms within a
 * pass; once it has said stop the answer stands. */
struct CancelWatch {
    FitState *probe = nullptr; /* a state that fit_cancelled asks the hook for */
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
    /* What each cluster's evaluation in a pass of the score left for the
     * information at the same theta (NestedCentre). */
    Array<double> centre_b, centre_chat, centre_eta;
    Array<unsigned char> centre_found;
};

enum class Want { Value, Score, Information };

/* The one-level view of the data behind the facts that do not involve the
 * random effects: a fit core over the same observations with the top
 * level's clusters and no SD, whose sums (the ordinary logistic
 * regression, clusters ignored, and the moment estimate's sums over the
 * clusters) are those of one-level fits.  Built under a recovery point, as
 * the core's toolkit records can raise the library error. */
struct OneLevelFacts {
    FitData data;
    PassSettings settings;
    FitCore *core = nullptr;
    int status = SETUP_FAILED;
};

void build_one_level_facts(void *context) {
    OneLevelFacts &f = *static_cast<OneLevelFacts *>(context);
    f.status = build_fit_core(f.data, f.settings, &f.core);
    if (f.status == SETUP_OK && !allocate_logistic_partials(f.core->state())) f.status = SETUP_FAILED;
}

/* The marginal success probability of an observation with conditional
 * logit eta and total SD tau (model 2), by the deconvolution rule. */
double marginal_probability(const NestedModel &M, double eta, double tau) {
    if (!(tau > 0.0)) return probability(eta);
    const RuleSums s = rule_sums<TailNodes>(eta, tau, M.dec_z, M.dec_w, M.dec_n, RuleSumsWanted::kAverages);
    return s.A / (s.A + s.B);
}

/* The log SDs of row `row` at alpha = (alpha3, alpha2). */
double log_sd3(const NestedModel &M, const double *alpha, int row) {
    double s = 0.0;
    for (int t = 0; t < M.q3; ++t) s += M.Z3[(long long)t * M.nobs + row] * alpha[t];
    return s;
}
double log_sd2(const NestedModel &M, const double *alpha, int row) {
    double s = 0.0;
    for (int t = 0; t < M.q2; ++t) s += M.Z2[(long long)t * M.nobs + row] * alpha[M.q3 + t];
    return s;
}
double marginal_logit(const NestedModel &M, const double *beta, int row) {
    double l = 0.0;
    for (int c = 0; c < M.p; ++c) l += M.X[(long long)c * M.nobs + row] * beta[c];
    if (M.offset != nullptr) l += M.offset[row];
    return l;
}

/* The provider of the nested passes: one evaluation at theta over every
 * cluster, its sums added in cluster order, and the facts of the data the
 * iteration's start and edge tests ask for, over the block design of the
 * two levels' SDs. */
class NestedPasses final : public PassProvider {
public:
    NestedPasses(const NestedModel &M, int threads, FitCore *one_level)
        : M_(M), threads_(threads), one_level_(one_level) {}

    int fixed_effect_count() const override { return M_.p; }
    int sd_coefficient_count() const override { return M_.q3 + M_.q2; }
    long long cluster_count() const override { return M_.nclust; }
    bool cancelled() override { return watch_ != nullptr && watch_->ask(); }
    /* The observed information is differenced from 2 npar + 1 score
     * passes: the early steps take the outer product of one. */
    bool prefers_score_steps() const override { return true; }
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

    /* ---- The facts of the data. ---- */

    bool logistic_sums(const double *beta, double *logL_out, double *score,
                       double *information) override {
        return one_level_->logistic_sums(beta, logL_out, score, information);
    }
    bool moment_sums(const double *beta, MomentSums *sums) override {
        return one_level_->moment_sums(beta, sums);
    }
    bool sd_design(SdDesign *design) override {
        design->q = M_.q3 + M_.q2;
        design->runs = runs_;
        design->rows = rows_.data();
        design->counts = counts_.data();
        design->informative = informative_.data();
        return true;
    }
    /* Over both rows of every observation with trials: the log SD of each
     * level; the linear predictor once per observation. */
    bool predictor_spread(const double *theta, PredictorSpread *spread) override {
        double least = HUGE_VAL, largest = -HUGE_VAL, sum = 0.0, sum2 = 0.0;
        long long count = 0;
        const double *alpha = theta + M_.p;
        for (int row = 0; row < M_.nobs; ++row) {
            if (!(M_.n[row] > 0.0)) continue;
            const double ls3 = log_sd3(M_, alpha, row), ls2 = log_sd2(M_, alpha, row);
            least = fmin(least, fmin(ls3, ls2));
            largest = fmax(largest, fmax(ls3, ls2));
            const double e = marginal_logit(M_, theta, row);
            sum += e;
            sum2 += e * e;
            ++count;
        }
        spread->least_log_sd = least;
        spread->largest_log_sd = largest;
        spread->sum = sum;
        spread->sum_of_squares = sum2;
        spread->count = count;
        return true;
    }
    /* The clusters of the top level whose every observation with trials
     * has its marginal probability (under both levels' SDs) within 1e-10
     * of 0 without successes or of 1 without failures. */
    bool saturated_clusters(const double *theta, long long *count) override {
        const double kSaturated = 1e-10;
        long long saturated = 0;
        const double *alpha = theta + M_.p;
        for (int i = 0; i < M_.nclust; ++i) {
            bool all = true, any = false;
            for (int row = M_.cluster_begin[i]; row < M_.cluster_begin[i + 1] && all; ++row) {
                if (!(M_.n[row] > 0.0)) continue;
                const double l = marginal_logit(M_, theta, row);
                double pr = probability(l);
                if (M_.model == 2) {
                    const double s3 = exp(log_sd3(M_, alpha, row)), s2 = exp(log_sd2(M_, alpha, row));
                    pr = marginal_probability(M_, l, sqrt(s3 * s3 + s2 * s2));
                }
                const double y = M_.y[row], n = M_.n[row];
                all = (pr < kSaturated && y == 0.0) || (pr > 1.0 - kSaturated && y == n);
                any = true;
            }
            if (all && any) ++saturated;
        }
        *count = saturated;
        return true;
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
            !kept_.deconvolution_failures.resize(nc) || !kept_.centre_b.resize(nc) ||
            !kept_.centre_found.resize(nc) || !kept_.centre_chat.resize((size_t)M_.nunits) ||
            !kept_.centre_eta.resize((size_t)M_.nobs) || !score_theta_.resize((size_t)np) ||
            !U.resize(np) || !H.resize(n2) ||
            !B.resize(n2) || !make_block_design())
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
        /* The information at the theta of the last pass, which formed the
         * score, needs only the displaced evaluations: the centre's are the
         * same bits as that pass's. */
        const size_t theta_bytes = (size_t)M_.npar * sizeof(double);
        around_score_ = want == Want::Information && score_kept_ &&
                        memcmp(theta, score_theta_.data(), theta_bytes) == 0;
        /* The score again at the same theta: the last pass's records and
         * sums are that pass already (the check of the rule hands its pass
         * to the fit that follows it). */
        if (want == Want::Score && score_kept_ &&
            memcmp(theta, score_theta_.data(), theta_bytes) == 0)
            return true;
        score_kept_ = false;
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
        if (want == Want::Score) {
            memcpy(score_theta_.data(), theta, theta_bytes);
            score_kept_ = true;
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

    /* Row r of the block design (width q3 + q2): for r < nobs observation
     * r's cluster-level row (Z3, 0), then observation r - nobs's
     * unit-level row (0, Z2). */
    void block_row(long long r, double *out) const {
        const int q3 = M_.q3, q2 = M_.q2;
        const bool top = r < M_.nobs;
        const long long row = top ? r : r - M_.nobs;
        for (int t = 0; t < q3; ++t) out[t] = top ? M_.Z3[(long long)t * M_.nobs + row] : 0.0;
        for (int t = 0; t < q2; ++t) out[q3 + t] = top ? 0.0 : M_.Z2[(long long)t * M_.nobs + row];
    }
    bool block_informative(long long r) const { return M_.n[r < M_.nobs ? r : r - M_.nobs] > 0.0; }

    /* The block design's rows run by run: consecutive rows with the same
     * bits and the same informative flag make one run (one run per level
     * where each level's SD is one constant). */
    bool make_block_design() {
        const int q = M_.q3 + M_.q2;
        const long long rows = 2 * (long long)M_.nobs;
        Array<double> here, before;
        if (!here.resize((size_t)q + 1) || !before.resize((size_t)q + 1)) return false;
        auto continues = [&](long long r) {
            if (r == 0 || block_informative(r) != block_informative(r - 1)) return false;
            block_row(r, here.data());
            block_row(r - 1, before.data());
            return memcmp(here.data(), before.data(), (size_t)q * sizeof(double)) == 0;
        };
        long long runs = 0;
        for (long long r = 0; r < rows; ++r)
            if (!continues(r)) ++runs;
        const size_t stored = (size_t)(runs > 0 ? runs : 1);
        if (!rows_.resize(stored * (size_t)(q > 0 ? q : 1)) || !counts_.resize(stored) ||
            !informative_.resize(stored))
            return false;
        long long run = -1;
        for (long long r = 0; r < rows; ++r) {
            if (continues(r)) {
                ++counts_[(size_t)run];
                continue;
            }
            ++run;
            block_row(r, rows_.data() + run * q);
            informative_[(size_t)run] = block_informative(r) ? 1 : 0;
            counts_[(size_t)run] = 1;
        }
        runs_ = runs;
        return true;
    }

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
                NestedCentre centre;
                centre.b = kept_.centre_b[i];
                centre.found = kept_.centre_found[i] != 0;
                centre.chat = kept_.centre_chat.data() + M_.cluster_units[i];
                centre.eta = kept_.centre_eta.data() + M_.cluster_begin[i];
                if (around_score_) {
                    /* The centre is the last pass's, whose records stand. */
                    nested_cluster_information_around(M_, theta_, i, s, centre,
                                                      kept_.h.data() + (size_t)i * np * np);
                    continue;
                }
                if (want_ == Want::Information)
                    nested_cluster_information(M_, theta_, i, s, u,
                                               kept_.h.data() + (size_t)i * np * np, &f, um, us);
                else
                    nested_cluster(M_, theta_, i, s, want_ == Want::Value ? nullptr : u, &f, um,
                                   us);
                if (want_ == Want::Score) {
                    nested_cluster_centre(M_, i, s, &centre);
                    kept_.centre_b[i] = centre.b;
                    kept_.centre_found[i] = centre.found ? 1 : 0;
                }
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
    FitCore *one_level_;
    CancelWatch *watch_ = nullptr;
    /* The block design, run by run. */
    long long runs_ = 0;
    Array<double> rows_;
    Array<long long> counts_;
    Array<unsigned char> informative_;
    Array<NestedScratch *> scratch_;
    Array<unsigned char> workers_; /* room for threads_ std::thread */
    Kept kept_;
    const double *theta_ = nullptr;
    Want want_ = Want::Value;
    Array<double> score_theta_; /* theta of the last pass, when it formed the score */
    bool score_kept_ = false, around_score_ = false;
    std::atomic<int> next_{0};
    std::atomic<bool> abort_{false};
};


/* The SDs of the two levels and the marginal results of each observation
 * at theta: the conditional intercept (model 1) or the marginal logit
 * (model 2) into eta, the marginal probability into fitted. */
void write_observation_results(const NestedModel &M, const double *theta, qb_result *r) {
    const double *alpha = theta + M.p;
    for (int row = 0; row < M.nobs; ++row) {
        const double l = marginal_logit(M, theta, row);
        const double s3 = exp(log_sd3(M, alpha, row)), s2 = exp(log_sd2(M, alpha, row));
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

/* The records of the last pass: each cluster's score and posterior
 * moments, each unit's. */
void write_pass_records(const NestedModel &M, const Kept &k, qb_result *r) {
    const int np = M.npar;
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
}

/* The results at the estimates: the iteration's (theta, covariance, the
 * edges: a level at its boundary has its SD coefficients reported as the
 * boundary gives them and its rows' SDs 0) and the last pass's, which is
 * that of the returned estimates. */
void write_fit_results(const NestedModel &M, const NestedPasses &P, SafeguardedFit &fit, int status,
                       qb_result *r) {
    if (r->diverging != nullptr)
        for (int k = 0; k < fit.npar; ++k) r->diverging[k] = fit.diverging[k];
    r->iterations = fit.iter;
    r->last_step = fit.step_se;
    r->mode_failures = (int)fit.mode_failures;
    r->deconvolution_failures = (int)fit.deconvolution_failures;
    if (status == QB_INTERRUPTED || status == QB_LIBRARY_ERROR) return write_interrupted(fit, r);
    write_estimates(fit, status, r);
    r->logL = fit.logL;
    write_pass_records(M, P.kept(), r);
    write_observation_results(M, fit.theta, r);
}

/* maxiter 0 without the covariance: the log-likelihood, the cluster
 * scores and the posterior moments at the start, from one pass that forms
 * the score alone (the information, by differences of the score, costs
 * 2 npar passes more). */
int evaluate_at_start(const NestedModel &M, NestedPasses &P, CancelWatch &watch, qb_result *r) {
    Array<double> theta;
    if (!theta.resize((size_t)M.npar)) {
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        return QB_LIBRARY_ERROR;
    }
    for (int k = 0; k < M.p; ++k) theta[k] = r->beta[k];
    for (int k = 0; k < M.q3 + M.q2; ++k) theta[M.p + k] = r->alpha[k];
    r->iterations = 0;
    r->last_step = NAN;
    r->information_positive_definite = 0;
    if (watch.ask() || !P.evaluate(theta.data(), Want::Score, &watch)) {
        r->logL = NAN;
        return QB_INTERRUPTED;
    }
    r->logL = P.logL;
    r->mode_failures = (int)P.mode_failures;
    r->deconvolution_failures = (int)P.deconvolution_failures;
    write_pass_records(M, P.kept(), r);
    write_observation_results(M, theta.data(), r);
    return QB_ITERATION_LIMIT;
}

/* The larger rule's score pass at the start and the check of the smaller
 * rule's fit from it; true when the check settles the rule (the fit then
 * ends with the results of that pass). */
thread_local NestedRuleCheck *pending_check = nullptr;

bool rule_check_settles(const NestedModel &M, NestedPasses &P, CancelWatch &watch,
                        const qb_options *o, qb_result *r, NestedRuleCheck *check, int *status) {
    const int np = M.npar;
    Array<double> theta, U;
    if (!theta.resize((size_t)np) || !U.resize((size_t)np)) {
        err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        *status = QB_LIBRARY_ERROR;
        return true;
    }
    for (int k = 0; k < M.p; ++k) theta[k] = r->beta[k];
    for (int k = 0; k < M.q3 + M.q2; ++k) theta[M.p + k] = r->alpha[k];
    if (watch.ask() || !P.evaluate(theta.data(), Want::Score, &watch)) {
        r->logL = NAN;
        *status = QB_INTERRUPTED;
        return true;
    }
    for (int k = 0; k < np; ++k) U[k] = P.U[k] - o->lambda * theta[k];
    const double *V = check->V;
    bool any = false, finite = true;
    for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b)
            if (check->free[a] && check->free[b]) {
                any = true;
                finite = finite && isfinite(V[(size_t)b * np + a]);
            }
    double largest = NAN;
    if (any && finite) {
        largest = 0.0;
        for (int a = 0; a < np; ++a) {
            if (!check->free[a]) continue;
            double step = 0.0;
            for (int b = 0; b < np; ++b)
                if (check->free[b]) step += V[(size_t)b * np + a] * U[b];
            largest = fmax(largest, fabs(step) / sqrt(V[(size_t)a * np + a]));
        }
    }
    check->loglik_change = P.logL - check->logL;
    check->step_se = largest;
    check->settled = isfinite(check->loglik_change) &&
                     fabs(check->loglik_change) <= check->loglik_tolerance &&
                     (isnan(largest) || largest <= check->step_tolerance);
    check->done = true;
    if (!check->settled) return false;
    r->iterations = 0;
    r->last_step = NAN;
    r->information_positive_definite = 0;
    r->logL = P.logL;
    r->mode_failures = (int)P.mode_failures;
    r->deconvolution_failures = (int)P.deconvolution_failures;
    write_pass_records(M, P.kept(), r);
    write_observation_results(M, theta.data(), r);
    if (r->covariance != nullptr)
        for (size_t e = 0; e < (size_t)np * np; ++e) r->covariance[e] = NAN;
    *status = QB_ITERATION_LIMIT;
    return true;
}

SafeguardedSettings iteration_settings(const qb_data *d, const qb_options *o) {
    SafeguardedSettings s;
    s.model = d->model;
    s.lambda = o->lambda;
    s.tol = o->tol;
    s.maxiter = o->maxiter;
    s.fixed = o->fixed;
    /* The nested pass's information is the central difference of its exact
     * score, the quadrature value's own curvature at any number of points:
     * the iteration has no held-node information to mend by differencing
     * it again, which is what it does for an adaptive rule. */
    s.adaptive = false;
    s.points = o->points;
    return s;
}

/* The iteration on the nested passes from the caller's start (or the
 * logistic one), and its results. */
int fit_by_policy(const qb_data *d, const qb_options *o, const NestedModel &M, NestedPasses &P,
                  qb_result *r) {
    SafeguardedFit fit;
    if (!allocate_safeguarded_fit(P, iteration_settings(d, o), nullptr, &fit, "quibra_fit")) {
        release_safeguarded_fit(&fit);
        return QB_LIBRARY_ERROR;
    }
    for (int k = 0; k < fit.p; ++k) fit.theta[k] = r->beta[k];
    for (int k = 0; k < fit.q; ++k) fit.theta[fit.p + k] = r->alpha[k];
    if (o->start == QB_START_LOGISTIC || o->start == QB_START_LOGISTIC_SD)
        start_from_logistic(fit, o->start == QB_START_LOGISTIC_SD);
    if (r->start_beta != nullptr) memcpy(r->start_beta, fit.theta, (size_t)fit.p * sizeof(double));
    const int status = run_safeguarded_fit(fit, o->steps);
    write_fit_results(M, P, fit, status, r);
    release_safeguarded_fit(&fit);
    return status;
}

bool check_nested_arguments(const qb_data *d, const qb_options *o, const qb_result *r) {
    if (d->q2 < 0) {
        err_puts("quibra_fit: q2 must not be negative.\n");
        return false;
    }
    if (d->q2 > 0 && d->Z2 == nullptr) {
        err_puts("quibra_fit: the data vector Z2 is NULL.\n");
        return false;
    }
    if (d->q2 > 0 && r->alpha == nullptr) {
        err_puts("quibra_fit: the result record needs alpha with the starting values.\n");
        return false;
    }
    for (int k = 0; k < d->q2; ++k)
        if (!isfinite(r->alpha[d->q + k])) {
            err_printf("quibra_fit: the starting value alpha[%d] = %g is not finite.\n", d->q + k,
                       r->alpha[d->q + k]);
            return false;
        }
    if (o->rule != QB_RULE_ADAPTIVE) {
        err_puts("quibra_fit: three-level data are fitted by the adaptive rule only.\n");
        return false;
    }
    return true;
}

}  // namespace

void set_nested_rule_check(NestedRuleCheck *check) { pending_check = check; }

int nested_fit(const qb_data *d, const qb_options *o, qb_result *r) {
    NestedRuleCheck *check = pending_check;
    pending_check = nullptr;
    if (!check_nested_arguments(d, o, r)) return r->status = QB_REJECTED;
    DoubleViews views;
    if (!double_views(d, &views)) return r->status = QB_LIBRARY_ERROR;
    Partition parts;
    bool no_memory = false;
    if (!partition(d, Identifiers{views.cluster_id, d->unit_id, d->nobs}, &parts, &no_memory))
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
    M.y = views.y;
    M.n = views.n;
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

    /* The one-level view: its core forms no pass, so the smallest rules
     * serve it. */
    OneLevelFacts facts;
    facts.data.model = d->model;
    facts.data.p = d->p;
    facts.data.q = 0;
    facts.data.nobs = d->nobs;
    facts.data.nclust = d->nclust;
    facts.data.cluster_id = views.cluster_id;
    facts.data.y = views.y;
    facts.data.n = views.n;
    facts.data.X = d->X;
    facts.data.offset = d->offset;
    facts.settings.points = 1;
    facts.settings.deconvolution_points = 1;
    facts.settings.threads = 1;
    facts.settings.cluster_records = false;
    const bool built = run_with_recovery(build_one_level_facts, &facts);
    if (!built || facts.status != SETUP_OK) {
        release_fit_core(facts.core);
        return r->status = built && facts.status == SETUP_REJECTED ? QB_REJECTED : QB_LIBRARY_ERROR;
    }

    int status = QB_LIBRARY_ERROR;
    {
        NestedPasses P(M, resolve_thread_count(o->threads), facts.core);
        CancelWatch watch;
        watch.probe = facts.core->state();
        P.watch_with(&watch);
        if (!P.allocate()) err_puts("quibra_fit: cannot allocate the scratch of the fit.\n");
        else if (check != nullptr && rule_check_settles(M, P, watch, o, r, check, &status)) {
        } else if (o->maxiter == 0 && r->covariance == nullptr)
            status = evaluate_at_start(M, P, watch, r);
        else status = fit_by_policy(d, o, M, P, r);
    }
    release_fit_core(facts.core);
    return r->status = status;
}

}  // namespace qb
