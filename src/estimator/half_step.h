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

/* The solve of the step's system: d = H^-1 U (d may be U itself, H may be
 * overwritten); returns the largest absolute component of d as the rule
 * measures it. */
class HalfStepSolver {
public:
    virtual double solve(double *H, double *U, double *d, int np) = 0;

protected:
    ~HalfStepSolver() = default; /* trivial: a library error may jump over one */
};

/* The half-step iteration on any pass provider: from theta, pass, step,
 * until the largest component of the full step d falls below tol or
 * maxiter steps have been taken.  The information is the outer product of
 * the cluster scores for the first fifteen iterations and the observed
 * information after. */
struct HalfStepRun {
    int p = 0, q = 0;
    double lambda = 0.0, tol = 0.0;
    int maxiter = 0;
    const int *fixed = nullptr; /* npar flags of parameters held, or NULL */
    double *theta = nullptr;    /* npar: the start in, the last iterate out */
    /* The system of the step, npar and npar x npar: the pass's score and
     * information are copied in unless these are the provider's own
     * arrays, then the ridge is added in place. */
    double *U = nullptr, *H = nullptr;
    double *d = nullptr;        /* npar: the last step computed (may be U) */
    HalfStepSolver *solver = nullptr; /* NULL: elimination with partial pivoting */
    /* The published rule asks the cancellation hook before each pass
     * after the first, and with maxiter 0 still takes one step; the
     * default one asks after each pass, and with maxiter 0 forms the step
     * at theta without taking it. */
    bool published_order = false;
    int iter = 0;               /* steps taken */
    double dmax = 0.0;          /* the largest component of d */
};

/* Told of the iteration's progress: before each pass, once the system is
 * formed (with the ridge), and after every step computed, once theta has
 * moved (taken false: a step formed at maxiter 0 and not taken). */
class HalfStepListener {
public:
    virtual void before_pass(const HalfStepRun &) {}
    virtual void system_formed(const HalfStepRun &) {}
    virtual void stepped(const HalfStepRun &run, bool taken) = 0;

protected:
    ~HalfStepListener() = default; /* trivial: a library error may jump over one */
};

enum class HalfStepEnd { Converged, IterationLimit, Interrupted, Failed };

HalfStepEnd run_half_steps(PassProvider &provider, HalfStepRun &run, HalfStepListener *listener);

/* The largest absolute component of x (n values): the size of a step as
 * both iterations measure it; NaN when a component is NaN. */
double largest_abs(const double *x, int n);

/* The information the half-step rule uses after `iter` steps. */
bool half_step_uses_observed(int iter);

}  // namespace qb

#endif
