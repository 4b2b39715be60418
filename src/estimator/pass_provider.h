/* What an iteration policy needs from the data: the log-likelihood and its
 * derivatives at a given theta = (beta, alpha).
 *
 * A policy (the damped half-step rule, the safeguarded Newton iteration)
 * asks a provider for passes and never sees how they are formed: over the
 * clusters of one process (FitCore), over the two levels of a nested
 * model, or summed from the shards that several worker processes keep.
 * Every provider must give the same bits for the same theta and request,
 * whatever the number of threads or workers behind it: the sums are added
 * in one fixed order (cluster order, or shard order then cluster order).
 *
 * The sums are those of the log-likelihood without the ridge; the policy
 * adds the ridge lambda/2 |theta|^2 itself. */
#ifndef QUIBRA_PASS_PROVIDER_H
#define QUIBRA_PASS_PROVIDER_H

namespace qb {

/* The information a pass forms into PassSums::information. */
enum class Information {
    None,         /* a value-only pass: logL and the failure counts alone */
    Observed,     /* minus the Hessian of logL */
    OuterProduct  /* the sum over the clusters of u_i u_i^T */
};

struct PassRequest {
    Information information = Information::Observed;
    /* Also the outer product of the cluster scores into
     * PassSums::outer_product (ignored by a value-only pass). */
    bool outer_product_too = false;
};

/* The sums of one pass.  The arrays belong to the provider and stay valid
 * until its next pass or its release; npar = p + q, matrices column-major. */
struct PassSums {
    double logL = 0.0;                      /* NaN when the pass was stopped part way */
    const double *score = nullptr;          /* npar, or NULL for a value-only pass */
    const double *information = nullptr;    /* npar^2 as requested, or NULL */
    const double *outer_product = nullptr;  /* npar^2 when asked for too, or NULL */
    long long deconvolution_failures = 0;   /* in this pass */
    long long mode_failures = 0;            /* in this pass (adaptive rule) */
};

/* The rows of the SD design, run by run (see PassProvider::sd_design):
 * run r is row rows[r * q .. r * q + q - 1], repeated counts[r] times,
 * with trials (n > 0) where informative[r] is not 0.  The arrays belong to
 * the provider and stay valid until its release. */
struct SdDesign {
    int q = 0;
    long long runs = 0;
    const double *rows = nullptr;
    const long long *counts = nullptr;
    const unsigned char *informative = nullptr;
};

struct PredictorSpread {
    double least_log_sd = 0.0, largest_log_sd = 0.0; /* +inf and -inf with no observation */
    double sum = 0.0, sum_of_squares = 0.0;            /* of X beta + offset */
    long long count = 0;
};

/* The moment estimate's sums: the observations with trials, those with at
 * least 5 successes and 5 failures (the measured ones), and over the
 * clusters with a measured observation the precision-weighted mean
 * residual of their empirical logits about the logistic fit (its sum, the
 * sum of its square, the sum of its sampling variance and the number of
 * such clusters). */
struct MomentSums {
    long long with_trials = 0, measured = 0;
    double sum = 0.0, sum_of_squares = 0.0, noise = 0.0;
    long long clusters = 0;
};

/* How a pass ended. */
enum class PassOutcome {
    Done,     /* the sums are complete */
    Stopped,  /* the cancellation hook stopped it: the sums are partial, logL NaN */
    Failed    /* it could not be formed (storage, a lost worker): nothing to use */
};

/* The provider's destructor is trivial (and not virtual: a provider is
 * never deleted through this interface), so that a library error may jump
 * over a frame that holds one; see error/recovery.h. */
class PassProvider {
public:

    /* p and q; npar = p + q. */
    virtual int fixed_effect_count() const = 0;
    virtual int sd_coefficient_count() const = 0;
    /* The clusters the sums run over (all shards together). */
    virtual long long cluster_count() const = 0;

    /* One pass at theta (npar: beta, then alpha). */
    virtual PassOutcome evaluate(const double *theta, const PassRequest &request,
                                 PassSums *sums) = 0;

    /* Whether the iteration should take its first steps with the outer
     * product of the cluster scores (passes that form the score alone) and
     * ask for the observed information only close to the maximum: the
     * answer of a provider whose observed information costs many score
     * passes.  The iteration of every other provider is unchanged. */
    virtual bool prefers_score_steps() const { return false; }

    /* Whether the host has asked the fit to stop (the cancellation hook,
     * asked on the calling thread only); once true it stays true. */
    virtual bool cancelled() = 0;

    /* ---- Facts of the data for the edges of the parameter space and the
     * start.  Each is a sum or a small summary that a provider over several
     * shards forms by adding the shards' answers in shard order; each
     * answers false where the provider cannot form it, and the policy then
     * goes without that edge test or start (a clear outcome, never a fit
     * made from a wrong answer). ---- */

    /* The ordinary logistic regression of the data, clusters ignored, at
     * beta (p): its log-likelihood without the binomial coefficients into
     * *logL and, unless score is NULL, its score (p) and information
     * (p x p).  With beta NULL, the first weighted least-squares problem of
     * glm.fit's iteration instead (see logistic.cpp), whose "log-likelihood"
     * is the saturated one. */
    virtual bool logistic_sums(const double *beta, double *logL, double *score, double *information) {
        (void)beta, (void)logL, (void)score, (void)information;
        return false;
    }

    /* The rows of the SD design Z in observation order, runs of equal
     * consecutive rows (with the same informative flag) given once with
     * their length.  Sums over the rows made run by run, each run's row
     * added `count` times, are those made row by row. */
    virtual bool sd_design(SdDesign *design) {
        (void)design;
        return false;
    }

    /* Over the observations with trials at theta: the least and largest
     * log SD Z alpha, and the sums of the linear predictor X beta + offset
     * and of its square, with their number. */
    virtual bool predictor_spread(const double *theta, PredictorSpread *spread) {
        (void)theta, (void)spread;
        return false;
    }

    /* The clusters at theta whose every observation with trials has a
     * fitted marginal probability within 1e-10 of 0 with no successes, or
     * of 1 with no failures: the mark of coefficients running off to
     * infinity. */
    virtual bool saturated_clusters(const double *theta, long long *count) {
        (void)theta, (void)count;
        return false;
    }

    /* The sums of the moment estimate of the random-intercept variance at
     * the logistic fit beta (see MomentSums). */
    virtual bool moment_sums(const double *beta, MomentSums *sums) {
        (void)beta, (void)sums;
        return false;
    }

protected:
    ~PassProvider() = default;
};

}  // namespace qb

#endif
