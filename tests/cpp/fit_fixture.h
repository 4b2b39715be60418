// The host's side of a call of quibra: the sixteen vectors, filled from a
// small simulated data set, and the call itself.
#ifndef QUIBRA_FIT_FIXTURE_H
#define QUIBRA_FIT_FIXTURE_H

#include <math.h>

#include <vector>

#include "estimator/quibra.h"
#include "estimator/quibra_fit.h"
#include "portable_draws.h"
#include "test_support.h"

namespace qbtest {

// The entry point's type, for calls through a pointer from dlsym.
using QuibraEntry = void (*)(double *, double *, double *, double *, double *, double *, double *,
                             int *, double *, int *, double *, double *, int *, double *, double *,
                             double *);

struct HostBlock {
    std::vector<double> id, y, n, X, beta, Z, alpha, eta, covariance, beta_aux;
    int model = 2;
    int dims[5] = {0, 0, 0, 0, 0};
    double lambda = 0.0, logL = -12345.0, tol = 1e-6;
    int maxiter = 50;

    void call() { call_with(quibra); }
    void call_with(QuibraEntry entry) {
        entry(id.data(), y.data(), n.data(), X.data(), beta.data(), Z.data(), alpha.data(), &model,
              eta.data(), dims, &lambda, &logL, &maxiter, &tol, covariance.data(), beta_aux.data());
    }
    int npar() const { return dims[0] + dims[1]; }
};

// The data record of the modern entry point over a host block's vectors.
inline qb_data data_of(const HostBlock &h, int model) {
    qb_data d = {};
    d.model = model;
    d.p = h.dims[0];
    d.q = h.dims[1];
    d.nobs = h.dims[3];
    d.nclust = h.dims[4];
    d.cluster_id = h.id.data();
    d.y = h.y.data();
    d.n = h.n.data();
    d.X = h.X.data();
    d.Z = h.Z.data();
    return d;
}

// nclust clusters of 2 to 6 observations with an intercept and one
// covariate in X, an intercept in Z (q = 1) or an intercept and a group
// indicator (q = 2), binomial counts of 1 to 4 trials.  The same seed gives
// the same data with every standard library (see portable_draws.h).
inline HostBlock simulated_block(int nclust, int q, int model, int nquad, unsigned seed) {
    PortableDraws draws(seed);
    HostBlock h;
    std::vector<double> x1, z1;
    for (int i = 0; i < nclust; ++i) {
        int m = draws.integer(2, 6);
        double group = i % 2;
        double b = draws.normal() * exp(-0.3 + 0.6 * group);
        for (int j = 0; j < m; ++j) {
            double x = draws.normal();
            double eta = -0.4 + 0.8 * x + b;
            double p = 1.0 / (1.0 + exp(-eta));
            int nt = draws.integer(1, 4);
            h.id.push_back(i + 1);
            h.y.push_back(draws.binomial(nt, p));
            h.n.push_back(nt);
            x1.push_back(x);
            z1.push_back(group);
        }
    }
    const int nobs = (int)h.y.size();
    h.X.assign(nobs, 1.0);
    h.X.insert(h.X.end(), x1.begin(), x1.end());
    h.Z.assign(nobs, 1.0);
    if (q == 2) h.Z.insert(h.Z.end(), z1.begin(), z1.end());
    h.beta = {0.0, 0.0};
    h.alpha.assign(q, 0.0);
    h.eta.assign(nobs, 0.0);
    h.model = model;
    h.dims[0] = 2;
    h.dims[1] = q;
    h.dims[2] = nquad;
    h.dims[3] = nobs;
    h.dims[4] = nclust;
    h.covariance.assign((size_t)h.npar() * h.npar(), -777.0);
    h.beta_aux = h.beta;
    return h;
}

}  // namespace qbtest

#endif
