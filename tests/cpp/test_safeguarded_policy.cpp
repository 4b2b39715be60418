// The safeguarded iteration on pass providers other than the fit core: two
// cores that each hold a shard of the clusters, as worker processes would,
// whose sums a provider adds in shard order.  Where the shards' sums are
// those of the whole core bit for bit (cluster by cluster in cluster
// order), the fit must be too; where only sums of the shards can be had
// (the logistic regression), the fit must agree closely and end alike; a
// provider without the facts of the data must leave the start alone.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "../../src/estimator/fit_core.h"
#include "../../src/estimator/quibra_fit.h"
#include "../../src/estimator/safeguarded_newton.h"
#include "core_fixture.h"

namespace {

using qbmodern::Data;
using qbmodern::core_data;
using qbmodern::Core;

// The rows of clusters first .. end - 1 of d, as data of their own.
Data shard_of(const Data &d, int first, int end) {
    Data s;
    s.model = d.model;
    s.p = d.p;
    s.q = d.q;
    s.nclust = end - first;
    const int n = d.nobs();
    std::vector<int> rows;
    for (int j = 0, cluster = -1; j < n; ++j) {
        if (j == 0 || d.id[j] != d.id[j - 1]) ++cluster;
        if (cluster >= first && cluster < end) rows.push_back(j);
    }
    for (int j : rows) {
        s.id.push_back(d.id[j]);
        s.y.push_back(d.y[j]);
        s.n.push_back(d.n[j]);
    }
    for (int r = 0; r < d.p; ++r)
        for (int j : rows) s.X.push_back(d.X[(size_t)r * n + j]);
    for (int t = 0; t < d.q; ++t)
        for (int j : rows) s.Z.push_back(d.Z[(size_t)t * n + j]);
    return s;
}

// Two shards' cores behind one provider.  A pass asks each shard for its
// clusters one at a time and adds them in cluster order, as the core's own
// pass adds its clusters: the same sums, bit for bit.  The facts of the
// data are the shards' answers added in shard order.
class ShardedProvider final : public qb::PassProvider {
public:
    // The cores read the shards' data in place: the provider keeps them.
    ShardedProvider(Data a, Data b)
        : data_{std::move(a), std::move(b)}, shards_{Core(data_[0]), Core(data_[1])}, p_(data_[0].p),
          q_(data_[0].q) {
        const size_t np = (size_t)(p_ + q_);
        score_.resize(np);
        info_.resize(np * np);
        outer_.resize(np * np);
        clusters_[0] = data_[0].nclust;
        clusters_[1] = data_[1].nclust;
    }
    bool built() const { return shards_[0].status == 0 && shards_[1].status == 0; }

    int fixed_effect_count() const override { return p_; }
    int sd_coefficient_count() const override { return q_; }
    long long cluster_count() const override { return clusters_[0] + clusters_[1]; }

    qb::PassOutcome evaluate(const double *theta, const qb::PassRequest &request,
                             qb::PassSums *sums) override {
        const int np = p_ + q_;
        const bool value_only = request.information == qb::Information::None;
        std::fill(score_.begin(), score_.end(), 0.0);
        std::fill(info_.begin(), info_.end(), 0.0);
        std::fill(outer_.begin(), outer_.end(), 0.0);
        double logL = 0.0;
        long long dec = 0, mode = 0;
        ++passes;
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < clusters_[s]; ++i) {
                qb::PassSums c;
                qb::ClusterRange range;
                range.first = i;
                range.end = i + 1;
                const qb::PassOutcome o = shards_[s].core->pass(theta, request, range, &c, nullptr);
                if (o != qb::PassOutcome::Done) return o;
                logL = c.logL + logL;
                dec += c.deconvolution_failures;
                mode += c.mode_failures;
                if (value_only) continue;
                for (int e = 0; e < np * np; ++e) info_[e] = c.information[e] + info_[e];
                for (int k = 0; k < np; ++k) score_[k] = c.score[k] + score_[k];
                if (c.outer_product != nullptr)
                    for (int e = 0; e < np * np; ++e) outer_[e] += c.outer_product[e];
            }
        sums->logL = logL;
        sums->deconvolution_failures = dec;
        sums->mode_failures = mode;
        sums->score = value_only ? nullptr : score_.data();
        sums->information = value_only ? nullptr : info_.data();
        sums->outer_product = value_only || !request.outer_product_too ? nullptr : outer_.data();
        return qb::PassOutcome::Done;
    }
    bool cancelled() override { return false; }

