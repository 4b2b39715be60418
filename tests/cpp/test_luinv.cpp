// luinv: orientation of the result, pivoting, exact small cases, the keep
// convention, the failure paths and the inverse of an information-like
// symmetric positive definite matrix.
#include <math.h>
#include <stdlib.h>

#include "portable_draws.h"
#include "test_support.h"

extern "C" long quibra_test_fail_allocation(long k);

using qbtest::bits;
using qbtest::make;
using qbtest::values;

namespace {

// Largest |(A * B - I)(i, j)|, computed here in long double so that the
// check does not lean on the toolkit's own product.
double distance_of_product_from_identity(const matrix_rec *a, const matrix_rec *b) {
    const int n = a->nrows;
    double worst = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            long double s = 0.0L;
            for (int k = 0; k < n; ++k) s += (long double)a->data[i * n + k] * b->data[k * n + j];
            const double e = (double)fabsl(s - (i == j ? 1.0L : 0.0L));
            if (e > worst) worst = e;
        }
    }
    return worst;
}

}  // namespace

TEST(Luinv, ResultHasTheOrientationOfTheArgument) {
    matrix_rec *m = make(2, 2, {4, 7, 2, 6});
    matrix_rec *r = luinv(m);
    ASSERT_EQ(r->nrows, 2);
    ASSERT_EQ(r->ncols, 2);
    EXPECT_EQ(r->keep, MAT_TEMP);
    const double expected[] = {0.6, -0.7, -0.2, 0.4};
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(r->data[t], expected[t], 1e-15) << "element " << t;
    destroy_matrix(r);
}

TEST(Luinv, NonSymmetricThreeByThreeIsATwoSidedInverse) {
    // Pivoting is needed at both steps of the factorisation.
    matrix_rec *m = make(3, 3, {2, 1, 1, 4, -6, 0, -2, 7, 2}, MAT_KEEP);
    matrix_rec *r = luinv(m);
    EXPECT_LT(distance_of_product_from_identity(m, r), 1e-15);
    EXPECT_LT(distance_of_product_from_identity(r, m), 1e-15);
    // det = -16: the (0,0) cofactor is -12, so inverse(0,0) = 0.75.
    EXPECT_NEAR(r->data[0], 0.75, 1e-15);
    destroy_matrix(r);
    destroy_matrix(m);
}

TEST(Luinv, ExchangeMatrixNeedsAPivotAndIsItsOwnInverse) {
    matrix_rec *r = luinv(make(2, 2, {0, 1, 1, 0}));
    // Zeros may come back as -0.0, which compares equal to 0.
    EXPECT_EQ(values(r), (std::vector<double>{0, 1, 1, 0}));
    destroy_matrix(r);
}

TEST(Luinv, OneByOneHoldsTheReciprocal) {
    for (double a : {3.0, -0.125, 7e-300, 1e300}) {
        matrix_rec *r = luinv(make(1, 1, {a}));
        EXPECT_EQ(bits(r->data[0]), bits(1.0 / a)) << a;
        destroy_matrix(r);
    }
}

TEST(Luinv, DiagonalGivesTheReciprocalsExactly) {
    matrix_rec *r = luinv(make(3, 3, {2, 0, 0, 0, -4, 0, 0, 0, 3}));
    EXPECT_EQ(values(r), (std::vector<double>{0.5, 0, 0, 0, -0.25, 0, 0, 0, 1.0 / 3.0}));
    destroy_matrix(r);
}

TEST(Luinv, IdentityGivesTheIdentity) {
    matrix_rec *r = luinv(ident(5));
    matrix_rec *i5 = ident(5);
    EXPECT_EQ(values(r), values(i5));
    destroy_matrix(r);
    destroy_matrix(i5);
}

TEST(Luinv, SingularArgumentStillReturnsAResultOfItsShape) {
    // The zero pivot is not reported; DGEDI's division by it shows in the
    // result as a non-finite entry.
    matrix_rec *r = luinv(make(2, 2, {1, 2, 2, 4}));
    ASSERT_EQ(r->nrows, 2);
    ASSERT_EQ(r->ncols, 2);
    bool non_finite = false;
    for (double v : values(r)) non_finite = non_finite || !isfinite(v);
    EXPECT_TRUE(non_finite);
    destroy_matrix(r);
}

TEST(Luinv, KeptArgumentIsLeftAllocatedAndUnchanged) {
    for (int keep : {MAT_KEEP, 5}) {
        matrix_rec *m = make(2, 2, {4, 7, 2, 6}, keep);
        matrix_rec *r = luinv(m);
        EXPECT_NE(r, m);
        EXPECT_EQ(m->keep, keep);
        EXPECT_EQ(values(m), (std::vector<double>{4, 7, 2, 6}));
        destroy_matrix(r);
        destroy_matrix(m);  // a second free here would mean luinv released it
    }
}

TEST(Luinv, TemporaryArgumentIsReleased) {
    // Allocations of the call: the result's record and array, IPVT, WORK --
    // and no more, since the argument is freed rather than copied again.
    matrix_rec *m = make(3, 3, {2, 1, 1, 4, -6, 0, -2, 7, 2});
    quibra_test_fail_allocation(0);
    matrix_rec *r = luinv(m);  // the leak checker reports m if it survives
    EXPECT_EQ(quibra_test_fail_allocation(0), 4);
    destroy_matrix(r);
}

