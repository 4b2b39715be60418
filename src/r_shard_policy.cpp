/* The library's iteration policies run on sharded data: a pass provider
 * whose passes call back into R, where the master sends theta to the
 * workers and adds their sums in shard order.  The callback runs on R's
 * main thread, the thread of the .Call; an R error or interrupt inside it
 * is caught there (R_tryCatch), never unwinds through the policy's frames,
 * and ends the pass as failed; the condition is handed back to R, which
 * raises it again once the policy has returned.  Only the R build
 * compiles this file. */
#include <R.h>
#include <Rinternals.h>

#include <string.h>

#include "estimator/half_step.h"
#include "estimator/pass_provider.h"
#include "estimator/recovery_guard.h"
#include "r_calls.h"

using namespace qb;

namespace {

struct CallbackCall {
    SEXP call;
};

SEXP evaluate_callback(void *data) {
    return Rf_eval(static_cast<CallbackCall *>(data)->call, R_GlobalEnv);
}

SEXP keep_condition(SEXP condition, void *) { return condition; }

/* Calls evaluate(theta, information, outer_product_too) in R: a list of
 * logL, score, information, outer_product and the two failure counts.  Its
 * destructor is trivial, as a library error may jump over it: release()
 * lets go of the R objects it keeps. */
class RemotePassProvider final : public PassProvider {
public:
    RemotePassProvider(SEXP evaluate, int p, int q, long long nclust)
        : evaluate_(evaluate), p_(p), q_(q), nclust_(nclust) {}

    void release() {
        if (answer_ != R_NilValue) R_ReleaseObject(answer_);
        if (condition_ != R_NilValue) R_ReleaseObject(condition_);
        answer_ = condition_ = R_NilValue;
    }

    int fixed_effect_count() const override { return p_; }
    int sd_coefficient_count() const override { return q_; }
    long long cluster_count() const override { return nclust_; }
    bool cancelled() override { return condition_ != R_NilValue; }

    PassOutcome evaluate(const double *theta, const PassRequest &request,
                         PassSums *sums) override {
        *sums = PassSums{};
        if (condition_ != R_NilValue) return PassOutcome::Failed;
        const int np = p_ + q_;
        SEXP t = PROTECT(Rf_allocVector(REALSXP, np));
        memcpy(REAL(t), theta, (size_t)np * sizeof(double));
        const int code = request.information == Information::None       ? 0
                         : request.information == Information::Observed ? 1
                                                                        : 2;
        SEXP call = PROTECT(Rf_lang4(evaluate_, t, Rf_ScalarInteger(code),
                                     Rf_ScalarLogical(request.outer_product_too ? TRUE : FALSE)));
        SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
        SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
        CallbackCall data{call};
        SEXP caught = R_NilValue;
        SEXP value = PROTECT(R_tryCatch(evaluate_callback, &data, classes, keep_condition,
                                        nullptr, nullptr, nullptr));
        if (Rf_inherits(value, "condition")) caught = value;
        if (caught != R_NilValue) {
            R_PreserveObject(caught);
            condition_ = caught;
            UNPROTECT(4);
            return PassOutcome::Failed;
        }
        if (!answer_is_sound(value, np, code != 0, request.outer_product_too)) {
            UNPROTECT(4);
            return PassOutcome::Failed;
        }
        if (answer_ != R_NilValue) R_ReleaseObject(answer_);
        answer_ = value;
        R_PreserveObject(answer_);
        UNPROTECT(4);
        sums->logL = Rf_asReal(VECTOR_ELT(answer_, 0));
        if (code != 0) {
            sums->score = REAL(VECTOR_ELT(answer_, 1));
            sums->information = REAL(VECTOR_ELT(answer_, 2));
            if (request.outer_product_too) sums->outer_product = REAL(VECTOR_ELT(answer_, 3));
        }
        sums->deconvolution_failures = (long long)Rf_asInteger(VECTOR_ELT(answer_, 4));
        sums->mode_failures = (long long)Rf_asInteger(VECTOR_ELT(answer_, 5));
        return PassOutcome::Done;
    }

