// Row and column ranges, partition of rows by runs of a key column, the
// count of such runs, and stacking; their failures.
#include <limits.h>
#include <math.h>
#include <signal.h>

#include <string>

#include "test_support.h"

using qbtest::exactly;
using qbtest::library_error_line;
using qbtest::make;
using qbtest::raised_by;
using qbtest::values;

namespace {

// Builds an n x 1 matrix with one key per row, in the given order. The caller owns it and must
// destroy it, since the tests below expect split and nchanges to leave even a temporary key column
// allocated.
matrix_rec *key_column(const std::vector<double> &keys, int keep = MAT_TEMP) {
    matrix_rec *m = create_matrix((int)keys.size(), 1, keep);
    for (size_t t = 0; t < keys.size(); ++t) m->data[t] = keys[t];
    return m;
}

// n x 2 rows (i, 10 i), so that each row says where it came from.
matrix_rec *numbered_rows(int n, int keep = MAT_TEMP) {
    matrix_rec *m = create_matrix(n, 2, keep);
    for (int i = 0; i < n; ++i) {
        // Storage is row by row, so with two columns row i starts at data[2 * i]: row 3 holds 3
        // and 30 at positions 6 and 7.
        m->data[2 * i] = i;
        m->data[2 * i + 1] = 10.0 * i;
    }
    return m;
}

// extract_cols is expected to print this same text, rows and all, so the one constant serves both
// functions.
const char kEndBeyond[] = "Brimtab: extract_rows() end is beyond rows of Source!\n";

// Takes a long long because the count end - start + 1 of two int indices can lie far outside the
// range of int.
std::string rows_to_get(long long n) {
    return "Brimtab: extract_rows() rows_to_get = " + std::to_string(n) + "\n";
}

const char kNoRecoveryPoint[] = "Brimtab library error: no recovery point registered; aborting.\n";

// What fn wrote on standard output and standard error, and the code that
// reached the recovery point (1 for the library error, 0 if fn returned).
struct Outcome {
    int code;
    std::string out, err;
};

// Standard output is captured here, while raised_by supplies the error text and the code.
// raised_by has to return normally even when fn raises, because the capture begun here ends only
// at GetCapturedStdout.
template <typename Fn>
Outcome outcome_of(Fn fn) {
    testing::internal::CaptureStdout();
    const qbtest::Raised r = raised_by(fn);
    return Outcome{r.code, testing::internal::GetCapturedStdout(), r.err};
}

}  // namespace

// ---- extract_rows ----

TEST(ExtractRows, CopiesTheInclusiveRangeAndNeverReleasesItsSource) {
    matrix_rec *src = make(3, 2, {1, 2, 3, 4, 5, 6}, MAT_TEMP);
    const long before = quibra_test_live_blocks();
    matrix_rec *r = extract_rows(src, 1, 1);
    // One matrix accounts for two live blocks, so the result adds exactly 2. Had the temporary
    // source been released as well, the count would be back at its old value.
    EXPECT_EQ(quibra_test_live_blocks(), before + 2);
    EXPECT_EQ(r->nrows, 1);
    EXPECT_EQ(r->ncols, 2);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(values(r), (std::vector<double>{3, 4}));
    destroy_matrix(r);
    // the same temporary source can be cut again
    matrix_rec *all = extract_rows(src, 0, 2);
    EXPECT_EQ(values(all), values(src));
    matrix_rec *tail = extract_rows(src, 1, 2);
    EXPECT_EQ(values(tail), (std::vector<double>{3, 4, 5, 6}));
    EXPECT_EQ(src->keep, MAT_TEMP);
    destroy_matrix(all);
    destroy_matrix(tail);
    destroy_matrix(src);
}

// The row count must come from the range alone, 3 - 1 + 1 = 3, as there are no elements to infer
// it from.
TEST(ExtractRows, OfASourceWithNoColumnsGivesRowsWithNoColumns) {
    matrix_rec *src = create_matrix(4, 0, MAT_KEEP);
    matrix_rec *r = extract_rows(src, 1, 3);
    EXPECT_EQ(r->nrows, 3);
    EXPECT_EQ(r->ncols, 0);
    destroy_matrix(r);
    destroy_matrix(src);
}

