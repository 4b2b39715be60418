// Text input and output of matrices: the printed layout of the three
// printers, word counting, and matread's rows, columns and failures.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "test_support.h"

using qbtest::raised_by;
using qbtest::values;
using std::string;
using std::vector;

namespace {

// Everything a printer writes on a fresh temporary stream.
template <typename Print>
string printed(Print print) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    // The printer has to leave the stream open, because the rewind and the reading below still use
    // it; printed closes it, which also deletes the temporary file.
    print(f);
    string out;
    // C requires a repositioning between writing and reading on one stream; the rewind also
    // flushes what the printer left in the buffer.
    rewind(f);
    // The character is held in an int so that a byte 0xFF stays distinct from EOF.
    for (int c; (c = getc(f)) != EOF;) out.push_back((char)c);
    fclose(f);
    return out;
}

// Fills a kept matrix row by row; the caller destroys it. v must not hold more than nrows * ncols
// values, since the loop runs over v and would write past the array.
matrix_rec *matrix_of(int nrows, int ncols, const vector<double> &v) {
    matrix_rec *m = create_matrix(nrows, ncols, MAT_KEEP);
    for (size_t t = 0; t < v.size(); ++t) m->data[t] = v[t];
    return m;
}

// The C library's own text for x, used where the spelling depends on the platform, as with the
// sign of a printed NaN. Text beyond 63 characters would be cut.
string c_format(const char *format, double x) {
    char buf[64];
    snprintf(buf, sizeof buf, format, x);
    return buf;
}

// A test name from a case's description: letters, digits and underscores.
struct NamedByWhat {
    // A template, so that one object names the cases of several suites; a case type needs only a
    // member called what.
    template <typename Case>
    string operator()(const ::testing::TestParamInfo<Case> &info) const {
        string name = info.param.what;
        // GoogleTest rejects other characters in a parameter name and also duplicates within a
        // suite. "no rows" becomes "no_rows", so two descriptions must differ in more than the
        // characters replaced here.
        for (char &ch : name)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return name;
    }
};
const NamedByWhat named_by_what;

// The number next to 1e-05 on the side of zero.
const double kJustBelowBoundary = nextafter(1e-05, 0.0);

struct LayoutCase {
    const char *what;
    int nrows, ncols;
    vector<double> v;
    // The text expected from fmatdump and matdump, and the text expected from fmatdump_SN.
    string fixed, scientific;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type; without it a failure would show the raw bytes of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.what; }

class PrintedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrintedLayout, FmatdumpAndFmatdumpSNWriteRowsAsLines) {
    const LayoutCase &c = GetParam();
    matrix_rec *m = matrix_of(c.nrows, c.ncols, c.v);
    m->keep = MAT_TEMP;  // the printers never release, whatever the keep
    EXPECT_EQ(printed([&](FILE *f) { fmatdump(f, m); }), c.fixed);
    EXPECT_EQ(printed([&](FILE *f) { fmatdump_SN(f, m); }), c.scientific);
    // Reading the matrix after both printers shows that they changed no value.
    EXPECT_EQ(values(m), c.v);
    destroy_matrix(m);
}

TEST_P(PrintedLayout, MatdumpWritesTheFixedLayoutOnStandardOutput) {
    const LayoutCase &c = GetParam();
    matrix_rec *m = matrix_of(c.nrows, c.ncols, c.v);
    testing::internal::CaptureStdout();
    matdump(m);
    // matdump writes through the buffer of stdio while the capture works on the file descriptor,
    // so the text has to be flushed before the capture ends.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.fixed);
    destroy_matrix(m);
}

