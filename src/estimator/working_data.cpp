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

/* The runs of equal int32 identifiers: a new run wherever a value differs
 * from the one before (as the R host numbered them before handing them over
 * as doubles); the first row of each into starts when not NULL. */
int int_run_starts(const int *id, int n, int *starts) {
    int runs = 0;
    for (int i = 0; i < n; ++i)
        if (i == 0 || id[i] != id[i - 1]) {
            if (starts != nullptr) starts[runs] = i;
            ++runs;
        }
    return runs;
}

int cluster_runs(const FitState *st, const double *cluster_id, int *starts) {
    if (st->host.cluster_id != nullptr) return int_run_starts(st->host.cluster_id, st->nobs, starts);
    return run_starts(cluster_id, st->nobs, starts);
}

/* A per-row store: the caller's vector where it serves as the record, else
 * a fresh array; NULL without a message when the passes keep it per
 * cluster instead (keep_rows false).  *failed on a failed allocation. */
double *row_store(double *given, bool keep_rows, size_t count, bool *failed) {
    if (given != nullptr) return given;
    if (!keep_rows) return nullptr;
    double *a = (double *)zeroed_array(count, sizeof(double));
    if (a == nullptr) *failed = true;
    return a;
}

/* The per-row stores.  Model 1's conditional intercepts are the warm starts
 * of its deconvolutions, pass after pass: always per row.  Model 2's are
 * X beta + offset, formed afresh in every pass, and its fitted means are
 * the results' own (from eta, after the fit): per row only where the
 * caller wants them.  Model 1's fitted means are formed afresh in every
 * pass too. */
bool make_row_stores(FitState *st, const double *eta) {
    const size_t nobs = (size_t)st->nobs;
    bool failed = false;
    if (!st->host.records) {
        st->eta = row_store(nullptr, true, nobs, &failed);
        st->fit = row_store(nullptr, true, nobs, &failed);
    } else {
        const bool eta_rows = st->model == MODEL_MARGINAL || st->host.fit != nullptr;
        st->eta = row_store(st->host.eta, eta_rows, nobs, &failed);
        st->fit = row_store(st->host.fit, false, nobs, &failed);
    }
    if (failed) return false;
    if (st->nobs > 0 && eta != nullptr && st->eta != nullptr && st->eta != eta)
        memcpy(st->eta, eta, nobs * sizeof(double));
    return true;
}

/* The records kept per cluster: each cluster's warm start (mode and scale),
 * the outer product of the scores, and the scores and posterior moments,
 * the latter in the caller's vectors where they are given and not at all
 * where the caller wants none (the posterior moments go together). */
bool make_cluster_records(FitState *st) {
    const size_t np = (size_t)st->npar, nc = (size_t)st->nclust;
    st->mode_b = (double *)zeroed_array(nc, sizeof(double));
    st->mode_s = (double *)zeroed_array(nc, sizeof(double));
    st->B = (double *)zeroed_array(np * np, sizeof(double));
    if (st->mode_b == nullptr || st->mode_s == nullptr || st->B == nullptr) return false;
    const HostViews &h = st->host;
    const bool moments = !h.records || h.post_mean != nullptr || h.post_sd != nullptr;
    bool failed = false;
    st->scores = h.records ? h.scores : nullptr;
    if (st->scores == nullptr && !h.records) st->scores = row_store(nullptr, true, nc * np, &failed);
    st->post_mean = row_store(h.records ? h.post_mean : nullptr, moments, nc, &failed);
    st->post_sd = row_store(h.records ? h.post_sd : nullptr, moments, nc, &failed);
    return !failed;
}

}  // namespace

SetupStatus build_working_data(FitState *st, const double *cluster_id, const double *y,
                        const double *n, const double *X, const double *beta, const double *Z,
                        const double *alpha, const double *eta, const double *offset) {
    st->beta = from_column_major(beta, st->p, 1);
    st->beta->keep = MAT_KEEP;
    st->alpha = from_column_major(alpha, st->q, 1);
    st->alpha->keep = MAT_KEEP;

    const int runs = cluster_runs(st, cluster_id, nullptr);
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
    cluster_runs(st, cluster_id, st->cluster_begin);
    st->cluster_begin[st->nclust] = st->nobs;
    st->y = CountView(y, st->host.y);
    st->n = CountView(n, st->host.n);
    st->offset = offset;
    st->X = X;
    st->Z = Z;
    if (!make_row_stores(st, eta)) return SETUP_FAILED;

    st->max_m = 0;
    for (int i = 0; i < st->nclust; ++i) {
        const int m = cluster_size(st, i);
        if (m > st->max_m) st->max_m = m;
    }

    const SetupStatus rules = fetch_rules(st);
    if (rules != SETUP_OK) return rules;

    if (st->settings.cluster_records && !make_cluster_records(st)) return SETUP_FAILED;
    return create_pass_runner(st) ? SETUP_OK : SETUP_FAILED;
}

namespace {

/* Frees an array of the working data unless it is the caller's vector. */
void release_own(void *a, const void *host) {
    if (a != host) qb_free(a);
}

}  // namespace

void release_working_data(FitState *st) {
    destroy_pass_runner(st);
    destroy_matrix(st->beta);
    destroy_matrix(st->alpha);
    destroy_matrix(st->U);
    destroy_matrix(st->H);
    destroy_matrix(st->published.step_inverse);
    destroy_matrix(st->published.covariance);
    for (matrix_rec *m : st->published.dump_pair) destroy_matrix(m);
    const HostViews &h = st->host;
    release_own(st->eta, h.eta);
    release_own(st->fit, h.fit);
    release_own(st->scores, h.scores);
    release_own(st->post_mean, h.post_mean);
    release_own(st->post_sd, h.post_sd);
    void *arrays[] = {st->cluster_begin, st->gh_z,   st->gh_w, st->gh_log_w, st->dec_z, st->dec_w,  st->mode_b,
                      st->mode_s, st->B, st->published.theta, st->published.step};
    for (void *a : arrays) qb_free(a);
}

}  // namespace qb