TEST(Luinv, InvertsARandomSymmetricPositiveDefiniteMatrix) {
    // B'B + I is symmetric positive definite, like the information matrices
    // of the estimator.
    const int n = 6;
    qbtest::PortableDraws draws(20240611u);
    double b[n * n];
    for (double &x : b) x = draws.uniform(-1.0, 1.0);
    matrix_rec *h = create_matrix(n, n, MAT_KEEP);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (int k = 0; k < n; ++k) s += b[k * n + i] * b[k * n + j];
            h->data[i * n + j] = s;
        }
    }
    matrix_rec *r = luinv(h);
    EXPECT_LT(distance_of_product_from_identity(r, h), 1e-13);
    EXPECT_LT(distance_of_product_from_identity(h, r), 1e-13);
    for (int i = 0; i < n; ++i) {
        EXPECT_GT(r->data[i * n + i], 0.0);  // the inverse is positive definite too
        for (int j = 0; j < i; ++j) EXPECT_NEAR(r->data[i * n + j], r->data[j * n + i], 1e-13);
    }
    destroy_matrix(r);
    destroy_matrix(h);
}

// ---- failures ----

namespace {

struct BadShape {
    int nrows, ncols;
    const char *message;
};

void PrintTo(const BadShape &c, std::ostream *os) { *os << c.nrows << "x" << c.ncols; }

}  // namespace

class LuinvRejects : public ::testing::TestWithParam<BadShape> {};

TEST_P(LuinvRejects, RaisesTheLibraryErrorAndReleasesNothing) {
    const BadShape c = GetParam();
    matrix_rec *m = create_matrix(c.nrows, c.ncols, MAT_TEMP);
    EXPECT_EQ(qbtest::code_at_recovery([m] { luinv(m); }), 1);
    EXPECT_EQ(m->nrows, c.nrows);  // still allocated: the leak checker sees the free below
    destroy_matrix(m);
}

TEST_P(LuinvRejects, PrintsItsMessageBeforeTheLibraryError) {
    const BadShape c = GetParam();
    EXPECT_EXIT(
        {
            matrix_rec *m = create_matrix(c.nrows, c.ncols, MAT_TEMP);
            const int code = qbtest::code_at_recovery([m] { luinv(m); });
            destroy_matrix(m);
            exit(code == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LuinvRejects,
    ::testing::Values(
        BadShape{2, 3, "^luinv: argument must be a non-empty square matrix \\(2x3\\)\\.\n"
                       "Brimtab library error Code , returning\\.\n$"},
        BadShape{3, 1, "^luinv: argument must be a non-empty square matrix \\(3x1\\)\\.\n"
                       "Brimtab library error Code , returning\\.\n$"},
        BadShape{0, 0, "^luinv: argument must be a non-empty square matrix \\(0x0\\)\\.\n"
                       "Brimtab library error Code , returning\\.\n$"}),
    [](const ::testing::TestParamInfo<BadShape> &info) {
        return std::to_string(info.param.nrows) + "x" + std::to_string(info.param.ncols);
    });

namespace {

struct FailedAllocation {
    long which;  // 1: result record, 2: result array, 3: IPVT, 4: WORK
    const char *message;
};

const char *block_of(const FailedAllocation &c) {
    static const char *const names[] = {"", "ResultRecord", "ResultArray", "Pivots", "Work"};
    return names[c.which];
}

void PrintTo(const FailedAllocation &c, std::ostream *os) { *os << block_of(c); }

std::string block_name(const ::testing::TestParamInfo<FailedAllocation> &info) {
    return block_of(info.param);
}

}  // namespace

class LuinvOutOfMemory : public ::testing::TestWithParam<FailedAllocation> {};

TEST_P(LuinvOutOfMemory, FreesWhatItHeldAndRaisesTheLibraryError) {
    matrix_rec *m = make(3, 3, {2, 1, 1, 4, -6, 0, -2, 7, 2});
    quibra_test_fail_allocation(GetParam().which);
    const int code = qbtest::code_at_recovery([m] { luinv(m); });
    quibra_test_fail_allocation(0);
    EXPECT_EQ(code, 1);
    // The argument is intact and still ours to free; anything luinv had
    // allocated would show up as a leak.
    EXPECT_EQ(values(m), (std::vector<double>{2, 1, 1, 4, -6, 0, -2, 7, 2}));
    destroy_matrix(m);
}

TEST_P(LuinvOutOfMemory, ReportsTheFailureOnStandardError) {
    const FailedAllocation c = GetParam();
    EXPECT_EXIT(
        {
            matrix_rec *m = make(3, 3, {2, 1, 1, 4, -6, 0, -2, 7, 2});
            quibra_test_fail_allocation(c.which);
            const int code = qbtest::code_at_recovery([m] { luinv(m); });
            destroy_matrix(m);
            exit(code == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LuinvOutOfMemory,
    ::testing::Values(
        FailedAllocation{1, "^create_matrix: malloc attempt [0-9]+ d\\.\n"
                            "Brimtab library error Code , returning\\.\n$"},
        FailedAllocation{2, "^create_matrix: malloc attempt 9 d\\.\ncreate_matrix: nrows=3 ncols=3\\.\n"
                            "Brimtab library error Code , returning\\.\n$"},
        FailedAllocation{3, "^luinv: cannot allocate the pivot and work vectors of order 3\\.\n"
                            "Brimtab library error Code , returning\\.\n$"},
        FailedAllocation{4, "^luinv: cannot allocate the pivot and work vectors of order 3\\.\n"
                            "Brimtab library error Code , returning\\.\n$"}),
    block_name);