// The rounding case rests on binary values: 123456.78125 is exact, so four decimals meet a tie,
// which goes to the even digit and gives .7812, while the double nearest 0.00005 lies slightly
// above it and gives 0.0001. In the boundary case the number just below 1e-05 takes the exponent
// form although it prints as 1.0000e-05, so the choice goes by the value and not by its rounded
// text. Three rows without columns print no newlines.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PrintedLayout,
    ::testing::Values(
        LayoutCase{"2x2", 2, 2, {1, -0.5, 2.25, 0}, "1.0000 -0.5000\n2.2500 0.0000\n",
                   "1.000000e+00 -5.000000e-01\n2.250000e+00 0.000000e+00\n"},
        LayoutCase{"row", 1, 3, {1, 2, 3}, "1.0000 2.0000 3.0000\n",
                   "1.000000e+00 2.000000e+00 3.000000e+00\n"},
        LayoutCase{"column", 3, 1, {1, 2, 3}, "1.0000\n2.0000\n3.0000\n",
                   "1.000000e+00\n2.000000e+00\n3.000000e+00\n"},
        LayoutCase{"no rows", 0, 3, {}, "", ""}, LayoutCase{"no columns", 3, 0, {}, "", ""},
        LayoutCase{"empty", 0, 0, {}, "", ""},
        // Exactly 1e-05 and above use four decimals; below it, except zero,
        // the exponent form.
        LayoutCase{"boundary", 1, 4, {1e-05, 1e-06, kJustBelowBoundary, -1e-06},
                   "0.0000 1.0000e-06 1.0000e-05 -1.0000e-06\n",
                   "1.000000e-05 1.000000e-06 1.000000e-05 -1.000000e-06\n"},
        LayoutCase{"signs and rounding", 2, 2, {-0.0, -1e-05, 123456.78125, 0.00005},
                   "-0.0000 -0.0000\n123456.7812 0.0001\n",
                   "-0.000000e+00 -1.000000e-05\n1.234568e+05 5.000000e-05\n"},
        LayoutCase{"smallest subnormal", 1, 1, {4.9406564584124654e-324}, "4.9407e-324\n",
                   "4.940656e-324\n"}),
    named_by_what);

// A plain TEST can share this name because the parameterised cases are registered under
// Shapes/PrintedLayout; GoogleTest does not allow two fixture classes in one suite.
TEST(PrintedLayout, NaNAndInfinitiesUseTheFixedFormOfThePlatform) {
    matrix_rec *m = matrix_of(1, 3, {NAN, INFINITY, -INFINITY});
    const string expected = c_format("%.4lf", NAN) + " " + c_format("%.4lf", INFINITY) + " " +
                            c_format("%.4lf", -INFINITY) + "\n";
    EXPECT_EQ(printed([&](FILE *f) { fmatdump(f, m); }), expected);
    destroy_matrix(m);
}

TEST(PrintedLayout, ThePrintersLeaveTheirStreamOpenForMore) {
    matrix_rec *a = matrix_of(1, 1, {1});
    matrix_rec *b = matrix_of(1, 2, {2, 3});
    // The second printer and the fputs continue on the same stream, so a printer that closed or
    // repositioned it would spoil the joined text.
    EXPECT_EQ(printed([&](FILE *f) {
                  fmatdump(f, a);
                  fmatdump_SN(f, b);
                  fputs("end", f);
              }),
              "1.0000\n2.000000e+00 3.000000e+00\nend");
    destroy_matrix(a);
    destroy_matrix(b);
}

// A stream holding the given bytes, positioned at its start.
FILE *stream_of(const string &bytes) {
    FILE *f = tmpfile();
    // The length comes from the string and not from a terminator, so NUL bytes inside the case
    // reach the file.
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

struct WordCase {
    // Cases with a NUL must give the length to the string constructor, as in string("a b\0c", 5);
    // a bare literal would end at the NUL and the case would test nothing beyond it.
    string bytes;
    int words;
};

// The bytes with the invisible ones escaped, and the count.
void PrintTo(const WordCase &c, std::ostream *os) {
    *os << '"';
    for (char ch : c.bytes) {
        // The cast matters because isprint is undefined for negative char values. The backslash is
        // escaped too, so a real backslash cannot be mistaken for the start of an escape; a tab
        // shows as \x09.
        if (isprint((unsigned char)ch) && ch != '\\') {
            *os << ch;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", (unsigned char)ch);
            *os << escaped;
        }
    }
    *os << "\", " << c.words << " words";
}

class WordCount : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordCount, CountsRunsBetweenSpacesTabsAndNewlinesUpToTheFirstNul) {
    const WordCase &c = GetParam();
    FILE *f = stream_of(c.bytes);
    EXPECT_EQ(wc(f), c.words);
    fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WordCount,
    ::testing::Values(WordCase{"  ab c\t\nd", 3}, WordCase{string("a b\0c", 5), 2},
                      WordCase{"", 0}, WordCase{" \t\n\n ", 0}, WordCase{"one", 1},
                      WordCase{"a \r b", 3},          // a carriage return is a word
                      WordCase{"1,2;3\v4\f5", 1},     // so are other separators
                      WordCase{string("\0a b", 4), 0}, WordCase{"x\ny\n", 2}));

