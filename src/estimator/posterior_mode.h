/* The mode of one cluster's integrand in its random effect b, on which the
 * adaptive rule is centred. */
#ifndef QUIBRA_POSTERIOR_MODE_H
#define QUIBRA_POSTERIOR_MODE_H

namespace qb {

/* Maximises h(b) = sum_j log f_j(b) - b^2 / 2, with f_j the binomial
 * likelihood of observation j at logit eta_j + sigma_j b, starting from
 * *mode.  On success *mode is the maximiser and *scale = (-h''(mode))^(-1/2),
 * which is at most 1.  Returns false when h is not finite or the search does
 * not settle. */
bool posterior_mode(int m, const double *y, const double *n, const double *eta,
                    const double *sigma, double *mode, double *scale);

}  // namespace qb

#endif
