// The matrix record: creation, copy, destruction, the constant patterns, the
// keep convention as a whole, and the library error with its recovery point.
#include <limits.h>
#include <signal.h>

#include <string>

#include "test_support.h"

using qbtest::bits;
using qbtest::exactly;
using qbtest::library_error_line;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;

namespace {

std::string array_failure(const std::string &count, int nrows, int ncols) {
    return "create_matrix: malloc attempt " + count + " d.\n" + "create_matrix: nrows=" +
           std::to_string(nrows) + " ncols=" + std::to_string(ncols) + ".\n" + library_error_line();
}

}  // namespace

// ---- creation and destruction ----

TEST(CreateMatrix, StoresItsArgumentsAndSetsEveryElementToPositiveZero) {
    for (int keep : {MAT_TEMP, MAT_KEEP, 5}) {
        matrix_rec *m = create_matrix(3, 4, keep);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->nrows, 3);
        EXPECT_EQ(m->ncols, 4);
        EXPECT_EQ(m->keep, keep);
        for (double x : values(m)) EXPECT_EQ(bits(x), 0u);
        destroy_matrix(m);
    }
}

TEST(CreateMatrix, AMatrixIsExactlyTwoHeapBlocksAndDestroyFreesBoth) {
    const long before = quibra_test_live_blocks();
    qbtest::AllocationCounter counter;
    matrix_rec *m = create_matrix(10, 20, MAT_TEMP);
    EXPECT_EQ(counter.made(), 2);
    EXPECT_EQ(quibra_test_live_blocks(), before + 2);
    m->data[199] = 3.0;  // the last element is inside the array
    destroy_matrix(m);
    EXPECT_EQ(quibra_test_live_blocks(), before);
}

TEST(CreateMatrix, MatricesWithNoElementsAreValidAndFreed) {
    const long before = quibra_test_live_blocks();
    const int shapes[][2] = {{0, 3}, {3, 0}, {0, 0}};
    for (const auto &s : shapes) {
        matrix_rec *m = create_matrix(s[0], s[1], MAT_KEEP);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->nrows, s[0]);
        EXPECT_EQ(m->ncols, s[1]);
        destroy_matrix(m);
        EXPECT_EQ(quibra_test_live_blocks(), before) << s[0] << "x" << s[1];
    }
}

TEST(DestroyMatrix, OfNullDoesNothing) {
    const long before = quibra_test_live_blocks();
    destroy_matrix(nullptr);
    EXPECT_EQ(quibra_test_live_blocks(), before);
}

TEST(DestroyMatrix, FreesWhateverTheKeep) {
    const long before = quibra_test_live_blocks();
    destroy_matrix(make(1, 2, {1, 2}, MAT_KEEP));
    destroy_matrix(make(1, 2, {1, 2}, 5));
    destroy_matrix(make(1, 2, {1, 2}, MAT_TEMP));
    EXPECT_EQ(quibra_test_live_blocks(), before);
}

// ---- allocation failures ----

TEST(CreateMatrix, ArrayFailureReportsCountThenShapeThenRaises) {
    const long before = quibra_test_live_blocks();
    qbtest::Raised r;
    {
        qbtest::FailingAllocation fail(2);  // the record is allocation 1, the array 2
        r = raised_by([] { create_matrix(10, 20, MAT_TEMP); });
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, array_failure("200", 10, 20));
    EXPECT_EQ(quibra_test_live_blocks(), before);  // the record is not left behind
}

TEST(CreateMatrix, RecordFailureReportsTheRecordSizeThenRaises) {
    qbtest::Raised r;
    {
        qbtest::FailingAllocation fail(1);
        r = raised_by([] { create_matrix(10, 20, MAT_TEMP); });
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "create_matrix: malloc attempt " + std::to_string(sizeof(matrix_rec)) + " d.\n" +
                         library_error_line());
}