    bool logistic_sums(const double *beta, double *logL, double *score, double *information) override {
        const size_t p = (size_t)p_;
        std::vector<double> g(p), h(p * p);
        *logL = 0.0;
        if (score != nullptr) {
            std::fill(score, score + p, 0.0);
            std::fill(information, information + p * p, 0.0);
        }
        for (auto &s : shards_) {
            double ll;
            if (!s.core->logistic_sums(beta, &ll, score != nullptr ? g.data() : nullptr,
                                       score != nullptr ? h.data() : nullptr))
                return false;
            *logL += ll;
            if (score == nullptr) continue;
            for (size_t k = 0; k < p; ++k) score[k] += g[k];
            for (size_t e = 0; e < p * p; ++e) information[e] += h[e];
        }
        return true;
    }
    bool sd_design(qb::SdDesign *design) override {
        rows_.clear();
        counts_.clear();
        informative_.clear();
        for (auto &s : shards_) {
            qb::SdDesign part;
            if (!s.core->sd_design(&part)) return false;
            rows_.insert(rows_.end(), part.rows, part.rows + part.runs * part.q);
            counts_.insert(counts_.end(), part.counts, part.counts + part.runs);
            informative_.insert(informative_.end(), part.informative, part.informative + part.runs);
        }
        design->q = q_;
        design->runs = (long long)counts_.size();
        design->rows = rows_.data();
        design->counts = counts_.data();
        design->informative = informative_.data();
        return true;
    }
    bool predictor_spread(const double *theta, qb::PredictorSpread *out) override {
        qb::PredictorSpread a, b;
        if (!shards_[0].core->predictor_spread(theta, &a) || !shards_[1].core->predictor_spread(theta, &b))
            return false;
        out->least_log_sd = fmin(a.least_log_sd, b.least_log_sd);
        out->largest_log_sd = fmax(a.largest_log_sd, b.largest_log_sd);
        out->sum = a.sum + b.sum;
        out->sum_of_squares = a.sum_of_squares + b.sum_of_squares;
        out->count = a.count + b.count;
        return true;
    }
    bool saturated_clusters(const double *theta, long long *count) override {
        long long a, b;
        if (!shards_[0].core->saturated_clusters(theta, &a) || !shards_[1].core->saturated_clusters(theta, &b))
            return false;
        *count = a + b;
        return true;
    }
    bool moment_sums(const double *beta, qb::MomentSums *out) override {
        qb::MomentSums a, b;
        if (!shards_[0].core->moment_sums(beta, &a) || !shards_[1].core->moment_sums(beta, &b)) return false;
        out->with_trials = a.with_trials + b.with_trials;
        out->measured = a.measured + b.measured;
        out->sum = a.sum + b.sum;
        out->sum_of_squares = a.sum_of_squares + b.sum_of_squares;
        out->noise = a.noise + b.noise;
        out->clusters = a.clusters + b.clusters;
        return true;
    }

    int passes = 0;

private:
    Data data_[2];
    Core shards_[2];
    int p_, q_;
    int clusters_[2];
    std::vector<double> score_, info_, outer_;
    std::vector<double> rows_;
    std::vector<long long> counts_;
    std::vector<unsigned char> informative_;
};

// Passes alone, without any fact of the data.
class PassesOnly final : public qb::PassProvider {
public:
    explicit PassesOnly(qb::FitCore *core) : core_(core) {}
    int fixed_effect_count() const override { return core_->fixed_effect_count(); }
    int sd_coefficient_count() const override { return core_->sd_coefficient_count(); }
    long long cluster_count() const override { return core_->cluster_count(); }
    qb::PassOutcome evaluate(const double *theta, const qb::PassRequest &r, qb::PassSums *s) override {
        return core_->evaluate(theta, r, s);
    }
    bool cancelled() override { return false; }

private:
    qb::FitCore *core_;
};

