// Placement and patterned matrices: plug, corner, star, tilde, form_diag and
// band, with their release rules and failures.
#include <limits.h>

#include "test_support.h"

using qbtest::make;
using qbtest::raised_by;
using qbtest::values;
using std::string;
using std::vector;

namespace {

// A 4 x 4 socket whose element t holds 100 + t, so that every untouched
// element can be recognised.
matrix_rec *numbered_socket(int keep = MAT_KEEP) {
    // The step t is the row-major index, row * 4 + col, so an expected list in these tests reads
    // row by row. Pieces hold small values such as 1 to 8, which cannot be mistaken for 100 to
    // 115.
    matrix_rec *s = create_matrix(4, 4, keep);
    for (int t = 0; t < 16; ++t) s->data[t] = 100.0 + t;
    return s;
}

// An expected error text is the operation's own lines followed by the library's line. The pieces
// are joined without a separator, so each message in the tables below must end in its own newline.
string with_error(const string &lines) { return lines + qbtest::library_error_line(); }

TEST(Plug, FillsTheBlockAtTheOffsetAndNothingElse) {
    matrix_rec *socket = numbered_socket();
    plug(make(2, 2, {1, 2, 3, 4}), socket, 2, 2);  // MAT_TEMP piece: released by plug
    // Offset (2, 2) puts the 2 x 2 piece at elements 2 * 4 + 2 = 10, 11, 14 and 15, ending exactly
    // at the socket's last row and column.
    EXPECT_EQ(values(socket), (vector<double>{100, 101, 102, 103, 104, 105, 106, 107,  //
                                              108, 109, 1, 2, 112, 113, 3, 4}));
    // The second piece goes to elements 4, 5, 8 and 9. The earlier block must still be there
    // afterwards, since plug changes the socket in place.
    plug(make(2, 2, {5, 6, 7, 8}), socket, 1, 0);
    EXPECT_EQ(values(socket), (vector<double>{100, 101, 102, 103, 5, 6, 106, 107,  //
                                              7, 8, 1, 2, 112, 113, 3, 4}));
    destroy_matrix(socket);
}

// The socket is MAT_TEMP here, the kind an operation releases when it is an argument. If plug
// released it, the reads below and the final destroy_matrix would touch freed memory.
TEST(Plug, NeverReleasesTheSocketAndKeepsAKeptPiece) {
    matrix_rec *socket = numbered_socket(MAT_TEMP);
    matrix_rec *piece = make(1, 2, {7, 8}, 5);  // any non-zero keep counts as kept
    plug(piece, socket, 0, 2);
    EXPECT_EQ(socket->data[2], 7);
    EXPECT_EQ(socket->data[3], 8);
    EXPECT_EQ(values(piece), (vector<double>{7, 8}));
    EXPECT_EQ(piece->keep, 5);
    destroy_matrix(piece);
    destroy_matrix(socket);
}

// An offset equal to the socket's size is accepted when the piece has no extent in that direction:
// 4 + 0 rows and 1 + 3 columns just fit a 4 x 4 socket, and so do 1 + 2 rows and 4 + 0 columns.
TEST(Plug, AnEmptyPieceWritesNothing) {
    matrix_rec *socket = numbered_socket();
    plug(create_matrix(0, 3, MAT_TEMP), socket, 4, 1);
    plug(create_matrix(2, 0, MAT_TEMP), socket, 1, 4);
    EXPECT_EQ(socket->data[0], 100);
    EXPECT_EQ(socket->data[15], 115);
    destroy_matrix(socket);
}

struct BadPlug {
    int row, col;
    const char *message;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// BadPlug. It makes a failing case show its offset instead of raw bytes.
void PrintTo(const BadPlug &c, std::ostream *os) { *os << "offset (" << c.row << ", " << c.col << ")"; }

class PlugRefuses : public ::testing::TestWithParam<BadPlug> {};

// The refusal must come before the first write and before the piece is released. Both matrices are
// read and destroyed after the error, so an early release would be a double free.
TEST_P(PlugRefuses, RaisesWritingNothingAndReleasingNothing) {
    const BadPlug c = GetParam();
    matrix_rec *socket = numbered_socket();
    matrix_rec *piece = make(2, 2, {1, 2, 3, 4});  // MAT_TEMP, yet must survive
    qbtest::Raised r = raised_by([&] { plug(piece, socket, c.row, c.col); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error(c.message));
    for (int t = 0; t < 16; ++t) EXPECT_EQ(socket->data[t], 100.0 + t) << t;
    EXPECT_EQ(values(piece), (vector<double>{1, 2, 3, 4}));
    destroy_matrix(piece);
    destroy_matrix(socket);
}

// With a 2 x 2 piece, row offset 3 needs 3 + 2 = 5 rows of 4. The INT_MAX cases need a bounds test
// that does not form offset + size in int, where the sum would overflow. Negative offsets have a
// message of their own, which reports both numbers even if one is valid.
INSTANTIATE_TEST_SUITE_P(
    Offsets, PlugRefuses,
    ::testing::Values(BadPlug{3, 2, "M+-: plug: socket too small. Dies.\n"},
                      BadPlug{2, 3, "M+-: plug: socket too small. Dies.\n"},
                      BadPlug{INT_MAX, 0, "M+-: plug: socket too small. Dies.\n"},
                      BadPlug{0, INT_MAX, "M+-: plug: socket too small. Dies.\n"},
                      BadPlug{-1, 0, "plug: negative offset (-1, 0). Dies.\n"},
                      BadPlug{0, -1, "plug: negative offset (0, -1). Dies.\n"},
                      BadPlug{INT_MIN, INT_MIN,
                              "plug: negative offset (-2147483648, -2147483648). Dies.\n"}));

TEST(Corner, CopiesTheTopLeftBlockAndReleasesItsArgument) {
    // A block of full width is simply the first six elements, so this case alone would not show a
    // wrong row stride. The 3 x 1 request further down does: it must pick elements 0, 3 and 6.
    matrix_rec *r = corner(make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 2, 3);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->ncols, 3);
    EXPECT_EQ(r->keep, MAT_TEMP);
    EXPECT_EQ(values(r), (vector<double>{1, 2, 3, 4, 5, 6}));
    destroy_matrix(r);

    matrix_rec *m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, MAT_KEEP);
    r = corner(m, 3, 1);
    EXPECT_EQ(values(r), (vector<double>{1, 4, 7}));
    destroy_matrix(r);
    // A request for no rows and no columns is valid and gives an empty matrix, not an error.
    r = corner(m, 0, 0);
    EXPECT_EQ(r->nrows, 0);
    EXPECT_EQ(r->ncols, 0);
    destroy_matrix(r);
    EXPECT_EQ(values(m), (vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    destroy_matrix(m);
}

struct BadCorner {
    int nrows, ncols;
    const char *message;
};

void PrintTo(const BadCorner &c, std::ostream *os) { *os << c.nrows << " x " << c.ncols; }

class CornerRefuses : public ::testing::TestWithParam<BadCorner> {};

// The argument is a MAT_TEMP matrix that a successful call would release. After an error it still
// belongs to the caller, who reads it and destroys it here.
TEST_P(CornerRefuses, RaisesAndLeavesItsArgument) {
    const BadCorner c = GetParam();
    matrix_rec *m = make(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    qbtest::Raised r = raised_by([&] { corner(m, c.nrows, c.ncols); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error(c.message));
    EXPECT_EQ(values(m), (vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    destroy_matrix(m);
}

// A 4 x 0 request holds no elements but is still refused, because each size is compared with the
// matrix by itself. Too large a request prints two lines before the library's, a negative one only
// one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CornerRefuses,
    ::testing::Values(
        BadCorner{3, 4, "corner: request not a submatrix.\ncorner: fatal error.\n"},
        BadCorner{4, 0, "corner: request not a submatrix.\ncorner: fatal error.\n"},
        BadCorner{-1, 2, "corner: negative size requested.\n"},
        BadCorner{2, -1, "corner: negative size requested.\n"},
        BadCorner{INT_MIN, INT_MIN, "corner: negative size requested.\n"}));

// For each pair of rows i < j, star holds column[i] and tilde holds column[j], so both have n(n -
// 1)/2 entries.
struct PairCase {
    vector<double> column;
    vector<double> star, tilde;
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.column.size() << " rows"; }

class PairExpansion : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairExpansion, GivesFirstAndSecondMembersInLexicographicPairOrder) {
    const PairCase &c = GetParam();
    const int n = (int)c.column.size();
    for (int which = 0; which < 2; ++which) {
        // The column is built anew in each pass because star and tilde release a MAT_TEMP
        // argument.
        matrix_rec *v = create_matrix(n, 1, MAT_TEMP);
        for (int i = 0; i < n; ++i) v->data[i] = c.column[i];
        matrix_rec *r = which == 0 ? star(v) : tilde(v);
        const vector<double> &expected = which == 0 ? c.star : c.tilde;
        EXPECT_EQ(r->nrows, (int)expected.size());
        EXPECT_EQ(r->ncols, 1);
        EXPECT_EQ(r->keep, MAT_TEMP);
        EXPECT_EQ(values(r), expected) << (which == 0 ? "star" : "tilde");
        destroy_matrix(r);
    }
}

// Four rows give 4 * 3 / 2 = 6 pairs: (1,2), (1,3), (1,4), (2,3), (2,4), (3,4). Reading the first
// members down gives star, the second members tilde. Columns of zero or one row have no pairs and
// give a 0 x 1 result.
INSTANTIATE_TEST_SUITE_P(
    Columns, PairExpansion,
    ::testing::Values(PairCase{{}, {}, {}}, PairCase{{5}, {}, {}}, PairCase{{5, 6}, {5}, {6}},
                      PairCase{{1, 2, 3}, {1, 1, 2}, {2, 3, 3}},
                      PairCase{{1, 2, 3, 4}, {1, 1, 1, 2, 2, 3}, {2, 3, 4, 3, 4, 4}}));

TEST(PairExpansion, AWideArgumentWarnsAndUsesItsFirstColumn) {
    matrix_rec *v = make(3, 2, {1, 10, 2, 20, 3, 30}, MAT_KEEP);
    testing::internal::CaptureStderr();
    // The warnings are compared as one string, so tilde has to be called before star.
    matrix_rec *t = tilde(v);
    matrix_rec *s = star(v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "M+-: tilde: should have colvec.\nM+-: star: should have colvec.\n");
    EXPECT_EQ(values(t), (vector<double>{2, 3, 3}));
    EXPECT_EQ(values(s), (vector<double>{1, 1, 2}));
    EXPECT_EQ(values(v), (vector<double>{1, 10, 2, 20, 3, 30}));
    destroy_matrix(t);
    destroy_matrix(s);
    destroy_matrix(v);
}

TEST(PairExpansion, APairCountBeyondOneColumnRaisesInsteadOfWrapping) {
    // 65537 rows make 2147516416 pairs, just past the 32-bit range.
    matrix_rec *v = create_matrix(65537, 1, MAT_KEEP);
    // 65537 is the smallest row count refused: 65536 rows make 2147450880 pairs, which still fit
    // under INT_MAX = 2147483647. The row count alone decides, so the test sets no elements.
    qbtest::Raised r = raised_by([&] { star(v); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error("star: 2147516416 pairs do not fit in one column. Dies.\n"));
    destroy_matrix(v);
}

TEST(FormDiag, PutsTheFirstColumnOnTheDiagonal) {
    matrix_rec *d = form_diag(make(3, 1, {1, 2, 3}));
    EXPECT_EQ(d->nrows, 3);
    EXPECT_EQ(d->ncols, 3);
    EXPECT_EQ(values(d), (vector<double>{1, 0, 0, 0, 2, 0, 0, 0, 3}));
    destroy_matrix(d);

    // The column count is not tested: column 0 of each row is used, silently.
    matrix_rec *v = make(2, 2, {1, 9, 2, 9}, MAT_KEEP);
    testing::internal::CaptureStderr();
    d = form_diag(v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(values(d), (vector<double>{1, 0, 0, 2}));
    destroy_matrix(d);
    destroy_matrix(v);

    d = form_diag(create_matrix(0, 1, MAT_TEMP));
    EXPECT_EQ(d->nrows, 0);
    EXPECT_EQ(d->ncols, 0);
    destroy_matrix(d);
}

// These operations read column 0, which a 3 x 0 matrix lacks. A matrix without rows is different:
// form_diag accepts 0 x 1 above, as there is nothing to read.
TEST(PatternedColumns, RowsWithoutColumnsRaiseNamingTheOperation) {
    struct {
        const char *name;
        matrix_rec *(*op)(matrix_rec *);
    } ops[] = {{"star", star}, {"tilde", tilde}, {"form_diag", form_diag}};
    for (const auto &o : ops) {
        matrix_rec *v = create_matrix(3, 0, MAT_TEMP);  // must not be released
        qbtest::Raised r = raised_by([&] { o.op(v); });
        EXPECT_EQ(r.code, 1) << o.name;
        EXPECT_EQ(r.err, with_error(string(o.name) + ": argument has rows but no columns. Dies.\n"));
        EXPECT_EQ(v->nrows, 3);
        destroy_matrix(v);
    }
}

class SquareBand : public ::testing::TestWithParam<int> {};

// Width 0 clears even the diagonal, 1 keeps the diagonal alone, and from 4 on the whole 4 x 4
// matrix stays. INT_MAX checks that the width is not added to an index, which would overflow.
TEST_P(SquareBand, KeepsExactlyTheElementsCloserThanTheBandwidthToTheDiagonal) {
    const int bw = GetParam();
    matrix_rec *m = create_matrix(4, 4, MAT_KEEP);
    // Values start at 1 so that a kept element is never 0 and cannot pass for a cleared one.
    for (int t = 0; t < 16; ++t) m->data[t] = t + 1;
    matrix_rec *r = band(m, bw);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double expected = (i - j < bw && j - i < bw) ? m->data[i * 4 + j] : 0.0;
            EXPECT_EQ(r->data[i * 4 + j], expected) << i << "," << j << " bw " << bw;
        }
    for (int t = 0; t < 16; ++t) EXPECT_EQ(m->data[t], t + 1);
    destroy_matrix(r);
    destroy_matrix(m);
}

INSTANTIATE_TEST_SUITE_P(Widths, SquareBand, ::testing::Values(0, 1, 2, 3, 4, 5, INT_MAX));

TEST(Band, NonSquareMatricesAreClearedOnlyThroughPositionsThatExist) {
    // Tall: rows from ncols on keep everything, below the band included.
    matrix_rec *r = band(make(3, 2, {1, 2, 3, 4, 5, 6}), 1);
    EXPECT_EQ(values(r), (vector<double>{1, 0, 0, 4, 5, 6}));
    destroy_matrix(r);
    // Wide: the mirrored positions below the last row do not exist.
    r = band(make(2, 3, {1, 2, 3, 4, 5, 6}), 1);
    // Elements (0,1), (0,2), (1,2) and (1,0) are cleared. The mirror of (0,2) would be (2,0),
    // index 2 * 3 + 0 = 6, one past the six elements.
    EXPECT_EQ(values(r), (vector<double>{1, 0, 0, 0, 5, 0}));
    destroy_matrix(r);
    r = band(make(2, 3, {1, 2, 3, 4, 5, 6}), 2);
    // With width 2 only (0,2) is far enough from the diagonal to be cleared.
    EXPECT_EQ(values(r), (vector<double>{1, 2, 0, 4, 5, 6}));
    destroy_matrix(r);
}

// A negative width is an error, unlike width 0, and must be raised before the MAT_TEMP argument is
// changed or released.
TEST(Band, NegativeBandwidthRaisesAndLeavesItsArgument) {
    matrix_rec *m = make(2, 2, {1, 2, 3, 4});
    qbtest::Raised r = raised_by([&] { band(m, -3); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, with_error("band: negative bandwidth -3.\n"));
    EXPECT_EQ(values(m), (vector<double>{1, 2, 3, 4}));
    destroy_matrix(m);
}

}  // namespace