TEST(WordCount, CountsFromTheCurrentPositionAndLeavesTheStreamAtItsEnd) {
    FILE *f = stream_of("skip these words\nthen three more\n");
    // "skip these words" and its newline take 17 bytes, so counting starts at "then". A wc that
    // rewound first would return 6 instead of 3.
    fseek(f, 17, SEEK_SET);
    EXPECT_EQ(wc(f), 3);
    EXPECT_EQ(getc(f), EOF);
    EXPECT_TRUE(feof(f));
    fclose(f);
}

// A scratch directory for matrix files, removed with its files afterwards.
class MatrixFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/quibra_matread_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir removes only an empty directory, so a file that a test leaves behind must be listed in
    // files_ or the directory stays.
    void TearDown() override {
        for (const string &p : files_) unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    string file_with(const string &bytes) {
        // The number of paths recorded so far keeps the names of one test apart: m0.txt, m1.txt
        // and so on.
        string path = dir_ + "/m" + std::to_string(files_.size()) + ".txt";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files_.push_back(path);
        return path;
    }
    // For a file that the test writes itself: the path is recorded at once for TearDown, where an
    // unlink of a file that was not made after all fails without notice.
    string path_in_dir(const char *name) {
        string path = dir_ + "/" + name;
        files_.push_back(path);
        return path;
    }
    string dir_;
    vector<string> files_;
};

