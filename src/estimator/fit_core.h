/* The core of a fit: the working data of one process's clusters, the
 * quadrature rules, each cluster's warm start (its posterior mode and
 * scale) and the threads of the passes, built once and then evaluated at
 * as many theta = (beta, alpha) as a policy asks for.
 *
 *     FitCore *core = nullptr;
 *     if (build_fit_core(data, settings, &core) != SETUP_OK) ...;   // released either way
 *     PassSums sums;
 *     core->pass(theta, request, ClusterRange::all(), &sums, nullptr);
 *     release_fit_core(core);
 *
 * What differs between the two fitting paths is said once, in
 * PassSettings; the pass itself holds no notion of which path asked.
 *
 * A core keeps pointers to the caller's data vectors (y, n, X, Z, offset),
 * which must outlive it.  Its passes and its release run on the thread that
 * built it; a toolkit or quadrature failure inside them raises the library
 * error on that thread, so the caller holds a recovery point around them
 * (see error/recovery.h). */
#ifndef QUIBRA_FIT_CORE_H
#define QUIBRA_FIT_CORE_H

#include "pass_provider.h"

namespace qb {

struct FitState;

/* The data of a fit: observation j of cluster i has y successes in n
 * trials; X (nobs x p) and Z (nobs x q) column-major; offset may be NULL.
 * cluster_id has nclust runs of equal identifiers (the observations of a
 * cluster stand together).  eta, or NULL, holds starting conditional
 * intercepts of model 1 (copied). */
struct FitData {
    int model = 2; /* 1 marginalized, 2 conditional */
    int p = 0, q = 0, nobs = 0, nclust = 0;
    const double *cluster_id = nullptr, *y = nullptr, *n = nullptr;
    const double *X = nullptr, *Z = nullptr, *offset = nullptr;
    const double *eta = nullptr;
    /* A host that keeps the core between many passes may hand over, in
     * place of the doubles above, int32 identifiers, successes and trials
     * (NULL: read the doubles), and with lean_records keep the per-row and
     * per-cluster records itself: model 1's conditional intercepts in
     * eta_record (nobs, also the start: eta is then ignored), the posterior
     * moments in post_mean and post_sd (nclust, or NULL for none); the
     * fitted means and cluster scores are then kept per cluster only. */
    const int *cluster_id_int = nullptr, *y_int = nullptr, *n_int = nullptr;
    bool lean_records = false;
    double *eta_record = nullptr, *post_mean = nullptr, *post_sd = nullptr;
};

/* How the pass integrates over each cluster's random intercept. */
enum class ClusterRule {
    Fixed,    /* the stored rule centred at 0 */
    Adaptive  /* a computed rule centred and scaled at each cluster's mode */
};

/* How model 1 solves each marginal mean for its conditional intercept. */
enum class Deconvolution {
    /* The published solve (deconvolve_GH) with the cluster rule; a failure
     * leaves the intercept where it was and is logged. */
    Published,
    /* The bracketed Newton solve on the logit scale with a fixed rule of
     * its own (deconvolution_points) and its implicit derivatives. */
    Safeguarded
};

/* Where failed deconvolutions go. */
enum class FailureLogging {
    TraceRecords, /* each one as a trace record, in cluster order */
    CountOnly     /* counted in PassSums only */
};

/* How each cluster's information is formed: the published path forms every
 * element of each cluster's information, the default one forms its lower
 * triangle and mirrors it (the same value, fewer operations). */
enum class InformationShape { Full, LowerMirrored };

/* The arithmetic of the per-node loops of a pass. */
enum class NodeArithmetic {
    /* Scalar libm node by node, every sum in the published order. */
    Published,
    /* The exponentials and logarithms of many nodes at once by the vector
     * maths (numeric/vector_math.h), and the derivative sums formed per
     * observation before its products with the parameters' derivatives. */
    Vector
};

struct PassSettings {
    ClusterRule rule = ClusterRule::Adaptive;
    int points = 20;                 /* nodes of the cluster rule */
    Deconvolution deconvolution = Deconvolution::Safeguarded;
    int deconvolution_points = 20;   /* Safeguarded only */
    FailureLogging failures = FailureLogging::CountOnly;
    InformationShape shape = InformationShape::LowerMirrored;
    NodeArithmetic arithmetic = NodeArithmetic::Vector;
    int threads = 1;                 /* 0: every core the process may run on */
    const char *caller = "quibra_fit"; /* the name that begins its messages */
    /* Keep per cluster its warm start, score and posterior moments, and
     * form the outer product of the cluster scores alongside. */
    bool cluster_records = true;
};

/* The settings of the published entry point's pass (points and threads
 * aside): the stored rule, deconvolve_GH with its failures as trace
 * records, every element of each cluster's information, nothing kept per
 * cluster.  PassSettings{} is the default path's (adaptive rule). */
PassSettings published_pass_settings();

/* Clusters first .. end - 1 of the core (cluster order). */
struct ClusterRange {
    int first = 0, end = -1; /* end -1: to the last cluster */
    static ClusterRange all() { return ClusterRange{}; }
};

/* Per-cluster and per-observation records a pass may write (each NULL when
 * not wanted), indexed by the core's clusters and observations; a
 * value-only pass writes no scores. */
struct ClusterRecords {
    double *scores = nullptr;     /* nclust x npar, row by cluster: u_i of log L_i */
    double *post_mean = nullptr;  /* nclust: posterior mean of b_i */
    double *post_sd = nullptr;    /* nclust: posterior SD of b_i */
    double *eta = nullptr;        /* nobs: conditional intercepts (model 2: X beta + offset) */
    double *fitted = nullptr;     /* nobs: marginal success probabilities */
};

class FitCore final : public PassProvider {
public:
    /* One pass over the clusters of range at theta (npar = p + q).  The
     * warm starts (modes, model 1's intercepts) move to theta's. */
    PassOutcome pass(const double *theta, const PassRequest &request, ClusterRange range,
                     PassSums *sums, ClusterRecords *records);

