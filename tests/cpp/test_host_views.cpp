// How quibra_fit takes the caller's vectors: int32 identifiers, successes
// and trials read in place of doubles, and the result vectors used as the
// fit's own records (what is not asked for is not kept).  Neither may change
// a single bit of what a fit returns, and neither may cost a per-row array.
#include <string.h>

#include <cmath>

#include <string>
#include <vector>

#include "modern_fit_fixture.h"

using namespace qbmodern;

namespace {

// 60 clusters of 2 to 6 observations of 1 to 4 trials, log SD linear in a
// group indicator.
Data count_data(int model) {
    Design s;
    s.nclust = 60;
    s.q = 2;
    s.alpha0 = -0.2;
    s.alpha1 = 0.5;
    Data d = simulate(s, 9);
    d.model = model;
    return d;
}

std::vector<int> as_ints(const std::vector<double> &v) { return std::vector<int>(v.begin(), v.end()); }

// Which result vectors a call asks for.
struct Wanted {
    const char *what;
    bool eta, fitted, scores, ranef_mean, ranef_sd;
    bool score_sum;  // the clusters' scores summed by the library
};

const Wanted kEverything = {"everything", true, true, true, true, true, false};

// One call; int32 views of the identifiers, successes and trials in place
// of the doubles when ints is set, and only the wanted result vectors.
struct Call {
    std::vector<int> id, y, n;
    std::vector<double> beta, alpha, eta, fitted, covariance, scores, ranef_mean, ranef_sd,
        score_sum;
    qb_result r;
    int status = -1;
    std::string err;

    Call(const Data &d, const qb_options &o, bool ints, const Wanted &w,
         const std::vector<double> *eta_start = nullptr) {
        const int nobs = d.nobs(), npar = d.p + d.q;
        qb_data v = d.view();
        if (ints) {
            id = as_ints(d.id);
            y = as_ints(d.y);
            n = as_ints(d.n);
            v.cluster_id = v.y = v.n = nullptr;
            v.cluster_id_int = id.data();
            v.y_int = y.data();
            v.n_int = n.data();
        }
        beta = {-0.3, 0.7};
        alpha = {-0.1, 0.4};
        eta = eta_start != nullptr ? *eta_start : std::vector<double>(nobs, NAN);
        fitted.assign(nobs, kSentinel);
        covariance.assign((size_t)npar * npar, kSentinel);
        scores.assign((size_t)d.nclust * npar, kSentinel);
        ranef_mean.assign(d.nclust, kSentinel);
        ranef_sd.assign(d.nclust, kSentinel);
        score_sum.assign(npar, kSentinel);
        memset(&r, 0, sizeof r);
        r.beta = beta.data();
        r.alpha = alpha.data();
        r.covariance = covariance.data();
        r.eta = w.eta ? eta.data() : nullptr;
        r.fitted = w.fitted ? fitted.data() : nullptr;
        r.cluster_scores = w.scores ? scores.data() : nullptr;
        r.ranef_mean = w.ranef_mean ? ranef_mean.data() : nullptr;
        r.ranef_sd = w.ranef_sd ? ranef_sd.data() : nullptr;
        r.score_sum = w.score_sum ? score_sum.data() : nullptr;
        testing::internal::CaptureStderr();
        status = quibra_fit(&v, &o, &r);
        err = testing::internal::GetCapturedStderr();
    }
};

// Every result of the two calls that both asked for, bit for bit.
void expect_same_fit(const Call &a, const Call &b, const Wanted &w, const std::string &where) {
    EXPECT_EQ(a.status, b.status) << where << a.err << b.err;
    EXPECT_EQ(a.r.iterations, b.r.iterations) << where;
    EXPECT_EQ(qbtest::bits(a.r.logL), qbtest::bits(b.r.logL)) << where;
    EXPECT_EQ(qbtest::bits(a.r.last_step), qbtest::bits(b.r.last_step)) << where;
    EXPECT_EQ(a.r.information_positive_definite, b.r.information_positive_definite) << where;
    auto same = [&where](const std::vector<double> &x, const std::vector<double> &y, const char *name) {
        ASSERT_EQ(x.size(), y.size()) << where << ", " << name;
        EXPECT_EQ(memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0) << where << ", " << name;
    };
    same(a.beta, b.beta, "beta");
    same(a.alpha, b.alpha, "alpha");
    same(a.covariance, b.covariance, "covariance");
    if (w.eta) same(a.eta, b.eta, "eta");
    if (w.fitted) same(a.fitted, b.fitted, "fitted");
    if (w.scores) same(a.scores, b.scores, "cluster_scores");
    if (w.ranef_mean) same(a.ranef_mean, b.ranef_mean, "ranef_mean");
    if (w.ranef_sd) same(a.ranef_sd, b.ranef_sd, "ranef_sd");
}

struct Setting {
    const char *what;
    int rule, points, threads;
};

const Setting kSettings[] = {{"adaptive, 1 thread", QB_RULE_ADAPTIVE, 7, 1},
                             {"adaptive, 3 threads", QB_RULE_ADAPTIVE, 7, 3},
                             {"fixed", QB_RULE_FIXED, 10, 2}};

qb_options options_of(const Setting &s) {
    qb_options o = options(s.rule, s.points);
    o.threads = s.threads;
    o.start = QB_START_LOGISTIC_SD;
    return o;
}

}  // namespace