struct Result {
    int status = -1, iter = -1;
    double logL = NAN, step_se = NAN;
    std::vector<double> theta, H, alpha_reported;
    std::vector<int> diverging;
};

Result run_policy(qb::PassProvider &provider, const std::vector<double> &start, int model, int steps,
                  int start_kind) {
    qb::SafeguardedSettings s;
    s.model = model;
    qb::SafeguardedFit fit;
    Result out;
    if (!qb::allocate_safeguarded_fit(provider, s, nullptr, &fit, "test")) {
        qb::release_safeguarded_fit(&fit);
        return out;
    }
    const int np = fit.npar;
    for (int k = 0; k < np; ++k) fit.theta[k] = start[k];
    if (start_kind != QB_START_GIVEN) qb::start_from_logistic(fit, start_kind == QB_START_LOGISTIC_SD);
    out.status = qb::run_safeguarded_fit(fit, steps);
    out.iter = fit.iter;
    out.logL = fit.logL;
    out.step_se = fit.step_se;
    out.theta.assign(fit.theta, fit.theta + np);
    out.H.assign(fit.H, fit.H + (size_t)np * np);
    out.alpha_reported.resize(fit.q);
    qb::boundary_alpha(fit, out.alpha_reported.data());
    out.diverging.assign(fit.diverging, fit.diverging + np);
    qb::release_safeguarded_fit(&fit);
    return out;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

qbmodern::Design design(double alpha0, int q = 1) {
    qbmodern::Design s;
    s.nclust = 24;
    s.m_lo = 3;
    s.m_hi = 6;
    s.trials_lo = 2;
    s.trials_hi = 6;
    s.q = q;
    s.alpha0 = alpha0;
    return s;
}

TEST(SafeguardedPolicy, ShardedPassesGiveTheCoresBits) {
    struct Case {
        int model, steps;
        double alpha0;
        int q;
    } cases[] = {
        {2, QB_STEPS_NEWTON, 0.0, 1},
        {1, QB_STEPS_NEWTON, 0.0, 1},
        {2, QB_STEPS_HALF, 0.0, 1},
        {2, QB_STEPS_NEWTON, 0.3, 2},
    };
    for (const Case &c : cases) {
        const std::string where = "model " + std::to_string(c.model) + ", steps " + std::to_string(c.steps) +
                                  ", q " + std::to_string(c.q);
        Data d = qbmodern::simulate(design(c.alpha0, c.q), 5);
        d.model = c.model;
        Core whole(d);
        ASSERT_EQ(whole.status, 0) << where;
        ShardedProvider sharded(shard_of(d, 0, 10), shard_of(d, 10, d.nclust));
        ASSERT_TRUE(sharded.built()) << where;
        const std::vector<double> start(d.p + d.q, 0.0);
        const Result a = run_policy(*whole.core, start, c.model, c.steps, QB_START_GIVEN);
        const Result b = run_policy(sharded, start, c.model, c.steps, QB_START_GIVEN);
        ASSERT_EQ(a.status, QB_CONVERGED) << where;
        EXPECT_EQ(b.status, a.status) << where;
        EXPECT_EQ(b.iter, a.iter) << where;
        EXPECT_GT(sharded.passes, a.iter) << where;
        EXPECT_TRUE(same_bits(b.theta, a.theta)) << where;
        EXPECT_TRUE(same_bits(b.H, a.H)) << where;
        EXPECT_TRUE(same_bits({b.logL, b.step_se}, {a.logL, a.step_se})) << where;
    }
}

// Where the facts can only be had as shard sums (the logistic regression
// of the start and of the boundary fit) the fits agree to rounding and end
// the same way: at an SD of 0, the boundary with alpha -infinity.
TEST(SafeguardedPolicy, ShardSumsOfTheFactsReachTheSameEdges) {
    struct Case {
        double alpha0;
        int start, expected;
    } cases[] = {
        {0.0, QB_START_LOGISTIC, QB_CONVERGED},
        {0.0, QB_START_LOGISTIC_SD, QB_CONVERGED},
        {-30.0, QB_START_LOGISTIC, QB_BOUNDARY},
    };
    for (const Case &c : cases) {
        const std::string where = "alpha0 " + std::to_string(c.alpha0) + ", start " + std::to_string(c.start);
        Data d = qbmodern::simulate(design(c.alpha0), 9);
        Core whole(d);
        ShardedProvider sharded(shard_of(d, 0, 7), shard_of(d, 7, d.nclust));
        ASSERT_EQ(whole.status, 0);
        ASSERT_TRUE(sharded.built());
        const std::vector<double> start{0.0, 0.0, 0.0};
        const Result a = run_policy(*whole.core, start, 2, QB_STEPS_NEWTON, c.start);
        const Result b = run_policy(sharded, start, 2, QB_STEPS_NEWTON, c.start);
        ASSERT_EQ(a.status, c.expected) << where;
        EXPECT_EQ(b.status, a.status) << where;
        for (int k = 0; k < d.p; ++k) EXPECT_NEAR(b.theta[k], a.theta[k], 1e-8) << where << ", beta " << k;
        EXPECT_NEAR(b.logL, a.logL, 1e-8 * fabs(a.logL)) << where;
        EXPECT_EQ(b.diverging, a.diverging) << where;
        if (c.expected == QB_BOUNDARY) {
            EXPECT_EQ(a.alpha_reported[0], -HUGE_VAL) << where;
            EXPECT_EQ(b.alpha_reported[0], -HUGE_VAL) << where;
        } else {
            EXPECT_NEAR(b.theta[d.p], a.theta[d.p], 1e-6) << where;
        }
    }
}

// A provider without the logistic regression's sums cannot start from it:
// the start stays the given one rather than a made-up one.
TEST(SafeguardedPolicy, AProviderWithoutTheFactsKeepsTheGivenStart) {
    Data d = qbmodern::simulate(design(0.0), 3);
    Core whole(d);
    ASSERT_EQ(whole.status, 0);
    PassesOnly passes(whole.core);
    qb::SafeguardedFit fit;
    ASSERT_TRUE(qb::allocate_safeguarded_fit(passes, qb::SafeguardedSettings{}, nullptr, &fit, "test"));
    EXPECT_FALSE(fit.has_design);
    fit.theta[0] = 0.25;
    fit.theta[1] = -0.5;
    fit.theta[2] = 0.1;
    qb::start_from_logistic(fit, true);
    EXPECT_EQ(fit.theta[0], 0.25);
    EXPECT_EQ(fit.theta[1], -0.5);
    EXPECT_EQ(fit.theta[2], 0.1);
    qb::release_safeguarded_fit(&fit);

    qb::SafeguardedFit with_facts;
    ASSERT_TRUE(qb::allocate_safeguarded_fit(*whole.core, qb::SafeguardedSettings{}, nullptr, &with_facts, "test"));
    with_facts.theta[0] = 0.25;
    with_facts.theta[1] = -0.5;
    with_facts.theta[2] = 0.1;
    qb::start_from_logistic(with_facts, false);
    EXPECT_NE(with_facts.theta[0], 0.25);
    EXPECT_EQ(with_facts.theta[2], 0.1);
    qb::release_safeguarded_fit(&with_facts);
}

}  // namespace

