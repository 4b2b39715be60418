/* The working data of a fit: the host's vectors copied into matrices,
 * partitioned into clusters by runs of equal identifiers, the
 * Gauss-Hermite rule, and the scratch of the cluster pass. */
#include <stdio.h>
#include <string.h>

#include "../matrix/mat_internal.h"
#include "../quadrature/quadrature.h"
#include "../quadrature/rules.h"
#include "fit_state.h"

namespace qb {

/* A failure is a library error like any other failed allocation of the
 * fit. */
void *zeroed_array(size_t count, size_t size) {
    size_t bytes = count * size;
    if (size != 0 && bytes / size != count) bytes = (size_t)-1;
    void *p = bytes == (size_t)-1 ? nullptr : qb_malloc(bytes);
    if (p == nullptr) {
        err_printf("quibra: cannot allocate %zu elements of working storage.\n", count);
        library_error();
    }
    memset(p, 0, bytes);
    return p;
}

namespace {

matrix_rec **new_list(int nclust) {
    return (matrix_rec **)zeroed_array((size_t)nclust, sizeof(matrix_rec *));
}

/* A nobs x ncols matrix filled from a column-major host vector. */
matrix_rec *from_column_major(const double *v, int nobs, int ncols) {
    matrix_rec *m = create_matrix(nobs, ncols, MAT_TEMP);
    for (int j = 0; j < ncols; ++j)
        for (int i = 0; i < nobs; ++i) m->data[(long long)i * ncols + j] = v[(long long)j * nobs + i];
    return m;
}

/* Partitions one whole-data matrix into a list by the identifier runs,
 * then releases it.  The matrix is held in the state while split runs. */
void partition(FitState *st, matrix_rec *whole, matrix_rec **list) {
    st->whole = whole;
    split(whole, st->ids, list);
    destroy_matrix(st->whole);
    st->whole = nullptr;
}

/* A computed rule of n points in two fresh arrays. */
void computed_rule(int n, double **z, double **w) {
    *z = (double *)zeroed_array((size_t)n, sizeof(double));
    *w = (double *)zeroed_array((size_t)n, sizeof(double));
    if (!hermite_rule(n, *z, *w)) {
        err_printf("quibra_fit: the %d-point Gauss-Hermite rule could not be computed.\n", n);
        library_error();
    }
}

/* The rule of the cluster likelihood: the stored table for the fixed rule,
 * computed for the adaptive one.  On the modern path model 1 deconvolves
 * with a rule of its own; the published path uses the one rule for both. */
void fetch_rules(FitState *st) {
    if (st->adaptive) {
        computed_rule(st->nquad, &st->gh_z, &st->gh_w);
    } else {
        st->gh_z = get_GH_z(st->nquad);
        st->gh_w = get_GH_w(st->nquad);
    }
    if (!st->modern) return;
    if (!st->adaptive) st->dec_n = st->nquad;
    if (st->dec_n == st->nquad && !st->adaptive) {
        st->dec_z = get_GH_z(st->nquad);
        st->dec_w = get_GH_w(st->nquad);
    } else {
        computed_rule(st->dec_n, &st->dec_z, &st->dec_w);
    }
}

void destroy_list(matrix_rec **list, int nclust) {
    if (list == nullptr) return;
    for (int i = 0; i < nclust; ++i) destroy_matrix(list[i]);
    qb_free(list);
}

}  // namespace

bool build_working_data(FitState *st, const double *cluster_id, const double *y,
                        const double *n, const double *X, const double *beta, const double *Z,
                        const double *alpha, const double *eta, const double *offset) {
    st->beta = from_column_major(beta, st->p, 1);
    st->beta->keep = MAT_KEEP;
    st->alpha = from_column_major(alpha, st->q, 1);
    st->alpha->keep = MAT_KEEP;

    st->ids = from_column_major(cluster_id, st->nobs, 1);
    st->ids->keep = MAT_KEEP;
    /* split would write one group per run, and the lists hold nclust. */
    int runs = st->nobs == 0 ? 0 : nchanges(st->ids);
    if (runs != st->nclust) {
        err_printf("quibra: cluster_id has %d runs of equal identifiers but nclust is %d; "
                "the observations of each cluster must stand together.\n",
                runs, st->nclust);
        return false;
    }

    st->y_i = new_list(st->nclust);
    st->n_i = new_list(st->nclust);
    st->X_i = new_list(st->nclust);
    st->Z_i = new_list(st->nclust);
    st->eta_i = new_list(st->nclust);
    st->fit_i = new_list(st->nclust);
    /* Each whole-data matrix is released as soon as it is partitioned, so
     * that at most one of them coexists with the lists. */
    partition(st, from_column_major(y, st->nobs, 1), st->y_i);
    partition(st, from_column_major(n, st->nobs, 1), st->n_i);
    partition(st, from_column_major(X, st->nobs, st->p), st->X_i);
    partition(st, from_column_major(Z, st->nobs, st->q), st->Z_i);
    partition(st, from_column_major(eta, st->nobs, 1), st->eta_i);
    if (offset != nullptr) {
        st->off_i = new_list(st->nclust);
        partition(st, from_column_major(offset, st->nobs, 1), st->off_i);
    }
    destroy_matrix(st->ids);
    st->ids = nullptr;

    st->max_m = 0;
    for (int i = 0; i < st->nclust; ++i) {
        int m = st->y_i[i]->nrows;
        st->fit_i[i] = create_matrix(m, 1, MAT_TEMP);
        if (m > st->max_m) st->max_m = m;
    }

    fetch_rules(st);

    const size_t np = (size_t)st->npar;
    if (st->modern) {
        const size_t nc = (size_t)st->nclust;
        st->mode_b = (double *)zeroed_array(nc, sizeof(double));
        st->mode_s = (double *)zeroed_array(nc, sizeof(double));
        st->mode_known = (bool *)zeroed_array(nc, sizeof(bool));
        st->B = (double *)zeroed_array(np * np, sizeof(double));
        st->scores = (double *)zeroed_array(nc * np, sizeof(double));
        st->post_mean = (double *)zeroed_array(nc, sizeof(double));
        st->post_sd = (double *)zeroed_array(nc, sizeof(double));
        st->work = (double *)zeroed_array(3 * np + 3 * np * np, sizeof(double));
    }
    create_pass_runner(st);
    return true;
}

void release_working_data(FitState *st) {
    destroy_pass_runner(st);
    destroy_matrix(st->beta);
    destroy_matrix(st->alpha);
    destroy_matrix(st->ids);
    destroy_matrix(st->whole);
    destroy_matrix(st->U);
    destroy_matrix(st->H);
    for (matrix_rec *m : st->held) destroy_matrix(m);
    destroy_list(st->y_i, st->nclust);
    destroy_list(st->n_i, st->nclust);
    destroy_list(st->X_i, st->nclust);
    destroy_list(st->Z_i, st->nclust);
    destroy_list(st->eta_i, st->nclust);
    destroy_list(st->fit_i, st->nclust);
    destroy_list(st->off_i, st->nclust);
    void *arrays[] = {st->gh_z,   st->gh_w,       st->dec_z, st->dec_w,  st->mode_b,
                      st->mode_s, st->mode_known, st->B,     st->scores, st->post_mean,
                      st->post_sd, st->work};
    for (void *a : arrays) qb_free(a);
}

}  // namespace qb