TEST(HostViews, IntegerDataGiveTheFitOfTheirDoubles) {
    for (int model : {1, 2})
        for (const Setting &s : kSettings) {
            const std::string where = "model " + std::to_string(model) + ", " + s.what;
            const Data d = count_data(model);
            const qb_options o = options_of(s);
            const Call doubles(d, o, false, kEverything), ints(d, o, true, kEverything);
            ASSERT_EQ(doubles.status, QB_CONVERGED) << where << doubles.err;
            expect_same_fit(doubles, ints, kEverything, where);
            for (double v : ints.fitted) ASSERT_NE(v, kSentinel) << where;
        }
}

// A result vector left out is not kept; the others, and the estimates, are
// those of a call that asks for everything.
TEST(HostViews, ResultsNotAskedForChangeNoOther) {
    const Wanted cases[] = {{"none", false, false, false, false, false, false},
                            {"eta only", true, false, false, false, false, false},
                            {"fitted only", false, true, false, false, false, false},
                            {"scores only", false, false, true, false, false, false},
                            {"posterior means only", false, false, false, true, false, false},
                            {"posterior SDs only", false, false, false, false, true, false}};
    for (int model : {1, 2})
        for (const Setting &s : kSettings) {
            const Data d = count_data(model);
            const qb_options o = options_of(s);
            const Call full(d, o, true, kEverything);
            ASSERT_EQ(full.status, QB_CONVERGED) << full.err;
            for (const Wanted &w : cases) {
                const std::string where =
                    "model " + std::to_string(model) + ", " + s.what + ", " + w.what;
                const Call part(d, o, true, w);
                expect_same_fit(full, part, w, where);
                // What was not asked for is left alone.
                if (!w.fitted) {
                    for (double v : part.fitted) ASSERT_EQ(v, kSentinel) << where;
                }
                if (!w.scores) {
                    for (double v : part.scores) ASSERT_EQ(v, kSentinel) << where;
                }
            }
        }
}

// The library's own arrays are per cluster or smaller when the caller holds
// the data and the results: none as large as a double per observation,
// nor as large as the cluster scores.  Only model 1 keeps its intercepts
// per row when the caller does not take them: the warm starts of its
// deconvolutions.
TEST(HostViews, NoArrayDuplicatesTheCallersVectors) {
    const Wanted none = {"none", false, false, false, false, false, false};
    for (int model : {1, 2})
        for (bool ints : {false, true})
            for (const Wanted &w : {kEverything, none}) {
                const std::string where = "model " + std::to_string(model) +
                                          (ints ? ", int32 data, " : ", doubles, ") + w.what;
                Design s;
                s.nclust = 200;
                s.m_lo = 8;
                s.m_hi = 12;
                Data d = simulate(s, 12);
                d.model = model;
                const size_t per_row = (size_t)d.nobs() * sizeof(double);
                const size_t scores = (size_t)d.nclust * (d.p + d.q) * sizeof(double);
                qb_options o = options(QB_RULE_ADAPTIVE, 7);
                o.threads = 1;
                quibra_test_largest_block();
                const Call c(d, o, ints, w);
                const size_t largest = quibra_test_largest_block();
                ASSERT_EQ(c.status, QB_CONVERGED) << where << c.err;
                if (model == 1 && !w.eta) {
                    EXPECT_EQ(largest, per_row) << where;
                } else {
                    EXPECT_LT(largest, scores) << where;
                    EXPECT_LT(largest, per_row) << where;
                }
            }
}