namespace {

struct BadRange {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char *name;
    // Both ends are inclusive and count from 0, so the range covers end - start + 1 rows or
    // columns.
    int start, end;
    std::string stdout_text;
};

class ExtractRange : public ::testing::TestWithParam<BadRange> {};

// Shown in test names and failure messages instead of the bytes.
void PrintTo(const BadRange &c, std::ostream *os) { *os << c.name; }

}  // namespace

// A range outside the source prints one line on standard output and raises
// the library error: a registered recovery point receives it with nothing
// allocated or released, and the host process goes on.  The same tests and
// lines hold for columns.
TEST_P(ExtractRange, PrintsItsLineAndRaisesTheLibraryError) {
    const BadRange &c = GetParam();
    // The matrix is square so that one pair of indices is equally wrong for rows and for columns.
    // It is temporary so that a release on failure would show in the block count; the second turn
    // of the loop and the final destroy both need it intact.
    matrix_rec *m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, MAT_TEMP);
    const long before = quibra_test_live_blocks();
    for (bool columns : {false, true}) {
        const Outcome o = outcome_of([&] {
            if (columns)
                extract_cols(m, c.start, c.end);
            else
                extract_rows(m, c.start, c.end);
        });
        EXPECT_EQ(o.code, 1) << columns;
        EXPECT_EQ(o.out, c.stdout_text) << columns;
        EXPECT_EQ(o.err, library_error_line()) << columns;
        // a temporary argument of extract_cols is not released on failure
        EXPECT_EQ(quibra_test_live_blocks(), before) << columns;
    }
    destroy_matrix(m);
}

// With no recovery point the host process ends with a failure, not as a
// success, after the same lines.
TEST_P(ExtractRange, WithNoRecoveryPointAbortsAfterItsLines) {
    const BadRange &c = GetParam();
    matrix_rec *m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, MAT_KEEP);
    // Standard output comes first because the range line is printed before the library error is
    // raised; the abort notice follows last.
    const std::string expected = c.stdout_text + library_error_line() + kNoRecoveryPoint;
    // The statement runs in a child process, so clearing the recovery point there leaves the
    // parent's in place and m usable. Death tests match standard error only, hence the
    // redirection, which must come before the call that prints.
    EXPECT_EXIT((mat_set_recovery_point(nullptr), qbtest::stdout_to_stderr(), extract_rows(m, c.start, c.end)),
                ::testing::KilledBySignal(SIGABRT), exactly(expected));
    EXPECT_EXIT((mat_set_recovery_point(nullptr), qbtest::stdout_to_stderr(), extract_cols(m, c.start, c.end)),
                ::testing::KilledBySignal(SIGABRT), exactly(expected));
    destroy_matrix(m);
}

// For a source of 3 rows the last valid index is 2. The range 3 to 2 gives a count of 0 and is
// reported by its count although its start is also too large. INT_MAX to INT_MIN gives
// -4294967294, which in 32 bits would wrap to 2 and look valid. The range -1 to 1 has a count of 3
// and an end inside the source, so only a test of the start can catch it.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ExtractRange,
    ::testing::Values(BadRange{"EndEqualsTheCount", 0, 3, kEndBeyond},
                      BadRange{"EndFarBeyond", 5, 100, kEndBeyond},
                      BadRange{"EmptyRange", 3, 2, rows_to_get(0)},
                      BadRange{"ReversedRange", 2, 0, rows_to_get(-1)},
                      // the count does not wrap into a positive value
                      BadRange{"ExtremeIndices", INT_MAX, INT_MIN, rows_to_get(-4294967294LL)},
                      // before the first row: nothing is read outside the source
                      BadRange{"NegativeStart", -1, 1,
                               "Brimtab: extract_rows() start = -1 is before the first row\n"}),
    [](const ::testing::TestParamInfo<BadRange> &info) { return std::string(info.param.name); });

// ---- extract_cols ----