TEST(CreateMatrix, WorksAgainOnceTheFailureHookIsReset) {
    {
        qbtest::FailingAllocation fail(1);
        EXPECT_EQ(raised_by([] { create_matrix(2, 2, MAT_TEMP); }).code, 1);
    }
    matrix_rec *m = create_matrix(2, 2, MAT_TEMP);
    ASSERT_NE(m, nullptr);
    destroy_matrix(m);
}

namespace {

struct BadShape {
    int nrows, ncols;
    const char *count;  // the element count as reported, at full width
};

class InvalidElementCount : public ::testing::TestWithParam<BadShape> {};

void PrintTo(const BadShape &s, std::ostream *os) { *os << s.nrows << "x" << s.ncols; }

}  // namespace

// A negative or overflowing element count must not turn into a short array
// that the caller then writes past: it is refused before anything is
// allocated.
TEST_P(InvalidElementCount, IsRefusedWithTheArrayMessagesBeforeAnyAllocation) {
    const BadShape s = GetParam();
    qbtest::AllocationCounter counter;
    const qbtest::Raised r = raised_by([&] { create_matrix(s.nrows, s.ncols, MAT_TEMP); });
    EXPECT_EQ(counter.made(), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, array_failure(s.count, s.nrows, s.ncols));
}

INSTANTIATE_TEST_SUITE_P(Shapes, InvalidElementCount,
                         ::testing::Values(BadShape{70000, 70000, "4900000000"}, BadShape{-1, 3, "-3"},
                                           BadShape{3, -1, "-3"}, BadShape{-2, -2, "4"},
                                           BadShape{0, -1, "0"}, BadShape{46341, 46341, "2147488281"},
                                           BadShape{INT_MAX, 2, "4294967294"}));

TEST(CreateMatrix, TheLargestCountThatFitsIsStillRequested) {
    // 2^31 - 1 elements pass the count test; the request itself is made
    // (here refused by the hook at the array, allocation 2).
    qbtest::Raised r;
    {
        qbtest::FailingAllocation fail(2);
        r = raised_by([] { create_matrix(INT_MAX, 1, MAT_TEMP); });
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, array_failure("2147483647", INT_MAX, 1));
}

// ---- copy and constant patterns ----

TEST(Matcopy, CopiesEveryElementAndLeavesATempSourceAllocated) {
    matrix_rec *src = make(2, 3, {1.5, -0.0, 3, 4, 5, -6.25}, MAT_TEMP);
    const long before = quibra_test_live_blocks();
    matrix_rec *c = matcopy(src);
    EXPECT_EQ(quibra_test_live_blocks(), before + 2);
    ASSERT_NE(c->data, src->data);
    EXPECT_EQ(c->nrows, 2);
    EXPECT_EQ(c->ncols, 3);
    EXPECT_EQ(c->keep, MAT_TEMP);
    for (int t = 0; t < 6; ++t) EXPECT_EQ(bits(c->data[t]), bits(src->data[t])) << t;
    src->data[0] = 99.0;  // the source is still ours and independent
    EXPECT_EQ(c->data[0], 1.5);
    destroy_matrix(c);
    destroy_matrix(src);
}

TEST(Matcopy, OfAKeptMatrixIsTempAndOfAnEmptyMatrixIsEmpty) {
    matrix_rec *src = create_matrix(0, 4, MAT_KEEP);
    matrix_rec *c = matcopy(src);
    EXPECT_EQ(c->nrows, 0);
    EXPECT_EQ(c->ncols, 4);
    EXPECT_EQ(c->keep, MAT_TEMP);
    EXPECT_EQ(src->keep, MAT_KEEP);
    destroy_matrix(c);
    destroy_matrix(src);
}