// An evaluation away from the maximum (maxiter 0) that asks for the sum of
// the clusters' scores alone: the sum of the scores a call that keeps them
// returns, the same bits on any number of threads, and no per-cluster
// array for them (the marginalized model keeps nothing per row either when
// its intercepts are the caller's).
TEST(HostViews, ScoreSumWithoutTheClustersScores) {
    const Wanted sum_only = {"score sum", true, false, false, false, false, true};
    for (int model : {1, 2}) {
        Design s;
        s.q = 2;
        s.alpha0 = -0.2;
        s.alpha1 = 0.5;
        s.nclust = 200;
        s.m_lo = 8;
        s.m_hi = 12;
        Data d = simulate(s, 12);
        d.model = model;
        const int npar = d.p + d.q;
        qb_options o = options(QB_RULE_ADAPTIVE, 7);
        o.maxiter = 0;
        o.threads = 1;
        const Call full(d, o, true, kEverything);
        ASSERT_EQ(full.status, QB_ITERATION_LIMIT) << full.err;
        quibra_test_largest_block();
        const Call one(d, o, true, sum_only);
        const size_t largest = quibra_test_largest_block();
        o.threads = 3;
        const Call three(d, o, true, sum_only);
        const std::string where = "model " + std::to_string(model);
        expect_same_fit(full, one, sum_only, where);
        for (int k = 0; k < npar; ++k) {
            double total = 0;
            for (int i = 0; i < d.nclust; ++i) total += full.scores[(size_t)k * d.nclust + i];
            EXPECT_NE(one.score_sum[k], kSentinel) << where << ", " << k;
            EXPECT_GT(std::fabs(total), 1.0) << where << ", " << k;
            EXPECT_NEAR(one.score_sum[k], total, 1e-10 * std::fabs(total)) << where << ", " << k;
            EXPECT_EQ(qbtest::bits(one.score_sum[k]), qbtest::bits(three.score_sum[k]))
                << where << ", " << k;
        }
        for (double v : full.score_sum) EXPECT_EQ(v, kSentinel) << where;
        EXPECT_LT(largest, (size_t)d.nclust * npar * sizeof(double)) << where;
    }
}

TEST(HostViews, IntegerDataAtFaultAreNamed) {
    const Data d = count_data(2);
    const qb_options o = options(QB_RULE_ADAPTIVE, 7);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<int> &id, std::vector<int> &y, std::vector<int> &n);
        const char *message;
    } cases[] = {
        {"y above n", [](std::vector<int> &, std::vector<int> &y, std::vector<int> &n) { y[3] = n[3] + 1; },
         "quibra_fit: y[3] = "},
        {"negative y", [](std::vector<int> &, std::vector<int> &y, std::vector<int> &) { y[5] = -1; },
         "quibra_fit: y[5] = -1 is negative"},
        {"negative n", [](std::vector<int> &, std::vector<int> &, std::vector<int> &n) { n[0] = -2; },
         "quibra_fit: n[0] = -2 is negative"},
        // A cluster that comes back later is a run of its own.
        {"split cluster",
         [](std::vector<int> &id, std::vector<int> &, std::vector<int> &) { id.back() = id.front(); },
         "cluster_id has 61 runs of equal identifiers but nclust is 60"},
    };
    for (const Case &c : cases) {
        std::vector<int> id = as_ints(d.id), y = as_ints(d.y), n = as_ints(d.n);
        c.spoil(id, y, n);
        qb_data v = d.view();
        v.cluster_id = v.y = v.n = nullptr;
        v.cluster_id_int = id.data();
        v.y_int = y.data();
        v.n_int = n.data();
        std::vector<double> beta = {0, 0}, alpha = {0, 0};
        qb_result r;
        memset(&r, 0, sizeof r);
        r.beta = beta.data();
        r.alpha = alpha.data();
        testing::internal::CaptureStderr();
        const int status = quibra_fit(&v, &o, &r);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, QB_REJECTED) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
    // Neither the doubles nor the int32 view of a data vector.
    for (int which = 0; which < 3; ++which) {
        qb_data v = d.view();
        const char *name[] = {"cluster_id", "y", "n"};
        if (which == 0) v.cluster_id = nullptr;
        if (which == 1) v.y = nullptr;
        if (which == 2) v.n = nullptr;
        std::vector<double> beta = {0, 0}, alpha = {0, 0};
        qb_result r;
        memset(&r, 0, sizeof r);
        r.beta = beta.data();
        r.alpha = alpha.data();
        testing::internal::CaptureStderr();
        EXPECT_EQ(quibra_fit(&v, &o, &r), QB_REJECTED) << name[which];
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("the data vector ") + name[which] + " is NULL"),
                  std::string::npos)
            << err;
    }
}
