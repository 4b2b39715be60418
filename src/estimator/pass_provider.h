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

    /* Whether the host has asked the fit to stop (the cancellation hook,
     * asked on the calling thread only); once true it stays true. */
    virtual bool cancelled() = 0;

protected:
    ~PassProvider() = default;
};

}  // namespace qb

#endif