    /* PassProvider: a pass over every cluster, without records. */
    int fixed_effect_count() const override;
    int sd_coefficient_count() const override;
    long long cluster_count() const override;
    PassOutcome evaluate(const double *theta, const PassRequest &request,
                         PassSums *sums) override;
    bool cancelled() override;
    /* The facts of the data, over the core's observations in their order. */
    bool logistic_sums(const double *beta, double *logL, double *score, double *information) override;
    bool sd_design(SdDesign *design) override;
    bool predictor_spread(const double *theta, PredictorSpread *spread) override;
    bool saturated_clusters(const double *theta, long long *count) override;
    bool moment_sums(const double *beta, MomentSums *sums) override;

    /* The working state behind the core, for the entry points' own
     * records (the per-cluster results at the estimates). */
    FitState *state() { return st_; }

    /* A core over a state that the caller owns and releases (the entry
     * points wrap their own state so); build_fit_core makes one that owns
     * its state, which release_fit_core releases.  The destructor is
     * trivial, so a library error may jump over a frame that holds a
     * core. */
    explicit FitCore(FitState *st) : st_(st) {}
    FitCore(const FitCore &) = delete;
    FitCore &operator=(const FitCore &) = delete;

private:
    FitState *st_;
    bool owns_ = false;
    friend int build_fit_core(const FitData &, const PassSettings &, FitCore **);
    friend void release_fit_core(FitCore *);
};

/* Builds a core into *core: SETUP_OK (0), or the SetupStatus of the
 * failure (1 the data were refused, after a message; 2 storage or a rule
 * could not be had).  *core is set either way unless the core itself
 * could not be allocated, and must be released with release_fit_core. */
int build_fit_core(const FitData &data, const PassSettings &settings, FitCore **core);
void release_fit_core(FitCore *core);

}  // namespace qb

#endif
