/* Registration of the library's routines with R, which loads the library as
 * the quibra package's shared object.  R reaches the compiled code only
 * through the routines registered here, each with its argument count and,
 * for .C, the storage mode of every argument; a .C call whose vectors have
 * the wrong mode is refused by R before it reaches the library.  The .Call
 * routines check their arguments themselves.  Only the R
 * build compiles this file. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "estimator/quibra.h"
#include "r_calls.h"
#include "r_constant_vectors.h"

namespace {

/* The sixteen vectors of the fit, in the order and modes of quibra(). */
R_NativePrimitiveArgType quibra_arg_types[16] = {
    REALSXP, /* cluster_id */
    REALSXP, /* y */
    REALSXP, /* n */
    REALSXP, /* X */
    REALSXP, /* beta */
    REALSXP, /* Z */
    REALSXP, /* alpha */
    INTSXP,  /* model */
    REALSXP, /* eta */
    INTSXP,  /* dims */
    REALSXP, /* lambda */
    REALSXP, /* logL */
    INTSXP,  /* maxiter */
    REALSXP, /* tol */
    REALSXP, /* covariance */
    REALSXP, /* beta_aux */
};

const R_CMethodDef c_methods[] = {
    {"quibra", (DL_FUNC)&quibra, 16, quibra_arg_types},
    {NULL, NULL, 0, NULL},
};

const R_CallMethodDef call_methods[] = {
    {"gh_rule", (DL_FUNC)&qb_call_gh_rule, 2},
    {"gh_deconvolve", (DL_FUNC)&qb_call_gh_deconvolve, 5},
    {"gh_solve_intercept", (DL_FUNC)&qb_call_gh_solve_intercept, 5},
    {"gh_average", (DL_FUNC)&qb_call_gh_average, 5},
    {"qb_r_status_codes", (DL_FUNC)&qb_call_status_codes, 0},
    {"qb_r_deconvolution_points", (DL_FUNC)&qb_call_deconvolution_points, 3},
    {"qb_r_published_entry", (DL_FUNC)&qb_call_published_entry, 3},
    {"qb_r_fit", (DL_FUNC)&qb_r_fit, 15},
    {"qb_r_marginal_logits", (DL_FUNC)&qb_r_marginal_logits, 4},
    {"qb_r_marginal_means", (DL_FUNC)&qb_r_marginal_means, 1},
    {"qb_r_cross_product", (DL_FUNC)&qb_r_cross_product, 1},
    {"qb_r_watch_interrupts", (DL_FUNC)&qb_r_watch_interrupts, 1},
    {"qb_r_set_threads", (DL_FUNC)&qb_r_set_threads, 1},
    {"qb_r_set_trace", (DL_FUNC)&qb_r_set_trace, 1},
    {"qb_r_last_failures", (DL_FUNC)&qb_r_last_failures, 0},
    {"qb_r_cancel_after", (DL_FUNC)&qb_r_cancel_after, 2},
    {"qb_r_cluster_runs", (DL_FUNC)&qb_r_cluster_runs, 2},
    {"qb_r_constant_vector", (DL_FUNC)&qb_r_constant_vector, 2},
    {"qb_r_vector_math", (DL_FUNC)&qb_r_vector_math, 1},
    {"qb_r_shard_new", (DL_FUNC)&qb_r_shard_new, 8},
    {"qb_r_shard_configure", (DL_FUNC)&qb_r_shard_configure, 4},
    {"qb_r_shard_pass", (DL_FUNC)&qb_r_shard_pass, 4},
    {"qb_r_shard_fact", (DL_FUNC)&qb_r_shard_fact, 3},
    {"qb_r_shard_results", (DL_FUNC)&qb_r_shard_results, 3},
    {"qb_r_shard_return_memory", (DL_FUNC)&qb_r_shard_return_memory, 0},
    {"qb_r_shard_fit", (DL_FUNC)&qb_r_shard_fit, 6},
    {"qb_r_fit_nested", (DL_FUNC)&qb_r_fit_nested, 15},
    {NULL, NULL, 0},
};

}  // namespace

extern "C" void attribute_visible R_init_quibra(DllInfo *dll) {
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    qbr::register_constant_vectors(dll);
}