namespace {

// A provider of dimensions alone, for the covariance of a boundary fit.
class Dimensions final : public qb::PassProvider {
public:
    Dimensions(int p, int q) : p_(p), q_(q) {}
    int fixed_effect_count() const override { return p_; }
    int sd_coefficient_count() const override { return q_; }
    long long cluster_count() const override { return 10; }
    qb::PassOutcome evaluate(const double *, const qb::PassRequest &, qb::PassSums *) override {
        return qb::PassOutcome::Failed;
    }
    bool cancelled() override { return false; }

private:
    int p_, q_;
};

// At a full boundary the covariance is that of beta with every SD at 0:
// the inverse of beta's block of the information, whatever the number of
// SD coefficients, whose rows of the information need not be finite.
TEST(SafeguardedPolicy, BoundaryCovarianceForAnyNumberOfSdCoefficients) {
    for (int q : {1, 65, 130}) {
        Dimensions dims(2, q);
        qb::SafeguardedFit fit;
        ASSERT_TRUE(qb::allocate_safeguarded_fit(dims, qb::SafeguardedSettings{}, nullptr, &fit, "test"));
        const int np = fit.npar;
        for (int e = 0; e < np * np; ++e) fit.H[e] = NAN;
        fit.H[0] = 4.0;
        fit.H[1] = fit.H[np] = 1.0;
        fit.H[np + 1] = 3.0;
        std::vector<double> out((size_t)np * np, -7.0);
        ASSERT_TRUE(qb::at_boundary(fit, QB_BOUNDARY));
        qb::boundary_covariance(fit, out.data());
        EXPECT_NEAR(out[0], 3.0 / 11.0, 1e-15) << "q " << q;
        EXPECT_NEAR(out[1], -1.0 / 11.0, 1e-15) << "q " << q;
        EXPECT_EQ(out[1], out[np]) << "q " << q;
        EXPECT_NEAR(out[np + 1], 4.0 / 11.0, 1e-15) << "q " << q;
        for (int c = 0; c < np; ++c)
            for (int r = 0; r < np; ++r)
                if (r >= 2 || c >= 2) {
                    EXPECT_TRUE(isnan(out[(size_t)c * np + r])) << "q " << q;
                }
        qb::release_safeguarded_fit(&fit);
    }
}

}  // namespace