TEST(ExtractCols, CopiesTheInclusiveColumnRangeInOrder) {
    // Columns 0 and 1 of the rows (1, 2, 3) and (4, 5, 6) give 1, 2, 4, 5: the result is again
    // stored row by row, not column by column.
    matrix_rec *r = extract_cols(make(2, 3, {1, 2, 3, 4, 5, 6}), 0, 1);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->ncols, 2);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(values(r), (std::vector<double>{1, 2, 4, 5}));
    destroy_matrix(r);
    matrix_rec *mid = extract_cols(make(2, 3, {1, 2, 3, 4, 5, 6}), 1, 1);
    EXPECT_EQ(values(mid), (std::vector<double>{2, 5}));
    EXPECT_EQ(mid->ncols, 1);
    destroy_matrix(mid);
    // With no rows the column count still follows the range, 2 - 1 + 1 = 2. No pointer to the
    // temporary source is kept here, so releasing it is left to the call.
    matrix_rec *none = extract_cols(create_matrix(0, 3, MAT_TEMP), 1, 2);
    EXPECT_EQ(none->nrows, 0);
    EXPECT_EQ(none->ncols, 2);
    destroy_matrix(none);
}

TEST(ExtractCols, ReleasesATempArgumentOnceAndKeepsAKeptOne) {
    // The value 5 shows that the release depends on keep being MAT_TEMP: a matrix with another
    // value is treated like a kept one.
    for (int keep : {MAT_TEMP, MAT_KEEP, 5}) {
        matrix_rec *m = make(2, 3, {1, 2, 3, 4, 5, 6}, keep);
        // Counted with m already allocated. A temporary m therefore nets 2 - 2 = 0 after the call,
        // a kept one 2.
        const long before = quibra_test_live_blocks();
        matrix_rec *r = extract_cols(m, 2, 2);
        // the result is all that is new; no working matrix is left behind
        EXPECT_EQ(quibra_test_live_blocks(), before + 2 - (keep == MAT_TEMP ? 2 : 0)) << keep;
        EXPECT_EQ(values(r), (std::vector<double>{3, 6}));
        // A temporary m is gone after the call, so only the kept ones may be read or destroyed
        // here.
        if (keep != MAT_TEMP) {
            EXPECT_EQ(m->keep, keep);
            EXPECT_EQ(values(m), (std::vector<double>{1, 2, 3, 4, 5, 6}));
            destroy_matrix(m);
        }
        destroy_matrix(r);
    }
}

// ---- split and nchanges ----

namespace {

struct Partition {
    const char *name;
    std::vector<double> keys;
    // Expected size of each group in order; the sizes must add up to the number of keys, which the
    // test checks by its running row count.
    std::vector<int> group_rows;
};

class SplitByRuns : public ::testing::TestWithParam<Partition> {};

// Shown in test names and failure messages instead of the bytes.
void PrintTo(const Partition &c, std::ostream *os) { *os << c.name; }

}  // namespace

// Groups are runs of rows whose value equals the run's first value
// truncated toward zero; nchanges counts the same runs.
TEST_P(SplitByRuns, FormsOneKeptGroupPerRunInInputOrder) {
    const Partition &c = GetParam();
    const int n = (int)c.keys.size();
    matrix_rec *m = numbered_rows(n, MAT_TEMP);
    matrix_rec *d = key_column(c.keys, MAT_TEMP);
    // split fills an array supplied by the caller. It needs at least one slot more than the
    // largest case has groups, because groups[k] is read below; the longest case now makes 5.
    // Enlarge it before adding a case of 16 or more runs.
    matrix_rec *groups[16];
    for (matrix_rec *&g : groups) g = nullptr;
    const long before = quibra_test_live_blocks();
    const int k = split(m, d, groups);
    ASSERT_EQ(k, (int)c.group_rows.size());
    EXPECT_EQ(quibra_test_live_blocks(), before + 2 * k);  // neither argument is released
    EXPECT_EQ(groups[k], nullptr);                          // nothing written past the groups
    // Not reset between groups: row i of group g must be the next input row, so a lost, repeated
    // or reordered row breaks the equality with the numbers written by numbered_rows.
    int row = 0;
    for (int g = 0; g < k; ++g) {
        ASSERT_EQ(groups[g]->nrows, c.group_rows[g]) << "group " << g;
        EXPECT_EQ(groups[g]->ncols, 2);
        EXPECT_EQ(groups[g]->keep, MAT_KEEP);
        for (int i = 0; i < groups[g]->nrows; ++i, ++row) {
            EXPECT_EQ(groups[g]->data[2 * i], row);
            EXPECT_EQ(groups[g]->data[2 * i + 1], 10.0 * row);
        }
    }
    EXPECT_EQ(row, n);
    EXPECT_EQ(nchanges(d), k);
    EXPECT_EQ(quibra_test_live_blocks(), before + 2 * k);
    // The groups belong to the caller and are kept matrices, so each has to be destroyed
    // explicitly.
    for (int g = 0; g < k; ++g) destroy_matrix(groups[g]);
    destroy_matrix(m);
    destroy_matrix(d);
}