    SEXP condition() const { return condition_; }

    /* A list of six: logL, then (with derivatives) the score, the
     * information and (when asked for) the outer product as doubles of
     * their lengths, then the two failure counts. */
    static bool answer_is_sound(SEXP v, int np, bool derivatives, bool outer) {
        if (TYPEOF(v) != VECSXP || XLENGTH(v) != 6) return false;
        const R_xlen_t lengths[] = {1, np, (R_xlen_t)np * np, (R_xlen_t)np * np};
        for (int k = 0; k < 4; ++k) {
            if (k > 0 && !derivatives) break;
            if (k == 3 && !outer) break;
            SEXP e = VECTOR_ELT(v, k);
            if (TYPEOF(e) != REALSXP || XLENGTH(e) != lengths[k]) return false;
        }
        return XLENGTH(VECTOR_ELT(v, 4)) == 1 && XLENGTH(VECTOR_ELT(v, 5)) == 1;
    }

private:
    SEXP evaluate_;
    int p_, q_;
    long long nclust_;
    SEXP answer_ = R_NilValue;    /* the last pass's sums, preserved */
    SEXP condition_ = R_NilValue; /* what stopped the fit, preserved */
};

/* The policy's run, for run_with_recovery. */
struct PolicyRun {
    RemotePassProvider *provider;
    HalfStepRun *run;
    HalfStepEnd end;
};

void run_policy(void *context) {
    PolicyRun &c = *static_cast<PolicyRun *>(context);
    c.end = run_half_steps(*c.provider, *c.run, nullptr);
}

}  // namespace

/* shard_half_steps(evaluate, dims = c(p, q, nclust), theta, reals = c(lambda,
 * tol), maxiter): the library's half-step iteration on the passes that
 * evaluate() returns: list(theta, iterations, dmax, end, condition), end 0
 * converged, 1 iteration limit, 2 interrupted, 3 failed (condition the R
 * condition that ended it, or NULL). */
extern "C" SEXP qb_r_shard_half_steps(SEXP evaluate, SEXP dims, SEXP theta, SEXP reals,
                                      SEXP maxiter) {
    if (!Rf_isFunction(evaluate)) Rf_error("quibra: 'evaluate' must be a function");
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 3 || TYPEOF(theta) != REALSXP ||
        TYPEOF(reals) != REALSXP || XLENGTH(reals) != 2)
        Rf_error("quibra: the half steps' arguments do not have their types");
    const int p = INTEGER(dims)[0], q = INTEGER(dims)[1], np = p + q;
    if (XLENGTH(theta) != np) Rf_error("quibra: theta does not have p + q values");
    const char *names[] = {"theta", "iterations", "dmax", "end", "condition", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP t = Rf_allocVector(REALSXP, np);
    SET_VECTOR_ELT(out, 0, t);
    memcpy(REAL(t), REAL(theta), (size_t)np * sizeof(double));
    SEXP scratch = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)np * np + 2 * np));
    RemotePassProvider provider(evaluate, p, q, (long long)INTEGER(dims)[2]);
    HalfStepRun run;
    {
        run.p = p;
        run.q = q;
        run.lambda = REAL(reals)[0];
        run.tol = REAL(reals)[1];
        run.maxiter = Rf_asInteger(maxiter);
        run.theta = REAL(t);
        run.H = REAL(scratch);
        run.U = REAL(scratch) + (R_xlen_t)np * np;
        run.d = run.U + np;
    }
    PolicyRun c{&provider, &run, HalfStepEnd::Failed};
    const bool finished = run_with_recovery(run_policy, &c);
    const HalfStepEnd e = finished ? c.end : HalfStepEnd::Failed;
    const int end = e == HalfStepEnd::Converged ? 0 : e == HalfStepEnd::IterationLimit ? 1
                    : e == HalfStepEnd::Interrupted ? 2 : 3;
    SET_VECTOR_ELT(out, 4, provider.condition());
    provider.release();
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(run.iter));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(run.dmax));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(end));
    UNPROTECT(2);
    return out;
}
