// Matrix arithmetic: results to the bit, the order of accumulation, the
// conformance failures, the warnings of matxdiagasvec and the release of
// arguments.
#include <math.h>

#include <string>

#include "test_support.h"

using qbtest::bits;
using qbtest::library_error_line;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;

namespace {

// Checks shape, flag and elements of a result that should be MAT_TEMP. Elements are compared by
// bits, so +0.0 and -0.0 count as different and no tolerance hides a change in rounding. A failed
// ASSERT leaves this helper only: the calling test goes on and still destroys its matrix.
void expect_bits(const matrix_rec *m, int nrows, int ncols, const std::vector<double> &expected) {
    ASSERT_EQ(m->nrows, nrows);
    ASSERT_EQ(m->ncols, ncols);
    EXPECT_EQ(m->keep, MAT_TEMP);
    std::vector<double> got = values(m);
    // The loop below indexes both vectors with one counter, so unequal lengths have to stop here.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t t = 0; t < got.size(); ++t)
        EXPECT_EQ(bits(got[t]), bits(expected[t])) << "element " << t << ": " << got[t];
}

}  // namespace

// ---- matmult ----

TEST(Matmult, MultipliesRowsByColumns) {
    matrix_rec *r = matmult(make(2, 3, {1, 2, 3, 4, 5, 6}), make(3, 2, {7, 8, 9, 10, 11, 12}));
    expect_bits(r, 2, 2, {58, 64, 139, 154});
    destroy_matrix(r);
}

TEST(Matmult, AccumulatesInAscendingInnerIndexFromTheFreshZero) {
    // (1e16 + 1) rounds back to 1e16, so only left-to-right order gives 0;
    // and a single product -0.0 added to the fresh +0.0 gives +0.0.
    matrix_rec *r = matmult(make(2, 3, {1e16, 1, -1e16, -1, 0, 0}), make(3, 1, {1, 1, 1}));
    expect_bits(r, 2, 1, {0.0, -1.0});
    destroy_matrix(r);
    matrix_rec *z = matmult(make(1, 1, {-1.0}), make(1, 1, {0.0}));
    // A result that took the product -0.0 directly would pass a comparison with ==, but it fails
    // this comparison by bits.
    expect_bits(z, 1, 1, {+0.0});
    destroy_matrix(z);
}

TEST(Matmult, OfTwoByZeroAndZeroByThreeIsTheTwoByThreeZeroMatrix) {
    // With an inner dimension of 0 there are no products to add, so each of the six elements stays
    // at the zero its sum starts from.
    matrix_rec *r = matmult(create_matrix(2, 0, MAT_TEMP), create_matrix(0, 3, MAT_TEMP));
    expect_bits(r, 2, 3, {0, 0, 0, 0, 0, 0});
    destroy_matrix(r);
}

