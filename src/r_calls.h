/* The .Call routines of the R package, registered in init.cpp.  Only the R
 * build compiles these. */
#ifndef QUIBRA_R_CALLS_H
#define QUIBRA_R_CALLS_H

#include <Rinternals.h>

SEXP qb_call_gh_rule(SEXP nquad, SEXP kind);
SEXP qb_call_gh_deconvolve(SEXP mu, SEXP sigma, SEXP start, SEXP nodes, SEXP weights);

#endif
