/* The likelihood of one cluster of three-level data: observations k in
 * units j (level 2) in clusters i (level 3),
 *   logit P(y_ijk = 1 | b_i, c_ij) = eta_ijk + sigma3_ijk b_i + sigma2_ijk c_ij,
 * b_i and c_ij independent standard normal, log sigma3 = Z3 alpha3 and
 * log sigma2 = Z2 alpha2, and
 *   L_i = int phi(b) prod_j [ int phi(c) prod_k f(y_ijk | b, c) dc ] db,
 * by nested adaptive Gauss-Hermite quadrature, with its exact score.
 *
 * Conditional model: eta_ijk = X beta + offset.  Marginalized model: X beta
 * + offset is the marginal logit l, and eta solves the deconvolution of
 * antilogit(l) with tau = (sigma3^2 + sigma2^2)^(1/2), the SD of
 * sigma3 b + sigma2 c. */
#ifndef QUIBRA_NESTED_PASS_H
#define QUIBRA_NESTED_PASS_H

namespace qb {

/* The data and the rules of a three-level fit.  The parameters are
 * theta = (beta (p), alpha3 (q3), alpha2 (q2)). */
struct NestedModel {
    int model; /* 1 marginalized, 2 conditional */
    int p, q3, q2, npar;
    int nobs, nclust, nunits;
    const double *y, *n, *offset; /* offset may be NULL */
    const double *X, *Z3, *Z2;    /* column-major, nobs rows each */
    const int *cluster_begin;     /* nclust + 1: first row of each cluster */
    const int *cluster_units;     /* nclust + 1: first unit of each cluster */
    const int *unit_begin;        /* nunits + 1: first row of each unit */
    /* The rules in b (outer) and in c (inner): nodes and log weights of
     * the standard normal rule. */
    int outer_n, inner_n;
    const double *outer_z, *outer_lw, *inner_z, *inner_lw;
    /* The rule of the deconvolution (marginalized model). */
    int dec_n;
    const double *dec_z, *dec_w;
};

/* What one cluster's evaluation gives besides its log-likelihood. */
struct NestedClusterFacts {
    double logL;
    int mode_failures, deconvolution_failures;
    double b_mean, b_sd; /* posterior moments of b_i */
};

/* The scratch of one thread, sized for the largest cluster; made by
 * nested_scratch_create (NULL when the memory cannot be had). */
struct NestedScratch;
NestedScratch *nested_scratch_create(const NestedModel &M);
void nested_scratch_destroy(NestedScratch *s);

/* Cluster i at theta: log L_i, and with u (npar) its score, exact for the
 * quadrature value including the motion of every node with theta.  A
 * level whose SD is 0 (in double) on every row of a unit, or of the
 * cluster, contributes an integrand constant in its effect, which one node
 * at 0 integrates exactly: the value is that of the model without that
 * level there, and its SD coefficients' score is 0.  With
 * unit_mean and unit_sd (one per unit of the cluster) the posterior
 * moments of each c_ij given the cluster's data. */
void nested_cluster(const NestedModel &M, const double *theta, int i, NestedScratch *s, double *u,
                    NestedClusterFacts *facts, double *unit_mean, double *unit_sd);

/* The observed information of cluster i, -d2 log L_i / dtheta2 (npar x
 * npar, row-major, symmetric), by central differences of the exact score
 * with steps of kNestedInformationStep (1 + |theta_r|); u receives the
 * score at theta and facts the value there. */
extern const double kNestedInformationStep;
void nested_cluster_information(const NestedModel &M, const double *theta, int i,
                                NestedScratch *s, double *u, double *h, NestedClusterFacts *facts,
                                double *unit_mean, double *unit_sd);

/* What an evaluation of cluster i leaves for the information's displaced
 * evaluations: the joint mode (b, found, and each unit's c at b) and each
 * row's conditional intercept; nested_cluster_centre copies them out of the
 * scratch after nested_cluster (chat: the cluster's units, eta: its rows). */
struct NestedCentre {
    double b;
    bool found;
    double *chat, *eta;
};
void nested_cluster_centre(const NestedModel &M, int i, const NestedScratch *s, NestedCentre *c);

/* The information of cluster i as nested_cluster_information forms it, the
 * centre's evaluation at theta already made (its score, value and moments
 * are those nested_cluster gave there) and c what it left. */
void nested_cluster_information_around(const NestedModel &M, const double *theta, int i,
                                       NestedScratch *s, const NestedCentre &c, double *h);

}  // namespace qb

#endif