namespace {

struct PatternCase {
    const char *name;
    matrix_rec *(*build)(int);
    int n, nrows, ncols;
    std::vector<double> expected;
};

class ConstantPattern : public ::testing::TestWithParam<PatternCase> {};

// Shown in test names and failure messages instead of the bytes.
void PrintTo(const PatternCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

TEST_P(ConstantPattern, HasItsShapeValuesAndTempKeep) {
    const PatternCase &c = GetParam();
    matrix_rec *m = c.build(c.n);
    EXPECT_EQ(m->nrows, c.nrows);
    EXPECT_EQ(m->ncols, c.ncols);
    EXPECT_EQ(m->keep, MAT_TEMP);
    std::vector<double> got = values(m);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(bits(got[t]), bits(c.expected[t])) << t;
    destroy_matrix(m);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ConstantPattern,
    ::testing::Values(PatternCase{"ident1", ident, 1, 1, 1, {1.0}},
                      PatternCase{"ident3", ident, 3, 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
                      PatternCase{"ident0", ident, 0, 0, 0, {}},
                      PatternCase{"col1s4", col_1s, 4, 4, 1, {1, 1, 1, 1}},
                      PatternCase{"col1s0", col_1s, 0, 0, 1, {}}),
    [](const ::testing::TestParamInfo<PatternCase> &info) { return std::string(info.param.name); });

TEST(ConstantPattern, NegativeSizesRaiseThroughCreateMatrix) {
    const qbtest::Raised r = raised_by([] { ident(-2); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, array_failure("4", -2, -2));
    const qbtest::Raised c = raised_by([] { col_1s(-3); });
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err, array_failure("-3", -3, 1));
}

// ---- the keep convention as a whole ----

namespace {

class KeepFlag : public ::testing::TestWithParam<int> {};

}  // namespace

// Any non-zero keep protects a matrix from a consuming operation; the
// operation leaves it untouched, keep included.
TEST_P(KeepFlag, DecidesWhetherAConsumingOperationReleasesItsArgument) {
    const int keep = GetParam();
    matrix_rec *m = make(2, 2, {1, 2, 3, 4}, keep);
    const long before = quibra_test_live_blocks();
    matrix_rec *r = transp(m);
    EXPECT_EQ(quibra_test_live_blocks(), before + 2 - (keep == MAT_TEMP ? 2 : 0));
    EXPECT_EQ(values(r), (std::vector<double>{1, 3, 2, 4}));
    if (keep != MAT_TEMP) {
        EXPECT_EQ(m->keep, keep);
        EXPECT_EQ(values(m), (std::vector<double>{1, 2, 3, 4}));
        destroy_matrix(m);
    }
    destroy_matrix(r);
}

INSTANTIATE_TEST_SUITE_P(Flags, KeepFlag, ::testing::Values(MAT_TEMP, MAT_KEEP, 5, -1));

TEST(KeepConvention, NestedExpressionFreesItsIntermediates) {
    matrix_rec *x = make(3, 2, {1, 2, 3, 4, 5, 6}, MAT_KEEP);
    const long before = quibra_test_live_blocks();
    // X'X + 2 I - X'X: four intermediates, all released by their consumers.
    matrix_rec *r = matsub(matadd(matmult(transp(x), x), scalar_times_matrix(2.0, ident(2))),
                           matmult(transp(x), x));
    EXPECT_EQ(quibra_test_live_blocks(), before + 2);  // only the result is left
    EXPECT_EQ(values(r), (std::vector<double>{2, 0, 0, 2}));
    EXPECT_EQ(values(x), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    destroy_matrix(r);
    destroy_matrix(x);
}

TEST(KeepConvention, AClientKeepsAResultByMarkingItThenDestroysIt) {
    matrix_rec *x = make(1, 3, {1, -2, 3});
    matrix_rec *a = matabs(x);
    a->keep = MAT_KEEP;
    EXPECT_EQ(elsum(a), 6.0);
    EXPECT_EQ(matmax(a), 3.0);  // still allocated after the first consumer
    const long before = quibra_test_live_blocks();
    destroy_matrix(a);
    EXPECT_EQ(quibra_test_live_blocks(), before - 2);
}

// ---- recovery point ----

TEST(RecoveryPoint, RegistrationReturnsThePreviousPointForNestedClients) {
    static jmp_buf outer, inner;
    jmp_buf *original = mat_set_recovery_point(&outer);
    EXPECT_EQ(mat_get_recovery_point(), &outer);
    EXPECT_EQ(mat_set_recovery_point(&inner), &outer);
    EXPECT_EQ(mat_get_recovery_point(), &inner);
    EXPECT_EQ(mat_set_recovery_point(&outer), &inner);
    EXPECT_EQ(mat_set_recovery_point(original), &outer);
    EXPECT_EQ(mat_get_recovery_point(), original);
}

TEST(RecoveryPoint, TheLibraryErrorLineIsFortyCharactersWithNoFormatting) {
    EXPECT_EQ(library_error_line().size(), 40u);
    matrix_rec *a = make(1, 2, {1, 2}), *b = make(1, 3, {1, 2, 3});
    const qbtest::Raised r = raised_by([&] { stack(a, b); });
    EXPECT_EQ(r.code, 1);
    ASSERT_GE(r.err.size(), 40u);
    EXPECT_EQ(r.err.substr(r.err.size() - 40), library_error_line());
    destroy_matrix(a);
    destroy_matrix(b);
}

TEST(RecoveryPoint, WithNoneRegisteredTheLibraryErrorPrintsItsMessagesThenAborts) {
    const std::string expected = array_failure("-3", -1, 3) +
                                 "Brimtab library error: no recovery point registered; aborting.\n";
    EXPECT_EXIT((mat_set_recovery_point(nullptr), create_matrix(-1, 3, MAT_TEMP)),
                ::testing::KilledBySignal(SIGABRT), exactly(expected));
}

// ---- what the sanitizer build catches ----
//
// These prove that a breach of the keep convention does not go unnoticed in
// the sanitizer build, so the release tests above are meaningful under it.

#if defined(__SANITIZE_ADDRESS__)
#define QBTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBTEST_ASAN 1
#endif
#endif

#ifdef QBTEST_ASAN

namespace {

// Hands one MAT_TEMP matrix to two consuming calls.
void consume_a_temp_twice() {
    matrix_rec *x = make(2, 2, {1, 2, 3, 4});
    double first = elsum(x);
    double second = elsum(x);  // x was released by the first call
    fprintf(stderr, "%g %g\n", first, second);
}

// Hands one MAT_TEMP matrix to both positions of one call.
void pass_a_temp_in_two_positions() {
    matrix_rec *x = make(2, 2, {1, 2, 3, 4});
    destroy_matrix(matadd(x, x));
}

// Destroys a MAT_TEMP matrix that a consuming call has already released.
void destroy_after_consuming() {
    matrix_rec *x = make(2, 2, {1, 2, 3, 4});
    destroy_matrix(matexp(x));
    destroy_matrix(x);
}

// extract_rows does not consume its source, so a temporary handed to it
// is never freed.
__attribute__((noinline)) void lose_a_temp_to_a_non_consuming_call() {
    matrix_rec *x = make(2, 2, {1, 2, 3, 4}, MAT_KEEP);
    matrix_rec *row = extract_rows(transp(x), 0, 0);
    destroy_matrix(row);
    destroy_matrix(x);
}

}  // namespace

TEST(SanitizerCatches, ATempHandedToTwoConsumingCalls) {
    EXPECT_DEATH(consume_a_temp_twice(), "AddressSanitizer: heap-use-after-free");
}

TEST(SanitizerCatches, ATempInTwoPositionsOfOneCall) {
    EXPECT_DEATH(pass_a_temp_in_two_positions(),
                 "AddressSanitizer: (heap-use-after-free|attempting double-free)");
}

TEST(SanitizerCatches, DestroyingATempAfterItWasConsumed) {
    EXPECT_DEATH(destroy_after_consuming(),
                 "AddressSanitizer: (heap-use-after-free|attempting double-free)");
}

TEST(SanitizerCatches, AnIntermediateLostToANonConsumingCall) {
    EXPECT_DEATH((lose_a_temp_to_a_non_consuming_call(), exit(0)),
                 "LeakSanitizer: detected memory leaks");
}

#endif
