// The cluster pass forms the score by two routes: alone, while the
// iteration uses the outer product of the cluster scores (iterations 1 to
// 15), and together with the second derivatives from the sixteenth on.  Both
// must give the same bits, or the switch to the observed information would
// move the estimates.
#include "estimator_fixture.h"

using qbtest::FitData;
using qbtest::PassRunner;

namespace {

// Three clusters of two covariates and two SD columns, with counts that
// leave no observation empty.
FitData two_by_two() {
    FitData d;
    d.id = {1, 1, 1, 2, 2, 3, 3, 3, 3};
    d.y = {1, 0, 3, 2, 2, 0, 1, 4, 1};
    d.n = {2, 1, 4, 3, 2, 1, 2, 5, 3};
    d.p = 2;
    d.q = 2;
    d.nclust = 3;
    d.X = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5, -1, 2, 0.3, -0.7, 1.1, 0.0, -2, 0.9};
    d.Z = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0.37, -1.2, 0.81, 0.05, 1.7, -0.44, 0.93, -0.61, 1.3};
    d.beta = {0.2, -0.3};
    d.alpha = {0.1, -0.4};
    d.eta = std::vector<double>(9, 0.0);
    return d;
}

}  // namespace

TEST(ScorePaths, TheScoreOfIterationFifteenEqualsThatOfSixteenBitForBit) {
    for (int model : {1, 2}) {
        for (int nquad : {5, 20}) {
            FitData d = two_by_two();
            d.nquad = nquad;
            PassRunner score_only(d, model), with_information(d, model);
            ASSERT_TRUE(score_only.built());
            score_only.run(14);
            with_information.run(15);
            for (int r = 0; r < 4; ++r)
                EXPECT_EQ(qbtest::bits(score_only.U(r)), qbtest::bits(with_information.U(r)))
                    << "model " << model << ", " << nquad << " points, component " << r;
            EXPECT_EQ(qbtest::bits(score_only.logL()), qbtest::bits(with_information.logL()));
            // The two passes did differ in their information.
            EXPECT_NE(qbtest::bits(score_only.H(0, 0)), qbtest::bits(with_information.H(0, 0)));
        }
    }
}
