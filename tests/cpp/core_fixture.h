// A fit core over the simulated data of modern_fit_fixture.h, for the tests
// that drive passes and policies on it directly.
#ifndef QUIBRA_TEST_CORE_FIXTURE_H
#define QUIBRA_TEST_CORE_FIXTURE_H

#include "../../src/estimator/fit_core.h"
#include "modern_fit_fixture.h"

namespace qbmodern {

// The core's data record over d's vectors, which must outlive the core.
inline qb::FitData core_data(const Data &d) {
    qb::FitData f;
    f.model = d.model;
    f.p = d.p;
    f.q = d.q;
    f.nobs = d.nobs();
    f.nclust = d.nclust;
    f.cluster_id = d.id.data();
    f.y = d.y.data();
    f.n = d.n.data();
    f.X = d.X.data();
    f.Z = d.Z.data();
    f.offset = d.offset.empty() ? nullptr : d.offset.data();
    return f;
}

// A core that is released at the end of its scope.
struct Core {
    qb::FitCore *core = nullptr;
    int status = -1;
    explicit Core(const Data &d, const qb::PassSettings &s = qb::PassSettings{}) {
        status = qb::build_fit_core(core_data(d), s, &core);
    }
    ~Core() { qb::release_fit_core(core); }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
};

}  // namespace qbmodern

#endif
