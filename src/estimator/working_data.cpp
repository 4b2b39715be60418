/* The working data of a fit: the clusters as runs of equal identifiers,
 * flat per-observation arrays with the offset of each cluster's first
 * observation, the Gauss-Hermite rule, and what runs the cluster passes. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "../host/host.h"
#include "../matrix/matrix.h"
#include "../matrix/runs.h"
#include "../quadrature/quadrature.h"
#include "../quadrature/conditional_intercept.h"
#include "../quadrature/hermite_rule.h"
#include "fit_state.h"

namespace qb {

void *zeroed_array(size_t count, size_t size) {
    size_t bytes = count * size;
    if (size != 0 && bytes / size != count) bytes = (size_t)-1;
    void *p = bytes == (size_t)-1 ? nullptr : qb_malloc(bytes);
    if (p == nullptr) {
        err_printf("quibra: cannot allocate %zu elements of working storage.\n", count);
        return nullptr;
    }
    memset(p, 0, bytes);
    return p;
}

namespace {

/* A nobs x ncols matrix filled from a column-major host vector. */
matrix_rec *from_column_major(const double *v, int nobs, int ncols) {
    matrix_rec *m = create_matrix(nobs, ncols, MAT_TEMP);
    for (int j = 0; j < ncols; ++j)
        for (int i = 0; i < nobs; ++i) m->data[(long long)i * ncols + j] = v[(long long)j * nobs + i];
    return m;
}

/* A computed rule of n points in two fresh arrays. */
SetupStatus computed_rule(int n, double **z, double **w) {
    *z = (double *)zeroed_array((size_t)n, sizeof(double));
    *w = (double *)zeroed_array((size_t)n, sizeof(double));
    if (*z == nullptr || *w == nullptr) return SETUP_FAILED;
    if (!hermite_rule(n, *z, *w)) {
        err_printf("quibra_fit: the %d-point Gauss-Hermite rule could not be computed.\n", n);
        return SETUP_REJECTED;
    }
    return SETUP_OK;
}

/* The rule of the cluster likelihood: the stored table for the fixed rule,
 * computed for the adaptive one.  On the modern path model 1 deconvolves
 * with a rule of its own; the published path uses the one rule for both. */
SetupStatus fetch_rules(FitState *st) {
    if (st->adaptive) {
        const SetupStatus made = computed_rule(st->nquad, &st->gh_z, &st->gh_w);
        if (made != SETUP_OK) return made;
        st->gh_log_w = (double *)zeroed_array((size_t)st->nquad, sizeof(double));
        if (st->gh_log_w == nullptr) return SETUP_FAILED;
        for (int k = 0; k < st->nquad; ++k) st->gh_log_w[k] = log(st->gh_w[k]);
    } else {
        st->gh_z = get_GH_z(st->nquad);
        st->gh_w = get_GH_w(st->nquad);
    }
    if (st->settings.deconvolution != Deconvolution::Safeguarded) return SETUP_OK;
    if (st->dec_n == st->nquad && !st->adaptive) {
        st->dec_z = get_GH_z(st->nquad);
        st->dec_w = get_GH_w(st->nquad);
        return SETUP_OK;
    }
    return computed_rule(st->dec_n, &st->dec_z, &st->dec_w);
}

}  // namespace

SetupStatus build_working_data(FitState *st, const double *cluster_id, const double *y,
                        const double *n, const double *X, const double *beta, const double *Z,
                        const double *alpha, const double *eta, const double *offset) {
    st->beta = from_column_major(beta, st->p, 1);
    st->beta->keep = MAT_KEEP;
    st->alpha = from_column_major(alpha, st->q, 1);
    st->alpha->keep = MAT_KEEP;

    const int runs = run_starts(cluster_id, st->nobs, nullptr);
    if (runs != st->nclust) {
        /* Under the name of the entry point that was called. */
        err_printf("%s: cluster_id has %d runs of equal identifiers but nclust is %d; "
                   "the observations of each cluster must stand together.\n",
                   st->settings.caller, runs, st->nclust);
        return SETUP_REJECTED;
    }

    /* The clusters are runs, so in cluster order the observations keep the
     * input order: every per-observation array is the host's order, and
     * cluster i is the stretch from cluster_begin[i] to cluster_begin[i+1].
     * y, n, the offset and the designs are only read, from the host's
     * vectors. */
    st->cluster_begin = (int *)zeroed_array((size_t)st->nclust + 1, sizeof(int));
    if (st->cluster_begin == nullptr) return SETUP_FAILED;
    run_starts(cluster_id, st->nobs, st->cluster_begin);
    st->cluster_begin[st->nclust] = st->nobs;
    st->y = y;
    st->n = n;
    st->offset = offset;
    st->X = X;
    st->Z = Z;
    st->eta = (double *)zeroed_array((size_t)st->nobs, sizeof(double));
    if (st->eta == nullptr) return SETUP_FAILED;
    if (st->nobs > 0 && eta != nullptr) memcpy(st->eta, eta, (size_t)st->nobs * sizeof(double));
    st->fit = (double *)zeroed_array((size_t)st->nobs, sizeof(double));
    if (st->fit == nullptr) return SETUP_FAILED;

    st->max_m = 0;
    for (int i = 0; i < st->nclust; ++i) {
        const int m = cluster_size(st, i);
        if (m > st->max_m) st->max_m = m;
    }

    const SetupStatus rules = fetch_rules(st);
    if (rules != SETUP_OK) return rules;

    const size_t np = (size_t)st->npar;
    if (st->settings.cluster_records) {
        const size_t nc = (size_t)st->nclust;
        st->mode_b = (double *)zeroed_array(nc, sizeof(double));
        st->mode_s = (double *)zeroed_array(nc, sizeof(double));
        st->B = (double *)zeroed_array(np * np, sizeof(double));
        st->scores = (double *)zeroed_array(nc * np, sizeof(double));
        st->post_mean = (double *)zeroed_array(nc, sizeof(double));
        st->post_sd = (double *)zeroed_array(nc, sizeof(double));
        const void *made[] = {st->mode_b, st->mode_s, st->B, st->scores, st->post_mean,
                              st->post_sd};
        for (const void *a : made)
            if (a == nullptr) return SETUP_FAILED;
    }
    return create_pass_runner(st) ? SETUP_OK : SETUP_FAILED;
}

void release_working_data(FitState *st) {
    destroy_pass_runner(st);
    destroy_matrix(st->beta);
    destroy_matrix(st->alpha);
    destroy_matrix(st->U);
    destroy_matrix(st->H);
    destroy_matrix(st->published.step_inverse);
    destroy_matrix(st->published.covariance);
    for (matrix_rec *m : st->published.dump_pair) destroy_matrix(m);
    void *arrays[] = {st->cluster_begin, st->eta, st->fit, st->gh_z,   st->gh_w, st->gh_log_w, st->dec_z, st->dec_w,  st->mode_b,
                      st->mode_s, st->B,     st->scores, st->post_mean,
                      st->post_sd, st->published.theta, st->published.step};
    for (void *a : arrays) qb_free(a);
}

}  // namespace qb
