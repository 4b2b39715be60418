// A single cluster pass run on hand-made data, for the tests of the cluster
// contribution of both models.
#ifndef QUIBRA_ESTIMATOR_FIXTURE_H
#define QUIBRA_ESTIMATOR_FIXTURE_H

#include <math.h>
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
        st_ = qb::FitState{};
        st_.settings = qb::published_pass_settings();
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
                                     d.beta.data(), d.Z.data(), d.alpha.data(), d.eta.data()) ==
              qb::SETUP_OK;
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

// A one-observation cluster small enough to work out by hand: y = 1 of
// n = 2, X = Z = 1, beta = alpha = 0, the 3-point rule.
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

// What the pass of single_observation() must give, worked out by hand.
// With sigma = exp(0) = 1 the linear predictor at node k is x_k = z_k, with
// the nodes 0 and +-sqrt(3).  The observation contributes
// g(x) = p (1 - p), p = antilogit(x) (y = 1 of n = 2, no binomial
// coefficient), so the cluster likelihood is L = sum_k w_k g(z_k), with
// g' = g (1 - 2p) and g'' = g ((1 - 2p)^2 - 2g).  g and g'' are even, g' odd:
// both outer nodes add the same g, g' z and g'' z^2, and every odd sum
// (the beta score, the cross information) vanishes.
struct SingleObservationByHand {
    double w_mid, w_out;  // the weights of the node 0 and of each outer node
    double g_mid = 0.25, g2_mid = -0.125;  // g(0) and g''(0)
    double p, g, g1, g2;  // at the node +sqrt(3)
    double L;

    explicit SingleObservationByHand(const double *w3)
        : w_mid(w3[1]), w_out(w3[2]), p(exp(sqrt(3.0)) / (exp(sqrt(3.0)) + 1.0)),
          g(p * (1 - p)), g1(g * (1 - 2 * p)), g2(g * ((1 - 2 * p) * (1 - 2 * p) - 2 * g)),
          L(w_mid * g_mid + 2 * w_out * g) {}

    // The success probability averaged over the random intercept.
    double fitted() const { return (w_mid + 2 * w_out) / 2; }
    // d log L / d alpha: d x_k / d alpha = sigma z_k = z_k.
    double score_alpha() const { return 2 * w_out * g1 * sqrt(3.0) / L; }
    // -d2 log L / d beta2 and -d2 log L / d alpha2, whose d2 x_k / d alpha2
    // = z_k adds g' z.
    double information_beta() const { return -(w_mid * g2_mid + 2 * w_out * g2) / L; }
    double information_alpha() const {
        return -(2 * w_out * (3 * g2 + sqrt(3.0) * g1)) / L + score_alpha() * score_alpha();
    }
};

}  // namespace qbtest

#endif
