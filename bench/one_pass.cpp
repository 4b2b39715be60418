// One pass of the default path on one thread, in ns per observation-node:
// a quibra_fit call with maxiter = 0 (set-up, one pass with the observed
// information from a cold start of every mode search, the results), and
// warm passes of a fit core at two theta that alternate (as the passes of
// an iteration move), each the median of its runs.  Data: clusters of 5
// binary observations, y ~ x, one SD, 20 points, drawn with a fixed seed.
//
//   g++ -O2 -std=c++17 -ffp-contract=off -Isrc bench/one_pass.cpp
//       build/release/libquibra_testcore.a -lpthread -lm -o one_pass
//   ./one_pass [clusters 200000] [model 2] [runs 5] [widest|avx2|scalar]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "estimator/fit_core.h"
#include "estimator/quibra_fit.h"
#include "numeric/vector_math.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

unsigned long long g_state = 88172645463325252ULL;
double uniform() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return ((double)(g_state >> 11) + 0.5) / 9007199254740992.0;
}
double normal() { return sqrt(-2.0 * log(uniform())) * cos(6.283185307179586 * uniform()); }

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int nclust = argc > 1 ? atoi(argv[1]) : 200000;
    const int model = argc > 2 ? atoi(argv[2]) : 2;
    const int runs = argc > 3 ? atoi(argv[3]) : 5;
    const char *variant = argc > 4 ? argv[4] : "widest";
    if (strcmp(variant, "scalar") == 0) qb::set_vector_variant(qb::VectorVariant::Scalar);
    if (strcmp(variant, "avx2") == 0) qb::set_vector_variant(qb::VectorVariant::Avx2);
    const int m = 5, nobs = nclust * m, nodes = 20;
    std::vector<double> id(nobs), y(nobs), n(nobs, 1.0), X(2 * (size_t)nobs), Z(nobs, 1.0);
    for (int i = 0; i < nclust; ++i) {
        const double b = normal();
        for (int j = 0; j < m; ++j) {
            const int r = i * m + j;
            const double x = normal();
            id[r] = i + 1;
            X[r] = 1.0;
            X[nobs + r] = x;
            y[r] = uniform() < 1.0 / (1.0 + exp(-(-0.5 + 0.5 * x + b))) ? 1.0 : 0.0;
        }
    }
    const double per_node = 1e9 / ((double)nobs * nodes);

    std::vector<double> whole;
    for (int run = 0; run < runs; ++run) {
        qb_data d;
        memset(&d, 0, sizeof d);
        d.model = model;
        d.p = 2;
        d.q = 1;
        d.nobs = nobs;
        d.nclust = nclust;
        d.cluster_id = id.data();
        d.y = y.data();
        d.n = n.data();
        d.X = X.data();
        d.Z = Z.data();
        qb_options o;
        qb_default_options(&o);
        o.maxiter = 0;
        o.threads = 1;
        std::vector<double> beta = {-0.45, 0.45}, alpha = {0.0}, eta(nobs), fitted(nobs), cov(9),
                            scores(3 * (size_t)nclust), rmean(nclust), rsd(nclust);
        qb_result r;
        memset(&r, 0, sizeof r);
        r.beta = beta.data();
        r.alpha = alpha.data();
        r.eta = eta.data();
        r.fitted = fitted.data();
        r.covariance = cov.data();
        r.cluster_scores = scores.data();
        r.ranef_mean = rmean.data();
        r.ranef_sd = rsd.data();
        const double t0 = now();
        quibra_fit(&d, &o, &r);
        whole.push_back(now() - t0);
    }

    qb::FitData fd;
    fd.model = model;
    fd.p = 2;
    fd.q = 1;
    fd.nobs = nobs;
    fd.nclust = nclust;
    fd.cluster_id = id.data();
    fd.y = y.data();
    fd.n = n.data();
    fd.X = X.data();
    fd.Z = Z.data();
    qb::PassSettings ps;
    ps.threads = 1;
    qb::FitCore *core = nullptr;
    if (qb::build_fit_core(fd, ps, &core) != 0) return 1;
    const double theta[2][3] = {{-0.45, 0.45, 0.0}, {-0.4501, 0.4501, 0.0001}};
    qb::PassRequest request;
    qb::PassSums sums;
    core->pass(theta[0], request, qb::ClusterRange::all(), &sums, nullptr);
    std::vector<double> warm;
    for (int run = 0; run < runs; ++run) {
        const double t0 = now();
        core->pass(theta[(run + 1) & 1], request, qb::ClusterRange::all(), &sums, nullptr);
        warm.push_back(now() - t0);
    }
    qb::release_fit_core(core);
    printf("model %d, %s, %d clusters: quibra_fit maxiter 0 %.2f ns, warm pass %.2f ns per observation-node\n",
           model, qb::vector_variant_name(qb::vector_variant()), nclust, per_node * median(whole),
           per_node * median(warm));
    return 0;
}
