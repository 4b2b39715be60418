/* The fit core over the working state: the data, rules, warm starts and
 * threads built once by build_working_data, and passes at any theta. */
#include "fit_core.h"

#include <math.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "../host/host.h"
#include "../matrix/matrix.h"
#include "fit_state.h"

namespace qb {

namespace {

/* The sums of a pass from zero: U, H, B, logL and the failure counts. */
void clear_sums(FitState *st) {
    // The cast to size_t comes before the squaring, so np * np is formed in size_t and not in int.
    const size_t np = (size_t)st->npar;
    memset(st->U->data, 0, np * sizeof(double));
    memset(st->H->data, 0, np * np * sizeof(double));
    if (st->B != nullptr) memset(st->B, 0, np * np * sizeof(double));
    st->logL = 0.0;
    st->deconvolution_failures = 0;
    st->mode_failures = 0;
}

// theta holds the p fixed effects first and the q SD coefficients after them. Both are copied, so
// the state does not point into the caller's vector after the pass.
void set_theta(FitState *st, const double *theta) {
    for (int k = 0; k < st->p; ++k) st->beta->data[k] = theta[k];
    for (int j = 0; j < st->q; ++j) st->alpha->data[j] = theta[st->p + j];
}

// The records are indexed by the core's clusters and rows, not from the start of the range, so a
// pass over part of the clusters writes its own slice and leaves the rest as it was.
// cluster_begin[end] is read too, so cluster_begin needs an entry at nclust.
void copy_records(const FitState *st, int first, int end, bool value_only, ClusterRecords *rec) {
    const long long np = st->npar;
    const long long obs0 = st->cluster_begin[first], obs1 = st->cluster_begin[end];
    // The state keeps the scores column by parameter, the record row by cluster, so this is a
    // transpose. With 3 clusters and 2 parameters, element 1 of cluster 1 is read at 1 * 3 + 1 = 4
    // and written at 1 * 2 + 1 = 3.
    if (rec->scores != nullptr && !value_only && st->scores != nullptr)
        for (long long i = first; i < end; ++i)
            for (long long k = 0; k < np; ++k)
                rec->scores[i * np + k] = st->scores[k * st->nclust + i];
    if (rec->post_mean != nullptr && st->post_mean != nullptr)
        memcpy(rec->post_mean + first, st->post_mean + first, (size_t)(end - first) * sizeof(double));
    if (rec->post_sd != nullptr && st->post_sd != nullptr)
        memcpy(rec->post_sd + first, st->post_sd + first, (size_t)(end - first) * sizeof(double));
    if (rec->eta != nullptr)
        memcpy(rec->eta + obs0, st->eta + obs0, (size_t)(obs1 - obs0) * sizeof(double));
    if (rec->fitted != nullptr)
        memcpy(rec->fitted + obs0, st->fit + obs0, (size_t)(obs1 - obs0) * sizeof(double));
}

}  // namespace

/* A library error may jump over a frame that holds a core. */
static_assert(std::is_trivially_destructible<FitCore>::value, "FitCore must have a trivial destructor");

// points, deconvolution_points and threads stay at the defaults of PassSettings (20, 20 and 1)
// until the caller sets them.
PassSettings published_pass_settings() {
    PassSettings s;
    s.rule = ClusterRule::Fixed;
    s.deconvolution = Deconvolution::Published;
    s.failures = FailureLogging::TraceRecords;
    s.shape = InformationShape::Full;
    s.arithmetic = NodeArithmetic::Published;
    s.caller = "quibra";
    s.cluster_records = false;
    return s;
}

// sums receives pointers into the state's own U, H and B, not copies. The next pass clears that
// storage, so a caller that needs both results must copy the first. They are null after a
// value-only pass.
PassOutcome FitCore::pass(const double *theta, const PassRequest &request, ClusterRange range,
                          PassSums *sums, ClusterRecords *records) {
    FitState *st = st_;
    // The range is clamped to the core's clusters, and a negative end means the last one: with 5
    // clusters, {2, -1} becomes 2 .. 5 and covers clusters 2, 3 and 4.
    const int first = range.first < 0 ? 0 : range.first;
    const int end = range.end < 0 || range.end > st->nclust ? st->nclust : range.end;
    set_theta(st, theta);
    /* The pass forms the outer product as its information up to the
     * published rule's last outer-product iteration, the observed
     * information where asked for always. */
    const int iter = st->iter;
    // Two flags carry the three-way request: None sets value_only, Observed sets observed_always,
    // and any other value sets neither, which leaves the choice to the iteration number.
    st->value_only = request.information == Information::None;
    st->observed_always = request.information == Information::Observed;
    // The fit's own count would otherwise decide which information is formed here. It was saved
    // above and is put back after the clusters have run.
    st->iter = 0;
    clear_sums(st);
    // An empty range runs no clusters, so the cleared sums stand as its result: logL 0 and zero
    // matrices.
    if (first == 0 && end == st->nclust) run_cluster_passes(st);
    else if (first < end) run_cluster_range(st, first, end);
    st->iter = iter;
    const bool value_only = st->value_only;
    st->value_only = false;

    sums->logL = st->logL;
    sums->score = value_only ? nullptr : st->U->data;
    sums->information = value_only ? nullptr : st->H->data;
    sums->outer_product = !value_only && request.outer_product_too ? st->B : nullptr;
    sums->deconvolution_failures = st->deconvolution_failures;
    sums->mode_failures = st->mode_failures;
    // The sums are filled in before this test, so the outcome must be checked before they are
    // used. A stopped or failed pass writes no records.
    if (fit_stopped(st)) return PassOutcome::Stopped;
    if (request.outer_product_too && !value_only && st->B == nullptr) return PassOutcome::Failed;
    if (records != nullptr && first < end) copy_records(st, first, end, value_only, records);
    return PassOutcome::Done;
}

int FitCore::fixed_effect_count() const { return st_->p; }
int FitCore::sd_coefficient_count() const { return st_->q; }
long long FitCore::cluster_count() const { return st_->nclust; }

PassOutcome FitCore::evaluate(const double *theta, const PassRequest &request, PassSums *sums) {
    return pass(theta, request, ClusterRange::all(), sums, nullptr);
}

bool FitCore::cancelled() { return fit_cancelled(st_); }

bool FitCore::logistic_sums(const double *beta, double *logL, double *score, double *information) {
    // The partial sums are allocated at the first call and kept with the data facts for later
    // ones. False means that the storage could not be had, and the outputs are then untouched.
    if (st_->facts.logistic_partials == nullptr && !allocate_logistic_partials(st_)) return false;
    *logL = logistic_pass(st_, beta, score, information);
    return true;
}

namespace {

/* Whether row continues the run of the row before it: the same bits of Z
 * and the same informative flag. */
bool continues_run(const FitState *st, long long row) {
    // Row 0 has no row before it and so opens the first run.
    if (row == 0) return false;
    if ((st->n[row] > 0.0) != (st->n[row - 1] > 0.0)) return false;
    for (int t = 0; t < st->q; ++t) {
        const double a = z_row(st, row)[t], b = z_row(st, row - 1)[t];
        // Comparing bits instead of values keeps 0.0 and -0.0 apart and lets a NaN match an
        // identical NaN. Equality of bits carries from row to row, so the first row of a run
        // stands for the whole run.
        if (memcmp(&a, &b, sizeof(double)) != 0) return false;
    }
    return true;
}

/* The SD design's rows run by run: consecutive rows with the same bits and
 * the same informative flag make one run.  The runs are counted first, so
 * that the records take as much storage as there are runs (one for a
 * design of one SD), not a row's worth each. */
bool make_design(FitState *st) {
    DataFacts &f = st->facts;
    const int q = st->q;
    long long runs = 0;
    for (long long row = 0; row < st->nobs; ++row)
        if (!continues_run(st, row)) ++runs;
    // At least one element is requested, also for a design without rows or without SD
    // coefficients.
    const size_t stored = (size_t)(runs > 0 ? runs : 1);
    f.design_rows = (double *)zeroed_array(stored * (size_t)(q > 0 ? q : 1), sizeof(double));
    f.design_counts = (long long *)zeroed_array(stored, sizeof(long long));
    f.design_informative = (unsigned char *)zeroed_array(stored, 1);
    if (f.design_rows == nullptr || f.design_counts == nullptr || f.design_informative == nullptr) return false;
    // Starting at -1 is sound because row 0 never continues a run: run becomes 0 before it is used
    // as an index. Informative rows with Z = 1, 1, 2, 1 give three runs with counts 2, 1 and 1, as
    // a value that returns later opens a new run.
    long long run = -1;
    for (long long row = 0; row < st->nobs; ++row) {
        if (continues_run(st, row)) {
            ++f.design_counts[run];
            continue;
        }
        ++run;
        for (int t = 0; t < q; ++t) f.design_rows[run * q + t] = z_row(st, row)[t];
        f.design_informative[run] = st->n[row] > 0.0 ? 1 : 0;
        f.design_counts[run] = 1;
    }
    f.design_runs = runs;
    // Set last, so that sd_design hands out the arrays only once they are complete.
    f.design_made = true;
    return true;
}

}  // namespace

// The design is built at the first request and then reused. The pointers lent here belong to the
// state and end with release_data_facts.
bool FitCore::sd_design(SdDesign *design) {
    if (!st_->facts.design_made && !make_design(st_)) return false;
    design->q = st_->q;
    design->runs = st_->facts.design_runs;
    design->rows = st_->facts.design_rows;
    design->counts = st_->facts.design_counts;
    design->informative = st_->facts.design_informative;
    return true;
}

// Uninformative rows are left out. The caller can form mean and variance from the sums: predictors
// 1 and 3 give sum 4, sum of squares 10 and count 2, so mean 2 and variance 10 / 2 - 4 = 1.
// Without informative rows the count is 0 and the limits stay at +infinity and -infinity, least
// above largest.
bool FitCore::predictor_spread(const double *theta, PredictorSpread *s) {
    const FitState *st = st_;
    double a = HUGE_VAL, b = -HUGE_VAL, sum = 0.0, sum2 = 0.0;
    long long count = 0;
    for (long long row = 0; row < st->nobs; ++row) {
        // Written as a negation so that a NaN count is skipped as well.
        if (!(st->n[row] > 0.0)) continue;
        const double ls = log_sd(st, theta + st->p, row), e = linear_predictor(st, theta, row);
        a = fmin(a, ls);
        b = fmax(b, ls);
        sum += e;
        sum2 += e * e;
        ++count;
    }
    s->least_log_sd = a;
    s->largest_log_sd = b;
    s->sum = sum;
    s->sum_of_squares = sum2;
    s->count = count;
    return true;
}

bool FitCore::saturated_clusters(const double *theta, long long *count) {
    *count = count_saturated_clusters(st_, theta);
    return true;
}

bool FitCore::moment_sums(const double *beta, MomentSums *sums) {
    moment_sums_of(st_, beta, sums);
    return true;
}

void release_data_facts(FitState *st) {
    DataFacts &f = st->facts;
    qb_free(f.logistic_partials);
    qb_free(f.design_rows);
    qb_free(f.design_counts);
    qb_free(f.design_informative);
    // The reset clears the pointers and design_made, so no freed array can be reached through the
    // facts and a later request builds them anew.
    f = DataFacts{};
}

int build_fit_core(const FitData &d, const PassSettings &s, FitCore **core) {
    *core = nullptr;
    FitState *st = (FitState *)qb_malloc(sizeof(FitState));
    if (st == nullptr) {
        err_printf("%s: cannot allocate the state of the fit.\n", s.caller);
        return SETUP_FAILED;
    }
    // qb_malloc returns raw storage, so the state's default member values are put in place here,
    // before anything reads or releases it.
    new (st) FitState{};
    FitCore *c = new (std::nothrow) FitCore(st);
    if (c == nullptr) {
        qb_free(st);
        err_printf("%s: cannot allocate the state of the fit.\n", s.caller);
        return SETUP_FAILED;
    }
    // Ownership is set and the core handed out before the remaining steps, so that after a later
    // failure release_fit_core can free whatever was built.
    c->owns_ = true;
    *core = c;
    st->model = d.model;
    st->p = d.p;
    st->q = d.q;
    st->npar = d.p + d.q;
    st->nobs = d.nobs;
    st->nclust = d.nclust;
    st->nquad = s.points;
    st->adaptive = s.rule == ClusterRule::Adaptive;
    st->dec_n = s.deconvolution_points;
    st->threads = s.threads;
    st->settings = s;

    // The two null entries are the places for fitted means and cluster scores, for which FitData
    // has no vectors.
    st->host = HostViews{d.cluster_id_int, d.y_int,      d.n_int,       d.lean_records, d.eta_record,
                         nullptr,          d.post_mean, d.post_sd, nullptr};

    /* The working parameters start at 0; every pass sets them. */
    double *zero = (double *)zeroed_array((size_t)st->npar + 1, sizeof(double));
    if (zero == nullptr) return SETUP_FAILED;
    // One zero vector serves as both beta and alpha, since its npar + 1 elements cover p and q
    // alike. With lean_records no eta is passed, because eta_record then holds the start.
    const SetupStatus made = build_working_data(st, d.cluster_id, d.y, d.n, d.X, zero, d.Z, zero,
                                                d.lean_records ? nullptr : d.eta, d.offset);
    // Freed before the status is tested, so that both outcomes release it.
    qb_free(zero);
    if (made != SETUP_OK) return made;
    st->U = create_matrix(st->npar, 1, MAT_KEEP);
    st->H = create_matrix(st->npar, st->npar, MAT_KEEP);
    return SETUP_OK;
}

void release_fit_core(FitCore *core) {
    if (core == nullptr) return;
    // A core wrapped around a caller's state leaves that state alone. For an owned one, the facts
    // and working data are reached through the state and must go before it.
    if (core->owns_ && core->st_ != nullptr) {
        release_data_facts(core->st_);
        release_working_data(core->st_);
        qb_free(core->st_);
    }
    delete core;
}

}  // namespace qb