// In {1.5, 1.0} the run's key is 1, which 1.0 equals, so both rows form one group. In {1.5, 1.5}
// the key is again 1, but the second 1.5 differs from it and starts a new run. -1.5 gives the key
// -1, and -0.0 compares equal to 0. NaN is unequal to everything, itself included, so it can
// neither join a run nor be joined.
INSTANTIATE_TEST_SUITE_P(
    Keys, SplitByRuns,
    ::testing::Values(Partition{"ReturningKeyStartsANewGroup", {7, 7, 3, 3, 3, 7}, {2, 3, 1}},
                      Partition{"TruncatedKeyEqualsALaterValue", {1.5, 1.0}, {2}},
                      Partition{"UntruncatedValueDiffersFromItsKey", {1.5, 1.5}, {1, 1}},
                      Partition{"NegativeTruncatesTowardZero", {-1.5, -1.0, -1.0}, {3}},
                      Partition{"NegativeFractionDiffersFromItsKey", {-1.5, -1.5}, {1, 1}},
                      Partition{"SmallFractionsTruncateToZero", {0.9, 0.0, -0.0}, {3}},
                      Partition{"NaNNeverEqualsAKey", {NAN, NAN, 2, NAN, 2}, {1, 1, 1, 1, 1}},
                      Partition{"OneRow", {4}, {1}},
                      Partition{"AllEqual", {2, 2, 2, 2}, {4}}),
    [](const ::testing::TestParamInfo<Partition> &info) { return std::string(info.param.name); });

TEST(Split, GroupsSurviveConsumingOperationsBecauseTheyAreKept) {
    matrix_rec *m = numbered_rows(3, MAT_KEEP);
    matrix_rec *d = key_column({1, 1, 2}, MAT_KEEP);
    matrix_rec *groups[2];
    ASSERT_EQ(split(m, d, groups), 2);
    // Group 0 holds the rows (0, 0) and (1, 10), whose sum is 11. Were the group temporary, elsum
    // could release it and the destroy below would free it twice.
    EXPECT_EQ(elsum(groups[0]), 0 + 0 + 1 + 10);
    matrix_rec *t = transp(groups[1]);
    EXPECT_EQ(values(groups[1]), (std::vector<double>{2, 20}));
    destroy_matrix(t);
    destroy_matrix(groups[0]);
    destroy_matrix(groups[1]);
    destroy_matrix(m);
    destroy_matrix(d);
}

TEST(Split, OfAnEmptyKeyColumnReturnsZeroAndWritesNothing) {
    matrix_rec *m = create_matrix(0, 2, MAT_TEMP);
    matrix_rec *d = create_matrix(0, 1, MAT_TEMP);
    // Only the address matters: it is a recognisable non-null pointer that shows whether split
    // wrote to the slot, even if it wrote a null.
    static matrix_rec untouched;
    matrix_rec *sentinel = &untouched;
    matrix_rec *groups[1] = {sentinel};
    // Created after m and d so that their own allocations are not counted.
    qbtest::AllocationCounter counter;
    EXPECT_EQ(split(m, d, groups), 0);
    EXPECT_EQ(counter.made(), 0);
    EXPECT_EQ(groups[0], sentinel);
    // The two functions differ on an empty column: nchanges gives 1 where split returns 0. An
    // array sized by nchanges is then one slot larger than needed, but the count must not be used
    // to walk the groups.
    EXPECT_EQ(nchanges(d), 1);
    destroy_matrix(m);
    destroy_matrix(d);
}