TEST(Matmult, TransposeTimesAKeptMatrixFreesOnlyTheTranspose) {
    matrix_rec *x = make(3, 2, {1, 2, 3, 4, 5, 6}, MAT_KEEP);
    // Counted after x is made, so the difference below shows only what transp and matmult allocate
    // and release.
    const long before = quibra_test_live_blocks();
    matrix_rec *r = matmult(transp(x), x);
    // The two blocks added are the result's record and array. The transpose came and went between
    // the two counts, and x, being kept, was there at both.
    EXPECT_EQ(quibra_test_live_blocks(), before + 2);
    // The products are sums over the columns of x: 1*1 + 3*3 + 5*5 = 35, 1*2 + 3*4 + 5*6 = 44 and
    // 2*2 + 4*4 + 6*6 = 56.
    expect_bits(r, 2, 2, {35, 44, 44, 56});
    EXPECT_EQ(values(x), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(x->keep, MAT_KEEP);
    destroy_matrix(r);
    destroy_matrix(x);
}

// ---- element-wise sum and difference, scalar multiple, transpose ----

TEST(Matadd, AddsElementByElement) {
    matrix_rec *r = matadd(make(2, 2, {1, 2.5, -3, 0.1}), make(2, 2, {10, -2.5, 3, 0.2}));
    // The last value is written as the sum 0.1 + 0.2 because that sum rounds to a different double
    // than the literal 0.3.
    expect_bits(r, 2, 2, {11, 0.0, 0.0, 0.1 + 0.2});
    destroy_matrix(r);
}

TEST(Matsub, SubtractsTheSecondFromTheFirst) {
    matrix_rec *r = matsub(make(1, 3, {5, 0.3, -0.0}), make(1, 3, {7, 0.1, 0.0}));
    // -0.0 minus +0.0 is -0.0, so the sign of the last element matters. As with the sum above, 0.3
    // - 0.1 is not the same double as 0.2.
    expect_bits(r, 1, 3, {-2, 0.3 - 0.1, -0.0});
    destroy_matrix(r);
}

TEST(ScalarTimesMatrix, ScalesEveryElement) {
    matrix_rec *r = scalar_times_matrix(-0.5, make(2, 2, {2, -4, 0, 1e308}));
    // -0.5 times 0 gives -0.0, and halving 1e308 is exact, so -5e307 can be expected to the bit.
    expect_bits(r, 2, 2, {-1, 2, -0.0, -5e307});
    destroy_matrix(r);
}

TEST(Transp, SwapsRowsAndColumns) {
    matrix_rec *r = transp(make(2, 3, {1, 2, 3, 4, 5, 6}));
    // Elements are listed row by row: the first column of the argument, 1 and 4, becomes the first
    // row of the result.
    expect_bits(r, 3, 2, {1, 4, 2, 5, 3, 6});
    destroy_matrix(r);
}

TEST(Transp, OfARowIsTheColumnOfTheSameValuesInOrder) {
    matrix_rec *r = transp(make(1, 4, {4, -1, 2.5, 8}));
    expect_bits(r, 4, 1, {4, -1, 2.5, 8});
    destroy_matrix(r);
    matrix_rec *e = transp(create_matrix(0, 3, MAT_TEMP));
    // There are no elements to compare, so this checks that an empty matrix still swaps its
    // dimensions, 0x3 to 3x0, and comes back as MAT_TEMP.
    expect_bits(e, 3, 0, {});
    destroy_matrix(e);
}

// ---- scaling by a vector ----

TEST(Px1TimesPxq, MultipliesRowIByVI) {
    matrix_rec *r = px1_times_pxq(make(2, 1, {2, -0.5}), make(2, 3, {1, 2, 3, 4, 5, 6}));
    // The vector is the first argument here. Row 0 is multiplied by 2 and row 1 by -0.5, so 4, 5,
    // 6 become -2, -2.5, -3.
    expect_bits(r, 2, 3, {2, 4, 6, -2, -2.5, -3});
    destroy_matrix(r);
}

TEST(PxqDivbyPx1, DividesRowIByVI) {
    // The vector is the second argument here, the reverse of px1_times_pxq.
    matrix_rec *r = pxq_divby_px1(make(2, 2, {1, 2, 3, 4}), make(2, 1, {3, -2}));
    expect_bits(r, 2, 2, {1.0 / 3.0, 2.0 / 3.0, -1.5, -2});
    destroy_matrix(r);
}

TEST(PxqDivbyPx1, AZeroDivisorGivesIeeeResultsWithoutAMessage) {
    matrix_rec *r = nullptr;
    // The lambda assigns to r by reference, so the result outlives the capture of stderr and can
    // be examined below.
    const std::string err = qbtest::stderr_of(
        [&] { r = pxq_divby_px1(make(2, 3, {1, -1, 0, 5, 6, 7}), make(2, 1, {0.0, 1.0})); });
    EXPECT_EQ(err, "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[0], INFINITY);
    EXPECT_EQ(r->data[1], -INFINITY);
    // 0/0 is NaN, which compares unequal even to itself, so it needs isnan instead of EXPECT_EQ.
    EXPECT_TRUE(isnan(r->data[2]));
    // Row 1 has the divisor 1.0 and shows that the zero divisor of row 0 does not spill over into
    // other rows.
    EXPECT_EQ(values(r)[3], 5.0);
    destroy_matrix(r);
}

// ---- matxdiagasvec ----

namespace {

// One call of matxdiagasvec: the shapes and elements of x and d, row by row, and what the call
// should print and return.
struct DiagCase {
    const char *name;
    int xr, xc;
    std::vector<double> x;
    int dr, dc;
    std::vector<double> d;
    // The complete text expected on stderr, empty when the call should be silent.
    std::string warnings;
    std::vector<double> expected;  // NaN where a column of x has no factor
};

class Matxdiagasvec : public ::testing::TestWithParam<DiagCase> {};

// Shown in test names and failure messages instead of the bytes.
void PrintTo(const DiagCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

TEST_P(Matxdiagasvec, ScalesColumnJByElementJOfTheFirstColumnOfD) {
    const DiagCase &c = GetParam();
    matrix_rec *x = create_matrix(c.xr, c.xc, MAT_TEMP);
    for (size_t t = 0; t < c.x.size(); ++t) x->data[t] = c.x[t];
    matrix_rec *d = create_matrix(c.dr, c.dc, MAT_TEMP);
    // The loop runs over the listed elements, so for a d without columns it writes nothing.
    for (size_t t = 0; t < c.d.size(); ++t) d->data[t] = c.d[t];
    const long before = quibra_test_live_blocks();
    matrix_rec *r = nullptr;
    const std::string err = qbtest::stderr_of([&] { r = matxdiagasvec(x, d); });
    EXPECT_EQ(err, c.warnings);
    // x and d released (a matrix with no elements may be one block), result made
    const long held = (c.x.empty() ? 1 : 2) + (c.d.empty() ? 1 : 2);
    // Both arguments are in the count before the call. For "Conforming" held is 4, so the count
    // falls by 2; for "NoColumnsInD" it is 2 + 1 = 3, so the count falls by 1.
    EXPECT_EQ(quibra_test_live_blocks(), before + 2 - held);
    // The result has the shape of x even when d does not conform.
    ASSERT_EQ(r->nrows, c.xr);
    ASSERT_EQ(r->ncols, c.xc);
    for (size_t t = 0; t < c.expected.size(); ++t) {
        // A NaN has many bit patterns, so only its being NaN is checked; all other elements must
        // match to the bit.
        if (isnan(c.expected[t]))
            EXPECT_TRUE(isnan(r->data[t])) << t;
        else
            EXPECT_EQ(bits(r->data[t]), bits(c.expected[t])) << t;
    }
    destroy_matrix(r);
}

namespace {

const std::string kNotAVec = "M+-: matxdiagasvec: d is not a vec.\n";
const std::string kNotConform = "M+-: matxdiagasvec: x and d do not conform\n";

}  // namespace

// The two warnings are independent: one is for a d without exactly one column, the other for a d
// whose rows differ in number from the columns of x. "TwoColumnD" takes its factors 10 and 100
// from the first column of d and ignores both 99s. "WideAndShort" earns both warnings, in this
// order, and has a factor for column 0 only. "NoColumnsInD" has the right number of rows, so only
// the first warning comes, yet there is no factor at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Matxdiagasvec,
    ::testing::Values(
        DiagCase{"Conforming", 2, 3, {1, 2, 3, 4, 5, 6}, 3, 1, {10, -1, 0.5}, "",
                 {10, -2, 1.5, 40, -5, 3}},
        DiagCase{"TwoColumnD", 2, 2, {1, 2, 3, 4}, 2, 2, {10, 99, 100, 99}, kNotAVec,
                 {10, 200, 30, 400}},
        DiagCase{"LongerD", 1, 2, {1, 2}, 3, 1, {3, 4, 5}, kNotConform, {3, 8}},
        DiagCase{"ShorterD", 2, 3, {1, 2, 3, 4, 5, 6}, 2, 1, {2, 3}, kNotConform,
                 {2, 6, NAN, 8, 15, NAN}},
        DiagCase{"WideAndShort", 1, 3, {1, 2, 3}, 1, 2, {4, 5}, kNotAVec + kNotConform,
                 {4, NAN, NAN}},
        DiagCase{"NoColumnsInD", 1, 2, {1, 2}, 2, 0, {}, kNotAVec, {NAN, NAN}}),
    [](const ::testing::TestParamInfo<DiagCase> &info) { return std::string(info.param.name); });

TEST(MatxdiagasvecOrder, CreatesItsResultBeforeTesting) {
    // With the result's record refused, the library error comes before any
    // warning, and neither argument is released.
    matrix_rec *x = make(1, 2, {1, 2}), *d = make(1, 2, {1, 2});
    const long before = quibra_test_live_blocks();
    qbtest::Raised r;
    {
        // The inner block limits the refusal to this one call; it is over before the checks below
        // run.
        qbtest::FailingAllocation fail(1);
        r = raised_by([&] { matxdiagasvec(x, d); });
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "create_matrix: malloc attempt " + std::to_string(sizeof(matrix_rec)) + " d.\n" +
                         library_error_line());
    // Nothing was released, so the test still owns x and d and has to destroy them itself.
    EXPECT_EQ(quibra_test_live_blocks(), before);
    destroy_matrix(x);
    destroy_matrix(d);
}

// ---- conformance failures ----

namespace {

struct Mismatch {
    const char *name;
    // Each operation gets a and b in this order, so which of them is the vector depends on the
    // operation.
    matrix_rec *(*op)(matrix_rec *, matrix_rec *);
    int ar, ac, br, bc;
    std::string messages;  // before the library error line
};

class ConformanceFailure : public ::testing::TestWithParam<Mismatch> {};

// Shown in test names and failure messages instead of the bytes.
void PrintTo(const Mismatch &c, std::ostream *os) { *os << c.name; }

}  // namespace

// The test comes before any allocation, prints the messages, raises the
// library error, and leaves both MAT_TEMP arguments allocated and unchanged.
TEST_P(ConformanceFailure, PrintsItsMessagesRaisesAndReleasesNothing) {
    const Mismatch &c = GetParam();
    matrix_rec *a = create_matrix(c.ar, c.ac, MAT_TEMP);
    matrix_rec *b = create_matrix(c.br, c.bc, MAT_TEMP);
    // Each element holds its own index, so that a changed element shows in the loop below. The
    // cast comes before the multiplication, so the product is formed in long long.
    for (long long t = 0; t < (long long)c.ar * c.ac; ++t) a->data[t] = (double)t;
    const long before = quibra_test_live_blocks();
    // Starts after both arguments are made, so it counts only what the failing call allocates.
    qbtest::AllocationCounter counter;
    const qbtest::Raised r = raised_by([&] { c.op(a, b); });
    EXPECT_EQ(counter.made(), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.messages + library_error_line());
    EXPECT_EQ(quibra_test_live_blocks(), before);
    EXPECT_EQ(a->keep, MAT_TEMP);
    for (long long t = 0; t < (long long)c.ar * c.ac; ++t) EXPECT_EQ(a->data[t], (double)t);
    destroy_matrix(a);
    destroy_matrix(b);
}

// The sum and difference cases vary rows and columns separately, since a difference in either
// alone must fail. Two 2x3 matrices would conform for a sum but not for a product, and an inner 0
// against 1 is a mismatch although the first matrix has no elements.
INSTANTIATE_TEST_SUITE_P(
    Operations, ConformanceFailure,
    ::testing::Values(
        Mismatch{"Matmult", matmult, 2, 3, 2, 3,
                 "matmult: args (2x3) * (2x3) don't conform.\nmatmult: fatal error.  exits. \n"},
        Mismatch{"MatmultEmptyInner", matmult, 2, 0, 1, 3,
                 "matmult: args (2x0) * (1x3) don't conform.\nmatmult: fatal error.  exits. \n"},
        Mismatch{"MataddTransposedShape", matadd, 2, 3, 3, 2,
                 "matadd: args (2x3) + (3x2) don't conform.\nmatadd: fatal error.  exits. \n"},
        Mismatch{"MataddColumnsOnly", matadd, 2, 3, 2, 2,
                 "matadd: args (2x3) + (2x2) don't conform.\nmatadd: fatal error.  exits. \n"},
        Mismatch{"MataddRowsOnly", matadd, 2, 3, 3, 3,
                 "matadd: args (2x3) + (3x3) don't conform.\nmatadd: fatal error.  exits. \n"},
        Mismatch{"MatsubShowsPlus", matsub, 1, 2, 1, 3,
                 "matsub: args (1x2) + (1x3) don't conform.\nmatsub: fatal error.  exits. \n"},
        Mismatch{"MatsubRowsOnly", matsub, 2, 2, 1, 2,
                 "matsub: args (2x2) + (1x2) don't conform.\nmatsub: fatal error.  exits. \n"},
        // a is v here: two columns fail first even though the rows differ too
        Mismatch{"Px1NotAColumn", px1_times_pxq, 3, 2, 2, 4,
                 "M+-: px1_times_pxq: arg1 not a col-vec. Dies.\n"},
        Mismatch{"Px1RowsDiffer", px1_times_pxq, 3, 1, 2, 4,
                 "M+-: px1_times_pxq: args not conforming.  Dies.\n"},
        // b is v here
        Mismatch{"PxqNotAColumn", pxq_divby_px1, 2, 4, 3, 2,
                 "M+-: pxq_divby_px1: arg2 not a col-vec. Dies.\n"},
        Mismatch{"PxqRowsDiffer", pxq_divby_px1, 2, 4, 3, 1,
                 "M+-: pxq_divby_px1: args not conforming.  Dies.\n"}),
    [](const ::testing::TestParamInfo<Mismatch> &info) { return std::string(info.param.name); });

// ---- release of the arguments ----

namespace {

// Brings operations with different signatures to one form, so that the release tests can run the
// same steps on all of them.
struct Consumer {
    const char *name;
    matrix_rec *(*op)(matrix_rec *, matrix_rec *);  // on a 2x2 and a 2x2 or 2x1
    bool second_is_column;
    // False where the operation never receives the second matrix, which then stays with the test
    // to destroy.
    bool takes_two;
};

// The lambdas capture nothing, so they convert to plain function pointers. The one for
// px1_times_pxq swaps its arguments, so that the 2x2 matrix comes first in every row of this
// table.
const Consumer kConsumers[] = {
    {"matmult", matmult, false, true},
    {"matadd", matadd, false, true},
    {"matsub", matsub, false, true},
    {"scalar_times_matrix", [](matrix_rec *a, matrix_rec *) { return scalar_times_matrix(3.0, a); },
     false, false},
    {"transp", [](matrix_rec *a, matrix_rec *) { return transp(a); }, false, false},
    {"px1_times_pxq", [](matrix_rec *a, matrix_rec *v) { return px1_times_pxq(v, a); }, true, true},
    {"pxq_divby_px1", pxq_divby_px1, true, true},
    {"matxdiagasvec", matxdiagasvec, true, true},
};

class ArithmeticRelease : public ::testing::TestWithParam<int> {};

}  // namespace

// Every consuming operation releases each MAT_TEMP argument once its result
// is complete, and leaves a kept argument (any non-zero keep) as it was.
TEST_P(ArithmeticRelease, ReleasesTempArgumentsAndKeepsTheOthers) {
    const int keep = GetParam();
    for (const Consumer &c : kConsumers) {
        matrix_rec *a = make(2, 2, {1, 2, 3, 4}, keep);
        matrix_rec *b = c.second_is_column ? make(2, 1, {5, 6}, keep) : make(2, 2, {5, 6, 7, 8}, keep);
        const long before = quibra_test_live_blocks();
        matrix_rec *r = c.op(a, b);
        // Each of these matrices is two blocks, a record and an array: two released arguments make
        // 4, one makes 2, and kept ones 0. With temporary arguments matmult therefore ends 2
        // blocks below the earlier count, and transp exactly at it.
        const long released = keep == MAT_TEMP ? (c.takes_two ? 4 : 2) : 0;
        EXPECT_EQ(quibra_test_live_blocks(), before + 2 - released) << c.name;
        // The result is temporary whatever flag the arguments carry; keep is not passed on.
        EXPECT_EQ(r->keep, MAT_TEMP) << c.name;
        // Kept arguments are still valid and belong to the test. Temporary ones that the operation
        // took are gone and must not be read or destroyed again.
        if (keep != MAT_TEMP) {
            EXPECT_EQ(a->keep, keep) << c.name;
            EXPECT_EQ(values(a), (std::vector<double>{1, 2, 3, 4})) << c.name;
            destroy_matrix(a);
            destroy_matrix(b);
        } else if (!c.takes_two) {
            // The operation released a but never saw b.
            destroy_matrix(b);
        }
        destroy_matrix(r);
    }
}

// The 5 shows that a flag other than the two named values also protects a matrix and comes back
// unaltered.
INSTANTIATE_TEST_SUITE_P(Flags, ArithmeticRelease, ::testing::Values(MAT_TEMP, MAT_KEEP, 5));

TEST(ArithmeticAllocationFailure, RaisesBeforeAnyArgumentIsReleased) {
    for (const Consumer &c : kConsumers) {
        matrix_rec *a = make(2, 2, {1, 2, 3, 4});
        matrix_rec *b = c.second_is_column ? make(2, 1, {5, 6}) : make(2, 2, {5, 6, 7, 8});
        // One count serves both rounds, because a failed call must leave the same blocks allocated
        // as it found.
        const long before = quibra_test_live_blocks();
        // In the second round the record has already been allocated when the array is refused, so
        // the unchanged count also shows that the record is freed again.
        for (long k : {1, 2}) {  // the result's record, then its array
            qbtest::Raised r;
            {
                qbtest::FailingAllocation fail(k);
                r = raised_by([&] { c.op(a, b); });
            }
            EXPECT_EQ(r.code, 1) << c.name << " " << k;
            EXPECT_EQ(quibra_test_live_blocks(), before) << c.name << " " << k;
            // Every operation in the table gives a 2x2 result here, so one pair of messages fits
            // them all.
            const std::string expected =
                k == 1 ? "create_matrix: malloc attempt " + std::to_string(sizeof(matrix_rec)) + " d.\n"
                       : "create_matrix: malloc attempt 4 d.\ncreate_matrix: nrows=2 ncols=2.\n";
            EXPECT_EQ(r.err, expected + library_error_line()) << c.name << " " << k;
        }
        // The same a has been through both failed calls and must still hold its values.
        EXPECT_EQ(values(a), (std::vector<double>{1, 2, 3, 4})) << c.name;
        destroy_matrix(a);
        destroy_matrix(b);
    }
}