namespace {

// The core's passes until pass `at`, which ends as `outcome`.
class EndsAt final : public qb::PassProvider {
public:
    EndsAt(qb::FitCore *core, int at, qb::PassOutcome outcome) : core_(core), at_(at), outcome_(outcome) {}
    int fixed_effect_count() const override { return core_->fixed_effect_count(); }
    int sd_coefficient_count() const override { return core_->sd_coefficient_count(); }
    long long cluster_count() const override { return core_->cluster_count(); }
    qb::PassOutcome evaluate(const double *theta, const qb::PassRequest &r, qb::PassSums *s) override {
        const qb::PassOutcome o = core_->evaluate(theta, r, s);
        if (++passes < at_) return o;
        if (outcome_ == qb::PassOutcome::Stopped) s->logL = NAN;
        return outcome_;
    }
    bool cancelled() override { return false; }
    bool sd_design(qb::SdDesign *d) override { return core_->sd_design(d); }
    bool predictor_spread(const double *theta, qb::PredictorSpread *s) override {
        return core_->predictor_spread(theta, s);
    }
    int passes = 0;

private:
    qb::FitCore *core_;
    int at_;
    qb::PassOutcome outcome_;
};

// A pass the provider could not form ends the fit as a library error, one
// it stopped as an interrupt, after no more passes, with the iterate where
// the last complete iteration left it.
TEST(SafeguardedPolicy, PassesThatFailOrStopEndTheFitByValue) {
    struct Case {
        qb::PassOutcome outcome;
        int expected;
    } cases[] = {{qb::PassOutcome::Failed, QB_LIBRARY_ERROR}, {qb::PassOutcome::Stopped, QB_INTERRUPTED}};
    Data d = qbmodern::simulate(design(0.0), 5);
    for (const Case &c : cases)
        for (int steps : {QB_STEPS_NEWTON, QB_STEPS_HALF})
            for (int at : {1, 4}) {
                const std::string where = "outcome " + std::to_string((int)c.outcome) + ", steps " +
                                          std::to_string(steps) + ", pass " + std::to_string(at);
                Core whole(d);
                ASSERT_EQ(whole.status, 0);
                EndsAt provider(whole.core, at, c.outcome);
                const Result r = run_policy(provider, {0.0, 0.0, 0.0}, 2, steps, QB_START_GIVEN);
                EXPECT_EQ(r.status, c.expected) << where;
                EXPECT_EQ(provider.passes, at) << where;
                for (double t : r.theta) EXPECT_TRUE(isfinite(t)) << where;
            }
}

}  // namespace