TEST(Split, AKeyMatrixOfTwoColumnsPrintsThreeLinesAndRaises) {
    matrix_rec *m = numbered_rows(2);
    matrix_rec *d = make(2, 2, {1, 1, 2, 2});
    matrix_rec *groups[4] = {nullptr, nullptr, nullptr, nullptr};
    const long before = quibra_test_live_blocks();
    qbtest::AllocationCounter counter;
    const qbtest::Raised r = raised_by([&] { split(m, d, groups); });
    // The column check comes before any group is built, so a rejected key matrix costs no
    // allocation and leaves the caller's array untouched.
    EXPECT_EQ(counter.made(), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "split: discriminator must be column vec.\nsplit: ncols = 2.\nsplit: fatal error.\n" +
                         library_error_line());
    EXPECT_EQ(quibra_test_live_blocks(), before);
    EXPECT_EQ(groups[0], nullptr);
    destroy_matrix(m);
    destroy_matrix(d);
}

TEST(Split, AMatrixShorterThanItsKeysRaisesThroughExtractRows) {
    // The first group (rows 0..1) fits; the second (row 2) is beyond M.
    matrix_rec *m = numbered_rows(2, MAT_TEMP);
    // Three keys against two rows: the second run asks for rows 2 to 2, and 2 is already the row
    // count of m. split itself prints nothing about the mismatch; the line comes from the range
    // check.
    matrix_rec *d = key_column({1, 1, 2}, MAT_TEMP);
    matrix_rec *groups[2] = {nullptr, nullptr};
    const Outcome o = outcome_of([&] { split(m, d, groups); });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, kEndBeyond);
    EXPECT_EQ(o.err, library_error_line());
    // the group stored before the failure stays stored; the arguments stay
    ASSERT_NE(groups[0], nullptr);
    EXPECT_EQ(values(groups[0]), values(m));
    EXPECT_EQ(groups[1], nullptr);
    // Slot 0 still holds this pointer afterwards, so the parent must not read or destroy it again.
    // The split call below runs in a child with its own copy of the array.
    destroy_matrix(groups[0]);
    EXPECT_EXIT((mat_set_recovery_point(nullptr), qbtest::stdout_to_stderr(), split(m, d, groups)),
                ::testing::KilledBySignal(SIGABRT),
                exactly(std::string(kEndBeyond) + library_error_line() + kNoRecoveryPoint));
    destroy_matrix(m);
    destroy_matrix(d);
}

TEST(Nchanges, LeavesATempKeyColumnAllocated) {
    matrix_rec *d = key_column({5, 5, 6}, MAT_TEMP);
    const long before = quibra_test_live_blocks();
    EXPECT_EQ(nchanges(d), 2);
    // Repeating the call shows that the first one neither changed nor released the column; the
    // runs 5, 5 and 6 count 2 both times.
    EXPECT_EQ(nchanges(d), 2);
    EXPECT_EQ(quibra_test_live_blocks(), before);
    destroy_matrix(d);
}