struct ReadCase {
    const char *what;
    string bytes;
    int nrows, ncols;
    vector<double> v;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.what; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside that of MatrixFiles.
class MatreadShapes : public MatrixFiles, public ::testing::WithParamInterface<ReadCase> {};

// An open last line counts as a row if it holds a number: "1 2\n3 4" has one newline but gives 2
// rows, and its 4 words give 2 columns. Blanks alone add no row, while "\n\n" gives 2 rows of 0
// columns.
TEST_P(MatreadShapes, RowsAreNewlinesAndColumnsTheQuotientOfTheWords) {
    const ReadCase &c = GetParam();
    const string path = file_with(c.bytes);
    testing::internal::CaptureStderr();
    matrix_rec *m = matread(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m->nrows, c.nrows);
    EXPECT_EQ(m->ncols, c.ncols);
    EXPECT_EQ(m->keep, MAT_KEEP);
    EXPECT_EQ(values(m), c.v);
    destroy_matrix(m);
}

// A file of `rows` lines of three numbers each, and the matrix it holds:
// large enough to be read in more than one block.
ReadCase many_rows(const char *what, int rows) {
    ReadCase c{what, "", rows, 3, {}};
    // Row 7 reads "7 -7.5 1e7". A row takes at least 11 bytes, so 2000 rows exceed 22000 bytes,
    // well over the 4096 of the first block. The remainder by 300 keeps the powers of ten within
    // the range of a double.
    for (int i = 0; i < rows; ++i) {
        c.bytes += std::to_string(i) + " -" + std::to_string(i) + ".5 1e" + std::to_string(i % 300) + "\n";
        // The power goes through strtod on the same text, so the expected value is the correctly
        // parsed double and the exact comparison in the test can hold; a computed power might
        // differ in the last bit.
        c.v.insert(c.v.end(), {(double)i, -(i + 0.5), strtod(("1e" + std::to_string(i % 300)).c_str(), nullptr)});
    }
    return c;
}

// The "nul first" literal is written in two pieces because "\01" in one piece would be read as a
// single octal escape.
INSTANTIATE_TEST_SUITE_P(
    Files, MatreadShapes,
    ::testing::Values(
        ReadCase{"square", "1 2\n3 4\n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"last line without newline", "1 2\n3 4", 2, 2, {1, 2, 3, 4}},
        ReadCase{"one line without newline", "1 2 3", 1, 3, {1, 2, 3}},
        ReadCase{"one number without newline", "7", 1, 1, {7}},
        ReadCase{"blanks after the last newline", "1 2\n3 4\n \t ", 2, 2, {1, 2, 3, 4}},
        ReadCase{"empty lines", "\n\n", 2, 0, {}},
        ReadCase{"empty file", "", 0, 0, {}},
        ReadCase{"blanks without newline", " \t  ", 0, 0, {}},
        ReadCase{"runs of blanks", "  1 \t 2\t\n\t3    4  \n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"carriage returns", "1 2\r\n3 4\r\n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"blank before a carriage return", "1 2 \r\n3 4\r", 2, 2, {1, 2, 3, 4}},
        ReadCase{"number forms", "1e3 -2.5\n0x10 +.5\n", 2, 2, {1000, -2.5, 16, 0.5}},
        ReadCase{"infinities", "inf -Infinity\n", 1, 2, {INFINITY, -INFINITY}},
        // Reading stops at the first NUL byte.
        ReadCase{"nul after the rows", string("1 2\n3 4\n\0 5 6\n", 14), 2, 2, {1, 2, 3, 4}},
        ReadCase{"nul first", string("\0" "1 2\n", 5), 0, 0, {}},
        many_rows("rows beyond one block", 2000)),
    named_by_what);

TEST_F(MatrixFiles, MatreadGivesTheSameMatrixBackThatFmatdumpWrote) {
    matrix_rec *m = matrix_of(2, 3, {1.5, -2, 0, 1e-07, 123.25, 7});
    const string path = path_in_dir("dump.txt");
    FILE *f = fopen(path.c_str(), "w");
    // Six decimals in exponent form are enough for an exact return only because these values have
    // few digits; 123456.78125 would come back as 123456.8.
    fmatdump_SN(f, m);
    fclose(f);
    matrix_rec *back = matread(path.c_str());
    EXPECT_EQ(back->nrows, 2);
    EXPECT_EQ(back->ncols, 3);
    EXPECT_EQ(values(back), values(m));
    destroy_matrix(back);
    destroy_matrix(m);
}

// A malformed file and the message that names its fault: what follows
// "matread: <path>" on the last message line.  An unequal row is also
// reported by the line that has always reported the shape of a file.
struct MalformedCase {
    const char *what;
    string bytes;
    // Whether the line about unequal numbers per line is expected before the message that names
    // the place.
    bool unequal_rows;
    string where_and_what;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.what; }

class MatreadMalformed : public MatrixFiles, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MatreadMalformed, NamesTheFileRowAndColumnAndRaises) {
    const MalformedCase &c = GetParam();
    const string path = file_with(c.bytes);
    // Taken just before the call, so the later comparison covers what matread itself allocated.
    const long live = quibra_test_live_blocks();
    // The library error jumps out of the lambda by longjmp, so the lambda captures by reference
    // and creates no object with a destructor.
    qbtest::Raised r = raised_by([&] { matread(path.c_str()); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, string(c.unequal_rows ? "Unequal #s of numbers per line.\n" : "") + "matread: " +
                         path + c.where_and_what + "\n" + qbtest::library_error_line());
    EXPECT_EQ(quibra_test_live_blocks(), live) << "matread kept memory after its failure";
}

// In "a short row whose total divides", 4 words over 2 rows would pass as a 2 by 2 matrix if only
// the quotient were checked, so the rows have to be counted one by one. A quoted word is cut after
// 40 characters and marked with dots, and a carriage return in it shows as a question mark.
INSTANTIATE_TEST_SUITE_P(
    Files, MatreadMalformed,
    ::testing::Values(
        MalformedCase{"a word", "1 x 3\n4 5 6\n", false,
                      ", row 1, column 2 (counting from 1): \"x\" is not a number."},
        MalformedCase{"a comma", "1,2 3\n", false,
                      ", row 1, column 1 (counting from 1): \"1,2\" is not a number."},
        MalformedCase{"a trailing letter", "1 2\n3 4\n5 6e\n", false,
                      ", row 3, column 2 (counting from 1): \"6e\" is not a number."},
        MalformedCase{"a word on an open last line", "1 2\n3 x", false,
                      ", row 2, column 2 (counting from 1): \"x\" is not a number."},
        MalformedCase{"a carriage return inside a line", "1 2\r 3\n", false,
                      ", row 1, column 2 (counting from 1): \"2?\" is not a number."},
        MalformedCase{"a long word", "1 " + string(50, 'a') + "\n", false,
                      ", row 1, column 2 (counting from 1): \"" + string(40, 'a') +
                          "...\" is not a number."},
        MalformedCase{"a short row", "1 2\n3\n", true,
                      ", row 2, column 2 (counting from 1): the row ends after 1 number, but row 1 has 2."},
        MalformedCase{"a short row whose total divides", "1 2 3\n4\n", true,
                      ", row 2, column 2 (counting from 1): the row ends after 1 number, but row 1 has 3."},
        MalformedCase{"a row one short", "1 2 3\n4 5\n", true,
                      ", row 2, column 3 (counting from 1): the row ends after 2 numbers, but row 1 has 3."},
        MalformedCase{"an empty line between rows", "1 2\n\n3 4\n", true,
                      ", row 2, column 1 (counting from 1): the row ends after 0 numbers, but row 1 has 2."},
        MalformedCase{"an empty line at the end", "1 2\n3 4\n\n", true,
                      ", row 3, column 1 (counting from 1): the row ends after 0 numbers, but row 1 has 2."},
        MalformedCase{"a short open last line", "1 2\n3", true,
                      ", row 2, column 2 (counting from 1): the row ends after 1 number, but row 1 has 2."},
        MalformedCase{"a nul inside a row", string("1 2\n3\0 4\n", 9), true,
                      ", row 2, column 2 (counting from 1): the row ends after 1 number, but row 1 has 2."},
        MalformedCase{"a long row", "1 2\n3 4 5\n", true,
                      ", row 2, column 3 (counting from 1): the row has more numbers than the 2 of row 1."},
        MalformedCase{"numbers after an empty first line", "\n1 2\n", true,
                      ", row 2, column 1 (counting from 1): the row has more numbers than the 0 of row 1."}),
    named_by_what);

// Which allocation of matread fails, and the first message line it gives.
struct ReadAllocationCase {
    const char *what;
    int rows;
    // Counted from 1 over the qb_malloc calls of this thread; allocations of the C++ strings do
    // not count.
    long fail_at;
    string first_line;
};

void PrintTo(const ReadAllocationCase &c, std::ostream *os) { *os << c.what; }

class MatreadAllocation : public MatrixFiles, public ::testing::WithParamInterface<ReadAllocationCase> {};

TEST_P(MatreadAllocation, FailureIsReportedAndNothingIsKept) {
    const ReadAllocationCase &c = GetParam();
    const string path = file_with(many_rows("", c.rows).bytes);
    const long live = quibra_test_live_blocks();
    // Declared outside the block because the checks come after the probe has been disarmed.
    qbtest::Raised r{0, ""};
    {
        // The recovery point lies inside raised_by, so the jump does not pass over this object and
        // its destructor runs normally at the end of the block.
        qbtest::FailingAllocation failing(c.fail_at);
        r = raised_by([&] { matread(path.c_str()); });
    }
    EXPECT_EQ(r.code, 1);
    string expected = c.first_line;
    // PATH stands for the file name, which is known only at run time; the case about the result's
    // array has none and is compared as it is.
    size_t at = expected.find("PATH");
    if (at != string::npos) expected.replace(at, 4, path);
    // Only the beginning is compared, since more lines may follow the first one.
    EXPECT_EQ(r.err.substr(0, expected.size()), expected);
    EXPECT_EQ(quibra_test_live_blocks(), live);
}

// Three rows take 33 bytes and fit the first block, so allocation 1 is the text, 2 the record and
// 3 the array of 3 * 3 = 9 doubles, the 9 in its message. With 2000 rows the text outgrows 4096
// bytes and the second request is for twice that.
INSTANTIATE_TEST_SUITE_P(
    Allocations, MatreadAllocation,
    ::testing::Values(
        ReadAllocationCase{"first block", 3, 1, "matread: cannot allocate 4096 bytes to read PATH.\n"},
        ReadAllocationCase{"second block", 2000, 2, "matread: cannot allocate 8192 bytes to read PATH.\n"},
        // The text (one block), then the record and the array of the result.
        ReadAllocationCase{"the array of the result", 3, 3, "create_matrix: malloc attempt 9 d.\n"}),
    named_by_what);

// The two messages go to different streams: the name of the file to standard output, the library
// error to standard error. Both captures can be open together because they act on separate
// descriptors.
TEST_F(MatrixFiles, AMissingFileIsReportedOnStandardOutputAndRaises) {
    const string path = dir_ + "/no such file";
    testing::internal::CaptureStdout();
    qbtest::Raised r = raised_by([&] { matread(path.c_str()); });
    const string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(out, "\nmatread: couldn't open " + path + ". Retry...\n");
    EXPECT_EQ(r.err, qbtest::library_error_line());
}

// Serves "1 2\n" through a FIFO at `path` to the first `served` openings of
// the path, each through a FIFO of its own, and removes the path before the
// last one ends, so that the next opening fails.  A fresh FIFO is renamed
// onto the path before the previous one is closed: the reader sees the end
// of its pass only after that, and the server's next opening cannot meet the
// reader's old handle.
class VanishingFifo {
public:
    // served must be at least 1, since the first stage is renamed onto the path without a test.
    // That rename comes before the thread starts, so the path exists as soon as the constructor
    // returns.
    VanishingFifo(const string &path, int served) : path_(path), served_(served) {
        for (int k = 0; k < served; ++k) {
            string stage = path + "." + std::to_string(k);
            EXPECT_EQ(mkfifo(stage.c_str(), 0600), 0) << strerror(errno);
            stages_.push_back(stage);
        }
        EXPECT_EQ(rename(stages_[0].c_str(), path.c_str()), 0);
        // Started last, because serve reads the path, the count and the stages, which must not
        // change from here on.
        server_ = std::thread([this] { serve(); });
    }
    ~VanishingFifo() {
        // Waits until the server is done. An open for writing blocks until a reader comes, so the
        // test must open the path as often as served says or this join hangs.
        server_.join();
        // Stages already renamed onto the path no longer exist under these names, and their unlink
        // fails without notice; those left over from a server that stopped early are removed.
        for (const string &stage : stages_) unlink(stage.c_str());
        unlink(path_.c_str());
    }

private:
    void serve() {
        for (int k = 0; k < served_; ++k) {
            int fd = open(path_.c_str(), O_WRONLY);  // waits for the reader's opening
            if (fd < 0) return;
            bool whole = write(fd, "1 2\n", 4) == 4;
            // With served = 1 the first pass already takes the unlink branch, while the reader
            // still waits for the end of its data.
            if (k + 1 < served_)
                rename(stages_[k + 1].c_str(), path_.c_str());
            else
                unlink(path_.c_str());
            close(fd);
            if (!whole) return;
        }
    }
    string path_;
    int served_;
    vector<string> stages_;
    std::thread server_;
};

TEST_F(MatrixFiles, AFifoIsReadInOneOpening) {
    // The FIFO serves its bytes to one opening and then vanishes: a reader
    // that opened the path again would fail.
    const string fifo = dir_ + "/fifo";
    matrix_rec *m = nullptr;
    {
        // The end of the block joins the server thread, so its work is over before the matrix is
        // checked; m is declared outside to outlive it.
        VanishingFifo server(fifo, 1);
        m = matread(fifo.c_str());
    }
    EXPECT_EQ(m->nrows, 1);
    EXPECT_EQ(values(m), (vector<double>{1, 2}));
    destroy_matrix(m);
}

}  // namespace
