/* The damped half step of the published rule,
 *   theta <- theta + 1/2 (H + (lambda + 0.1) I)^-1 (U - lambda theta),
 * with theta = (beta, alpha), U and H the score and information of the
 * pass at theta.  Both iterations that take it form its system here; the
 * published one solves it with the LINPACK inverse (luinv), whose bits its
 * results carry, the default one by elimination with partial pivoting. */
#ifndef QUIBRA_HALF_STEP_H
#define QUIBRA_HALF_STEP_H

namespace qb {

/* The extra weight on the diagonal of the information, on top of the
 * ridge, that keeps the step defined; the covariance takes it off again. */
const double kHalfStepLoad = 0.1;

/* The system of the step, in place: U - lambda theta into U (npar) and
 * H + (lambda + 0.1) I into H (npar x npar, column-major).  A parameter held
 * fixed (fixed[k] != 0; fixed NULL holds none) gets 0 in U and a row and a
 * column of the identity in H, so that the step leaves it where it is. */
void damped_system(double *U, double *H, const double *beta, int p, const double *alpha, int q,
                   double lambda, const int *fixed);

/* theta + d / 2 into beta and alpha. */
void take_half_step(double *beta, int p, double *alpha, int q, const double *d);

class PassProvider;

/* The half-step iteration on any pass provider, its system solved by
 * elimination: from theta, pass, step, until the largest component of the
 * full step d falls below tol or maxiter steps have been taken.  The
 * information is the outer product of the cluster scores for the first
 * fifteen iterations and the observed information after.  With maxiter 0
 * the step at theta is formed but not taken. */
struct HalfStepRun {
    int p = 0, q = 0;
    double lambda = 0.0, tol = 0.0;
    int maxiter = 0;
    const int *fixed = nullptr; /* npar flags of parameters held, or NULL */
    double *theta = nullptr;    /* npar: the start in, the last iterate out */
    double *A = nullptr;        /* npar x npar scratch */
    double *d = nullptr;        /* npar: the last step computed */
    int iter = 0;               /* steps taken */
    double dmax = 0.0;          /* the largest component of d */
};

/* Told of every step computed, after theta has moved (unless taken is
 * false: maxiter 0). */
class HalfStepListener {
public:
    virtual ~HalfStepListener() = default;
    virtual void stepped(const HalfStepRun &run, bool taken) = 0;
};

enum class HalfStepEnd { Converged, IterationLimit, Interrupted, Failed };

HalfStepEnd run_half_steps(PassProvider &provider, HalfStepRun &run, HalfStepListener *listener);

/* The information the half-step rule uses after `iter` steps. */
bool half_step_uses_observed(int iter);

}  // namespace qb

#endif
