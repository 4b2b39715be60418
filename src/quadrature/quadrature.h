/* Gauss-Hermite rules for the standard normal density, and the
 * deconvolution of a marginal mean into a conditional intercept. */
#ifndef QUIBRA_QUADRATURE_H
#define QUIBRA_QUADRATURE_H

#include "../host/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fresh heap arrays of q nodes (ascending) and of the matching q weights;
 * the caller frees them with free().  q must be 3, 5, 10, 20 or 50: any
 * other value prints a message on standard output and raises the library
 * error. */
QB_EXPORT double *get_GH_z(int q);
QB_EXPORT double *get_GH_w(int q);

/* Newton's method for the eta with sum_k w_k antilogit(eta + sigma z_k) = mu,
 * started from *eta, with the first and second derivatives of the solution
 * with respect to the marginal logit and to sigma.  *err is 0 when the
 * iteration met its step tolerance within 50 steps and 1 otherwise. */
QB_EXPORT void deconvolve_GH(double *eta, double *eta_l, double *eta_s, double *eta_ll,
                             double *eta_ls, double *eta_ss, double mu, double sigma,
                             double *z, double *w, int nquad, int *err);

#ifdef __cplusplus
}
#endif

#endif
