/* The .Call routines of the R package, registered in init.cpp.  Only the R
 * build compiles these. */
#ifndef QUIBRA_R_CALLS_H
#define QUIBRA_R_CALLS_H

#include <Rinternals.h>

/* Checks the size before allocating, so an unsupported one raises an R error and no rule is
   returned. */
SEXP qb_call_gh_rule(SEXP nquad, SEXP kind);
SEXP qb_call_gh_deconvolve(SEXP mu, SEXP sigma, SEXP start, SEXP nodes, SEXP weights);
SEXP qb_call_gh_solve_intercept(SEXP l, SEXP sigma, SEXP start, SEXP nodes, SEXP weights);
SEXP qb_call_gh_average(SEXP eta, SEXP sigma, SEXP nodes, SEXP weights, SEXP tails);
SEXP qb_call_status_codes(void);
SEXP qb_call_deconvolution_points(SEXP rule, SEXP points, SEXP requested);
SEXP qb_call_published_entry(SEXP rule, SEXP steps, SEXP has_offset);
/* The fit works on copies of beta and alpha placed in the result list, so the caller's start
   vectors are not overwritten. */
extern "C" SEXP qb_r_fit(SEXP model, SEXP dims, SEXP cluster_id, SEXP y, SEXP n, SEXP X, SEXP Z,
                         SEXP offset, SEXP beta, SEXP alpha, SEXP eta, SEXP options, SEXP reals,
                         SEXP trace_path, SEXP fixed);
/* With order = c(3, 1, 2), row 1 of X lands in element 3 of the result. */
extern "C" SEXP qb_r_marginal_logits(SEXP X, SEXP beta, SEXP offset, SEXP order);
extern "C" SEXP qb_r_marginal_means(SEXP logits);
extern "C" SEXP qb_r_cross_product(SEXP M);
extern "C" SEXP qb_r_watch_interrupts(SEXP on);
extern "C" SEXP qb_r_set_threads(SEXP n);
extern "C" SEXP qb_r_set_trace(SEXP path);
/* Returned as doubles because the total over all passes is a long long, which an R integer may not
   hold. */
extern "C" SEXP qb_r_last_failures(void);
/* With n = 2 and no interrupt, hook calls 1 and 2 count down to 0 and call 3 stops the fit.
   Starting a watch keeps the countdown; ending one clears it. */
extern "C" SEXP qb_r_cancel_after(SEXP n, SEXP interrupt);
/* Identifiers 4, 4, 7 give index 1, 1, 2 and sizes 2, 1; 4, 7, 4 gives NULL because the values
   decrease. */
extern "C" SEXP qb_r_cluster_runs(SEXP id, SEXP with_index);
extern "C" SEXP qb_r_constant_vector(SEXP value, SEXP n);
extern "C" SEXP qb_r_vector_math(SEXP name);
extern "C" SEXP qb_r_shard_new(SEXP model, SEXP dims, SEXP cluster_id, SEXP y, SEXP n, SEXP X,
                               SEXP Z, SEXP offset);
extern "C" SEXP qb_r_shard_configure(SEXP handle, SEXP options, SEXP lambda, SEXP beta);
extern "C" SEXP qb_r_shard_pass(SEXP handle, SEXP beta, SEXP alpha, SEXP full);
extern "C" SEXP qb_r_shard_fact(SEXP handle, SEXP what, SEXP arg);
extern "C" SEXP qb_r_shard_results(SEXP handle, SEXP beta, SEXP alpha);
extern "C" SEXP qb_r_shard_return_memory(void);
extern "C" SEXP qb_r_shard_fit(SEXP evaluate, SEXP fact, SEXP dims, SEXP theta, SEXP reals,
                               SEXP ints);
extern "C" SEXP qb_r_fit_nested(SEXP model, SEXP dims, SEXP cluster_id, SEXP unit_id, SEXP y,
                                SEXP n, SEXP X, SEXP Z3, SEXP Z2, SEXP offset, SEXP beta,
                                SEXP alpha, SEXP options, SEXP reals, SEXP fixed);
/* quibra_fit with the interrupts of R watched (r_fit_glue.cpp). */
struct qb_data;
struct qb_options;
struct qb_result;
/* The returned condition is no longer preserved from R's garbage collector, so the caller must
   protect it or store it in a protected list before allocating again. */
SEXP qb_r_run_watched_fit(const qb_data *d, const qb_options *o, qb_result *r);
/* The scalar results of a fit into a result list, from slot first on
 * (r_fit_glue.cpp). */
void qb_r_set_fit_scalars(SEXP out, int first, const qb_result *r);

#endif