TEST(Nchanges, AKeyMatrixOfOtherThanOneColumnRaisesTheLibraryError) {
    // 0 is tried as well as 2 because the rule is exactly one column, not at most one.
    for (int ncols : {2, 0}) {
        matrix_rec *d = create_matrix(3, ncols, MAT_TEMP);
        const std::string expected = "nchanges:  must be column vector; ncols = " + std::to_string(ncols) +
                                     ".\nnchanges: exiting.\n";
        const long before = quibra_test_live_blocks();
        const qbtest::Raised r = raised_by([&] { nchanges(d); });
        EXPECT_EQ(r.code, 1) << ncols;
        EXPECT_EQ(r.err, expected + library_error_line()) << ncols;
        EXPECT_EQ(quibra_test_live_blocks(), before) << ncols;
        // No redirection of standard output is needed here, unlike for split and the extract
        // functions: nchanges writes its whole message on standard error.
        EXPECT_EXIT((mat_set_recovery_point(nullptr), nchanges(d)), ::testing::KilledBySignal(SIGABRT),
                    exactly(expected + library_error_line() + kNoRecoveryPoint))
            << ncols;
        destroy_matrix(d);
    }
}

// ---- stack ----

TEST(Stack, PutsTheRowsOfTheFirstAboveThoseOfTheSecond) {
    matrix_rec *r = stack(make(2, 3, {1, 2, 3, 4, 5, 6}), make(1, 3, {7, 8, 9}));
    EXPECT_EQ(r->nrows, 3);
    EXPECT_EQ(r->ncols, 3);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(values(r), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    destroy_matrix(r);
    // A first matrix without rows adds nothing to the result, but its 2 columns still have to
    // match those of the second.
    matrix_rec *e = stack(create_matrix(0, 2, MAT_TEMP), make(1, 2, {1, 2}));
    EXPECT_EQ(values(e), (std::vector<double>{1, 2}));
    destroy_matrix(e);
}

TEST(Stack, ReleasesTempArgumentsAndKeepsTheOthers) {
    for (int keep : {MAT_TEMP, MAT_KEEP, 5}) {
        matrix_rec *a = make(1, 2, {1, 2}, keep), *b = make(1, 2, {3, 4}, keep);
        const long before = quibra_test_live_blocks();
        matrix_rec *r = stack(a, b);
        // The result adds 2 blocks and two released temporaries take away 4, a net change of -2;
        // with kept arguments it is +2.
        EXPECT_EQ(quibra_test_live_blocks(), before + 2 - (keep == MAT_TEMP ? 4 : 0)) << keep;
        if (keep != MAT_TEMP) {
            EXPECT_EQ(values(a), (std::vector<double>{1, 2}));
            EXPECT_EQ(values(b), (std::vector<double>{3, 4}));
            destroy_matrix(a);
            destroy_matrix(b);
        }
        destroy_matrix(r);
    }
}

TEST(Stack, DifferentColumnCountsRaiseAndReleaseNothing) {
    matrix_rec *a = make(2, 3, {1, 2, 3, 4, 5, 6}), *b = make(2, 2, {1, 2, 3, 4});
    const long before = quibra_test_live_blocks();
    qbtest::AllocationCounter counter;
    const qbtest::Raised r = raised_by([&] { stack(a, b); });
    // Columns are compared before the result is created, so a mismatch leaves nothing to undo and
    // both arguments stay with the caller.
    EXPECT_EQ(counter.made(), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "M+-: stack: incompatible columns.\n" + library_error_line());
    EXPECT_EQ(quibra_test_live_blocks(), before);
    destroy_matrix(a);
    destroy_matrix(b);
}

TEST(Stack, AllocationFailureRaisesBeforeReleasing) {
    matrix_rec *a = make(1, 2, {1, 2}), *b = make(1, 2, {3, 4});
    const long before = quibra_test_live_blocks();
    qbtest::Raised r;
    {
        // The result would be 2 x 2, from 1 + 1 rows. The inner scope confines the forced failure
        // to this one call, and r is declared outside it so that the outcome can be checked
        // afterwards.
        qbtest::FailingAllocation fail(2);
        r = raised_by([&] { stack(a, b); });
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "create_matrix: malloc attempt 4 d.\ncreate_matrix: nrows=2 ncols=2.\n" +
                         library_error_line());
    // An unchanged count means that whatever was obtained for the unfinished result was given back
    // and that a and b are still allocated, so destroying them below is valid. Releasing the
    // arguments before the result exists would break this.
    EXPECT_EQ(quibra_test_live_blocks(), before);
    destroy_matrix(a);
    destroy_matrix(b);
}
