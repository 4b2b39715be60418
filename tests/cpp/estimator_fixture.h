// A single cluster pass run on hand-made data, for the tests of the cluster
// contribution of both models.
#ifndef QUIBRA_ESTIMATOR_FIXTURE_H
#define QUIBRA_ESTIMATOR_FIXTURE_H

#include <string.h>

#include <vector>

#include "estimator/fit_state.h"
#include "test_support.h"

namespace qbtest {

// Column-major data of one fit, as the host passes it.
struct FitData {
    std::vector<double> id, y, n, X, Z, beta, alpha, eta;
    int p = 1, q = 1, nquad = 3, nclust = 1;
    int nobs() const { return (int)y.size(); }
};

// The state after the working data are built, with zero totals.
class PassRunner {
  public:
    PassRunner(FitData &d, int model) {
        memset(&st_, 0, sizeof st_);
        st_.model = model;
        st_.p = d.p;
        st_.q = d.q;
        st_.nquad = d.nquad;
        st_.nobs = d.nobs();
        st_.nclust = d.nclust;
        st_.npar = d.p + d.q;
        st_.trace_on = false;
        st_.threads = 1;
        if (d.eta.empty()) d.eta.assign(d.y.size(), 0.0);
        ok_ = qb::build_working_data(&st_, d.id.data(), d.y.data(), d.n.data(), d.X.data(),
                                     d.beta.data(), d.Z.data(), d.alpha.data(), d.eta.data());
        st_.U = create_matrix(st_.npar, 1, MAT_KEEP);
        st_.H = create_matrix(st_.npar, st_.npar, MAT_KEEP);
    }
    ~PassRunner() { qb::release_working_data(&st_); }

    // One pass over every cluster at the given iteration count.
    void run(int iter) {
        memset(st_.U->data, 0, sizeof(double) * st_.npar);
        memset(st_.H->data, 0, sizeof(double) * st_.npar * st_.npar);
        st_.logL = 0.0;
        st_.iter = iter;
        qb::run_cluster_passes(&st_);
    }

    bool built() const { return ok_; }
    double logL() const { return st_.logL; }
    double U(int r) const { return st_.U->data[r]; }
    double H(int r, int s) const { return st_.H->data[r * st_.npar + s]; }
    double fit(int cluster, int j) const { return st_.fit[st_.cluster_begin[cluster] + j]; }
    double eta(int cluster, int j) const { return st_.eta[st_.cluster_begin[cluster] + j]; }
    qb::FitState &state() { return st_; }

  private:
    qb::FitState st_;
    bool ok_ = false;
};

// The one-observation cluster of the worked examples: y = 1 of n = 2,
// X = Z = 1, beta = alpha = 0, the 3-point rule.
inline FitData single_observation() {
    FitData d;
    d.id = {1};
    d.y = {1};
    d.n = {2};
    d.X = {1};
    d.Z = {1};
    d.beta = {0};
    d.alpha = {0};
    d.eta = {0};
    return d;
}

}  // namespace qbtest

#endif
