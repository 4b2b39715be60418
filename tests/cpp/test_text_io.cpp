// Text input and output of matrices: the printed layout of the three
// printers, word counting, and matread's counting rules and failures.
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
    print(f);
    string out;
    rewind(f);
    for (int c; (c = getc(f)) != EOF;) out.push_back((char)c);
    fclose(f);
    return out;
}

matrix_rec *matrix_of(int nrows, int ncols, const vector<double> &v) {
    matrix_rec *m = create_matrix(nrows, ncols, MAT_KEEP);
    for (size_t t = 0; t < v.size(); ++t) m->data[t] = v[t];
    return m;
}

string c_format(const char *format, double x) {
    char buf[64];
    snprintf(buf, sizeof buf, format, x);
    return buf;
}

// The number next to 1e-05 on the side of zero.
const double kJustBelowBoundary = nextafter(1e-05, 0.0);

struct LayoutCase {
    const char *what;
    int nrows, ncols;
    vector<double> v;
    string fixed, scientific;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.what; }

class PrintedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrintedLayout, FmatdumpAndFmatdumpSNWriteRowsAsLines) {
    const LayoutCase &c = GetParam();
    matrix_rec *m = matrix_of(c.nrows, c.ncols, c.v);
    m->keep = MAT_TEMP;  // the printers never release, whatever the keep
    EXPECT_EQ(printed([&](FILE *f) { fmatdump(f, m); }), c.fixed);
    EXPECT_EQ(printed([&](FILE *f) { fmatdump_SN(f, m); }), c.scientific);
    EXPECT_EQ(values(m), c.v);
    destroy_matrix(m);
}

TEST_P(PrintedLayout, MatdumpWritesTheFixedLayoutOnStandardOutput) {
    const LayoutCase &c = GetParam();
    matrix_rec *m = matrix_of(c.nrows, c.ncols, c.v);
    testing::internal::CaptureStdout();
    matdump(m);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.fixed);
    destroy_matrix(m);
}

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
    [](const ::testing::TestParamInfo<LayoutCase> &info) {
        string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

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
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

struct WordCase {
    string bytes;
    int words;
};

// The bytes with the invisible ones escaped, and the count.
void PrintTo(const WordCase &c, std::ostream *os) {
    *os << '"';
    for (char ch : c.bytes) {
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
        char pattern[] = "/tmp/quibra_matread_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const string &p : files_) unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    string file_with(const string &bytes) {
        string path = dir_ + "/m" + std::to_string(files_.size()) + ".txt";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files_.push_back(path);
        return path;
    }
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

class MatreadShapes : public MatrixFiles, public ::testing::WithParamInterface<ReadCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Files, MatreadShapes,
    ::testing::Values(
        ReadCase{"square", "1 2\n3 4\n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"only the total is tested", "1 2 3\n4\n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"last line without newline", "1 2\n3 4", 1, 4, {1, 2, 3, 4}},
        ReadCase{"empty lines", "\n\n", 2, 0, {}},
        ReadCase{"empty file", "", 0, 0, {}},
        ReadCase{"blanks without newline", " \t  ", 0, 0, {}},
        ReadCase{"runs of blanks", "  1 \t 2\t\n\t3    4  \n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"carriage returns", "1 2\r\n3 4\r\n", 2, 2, {1, 2, 3, 4}},
        ReadCase{"number forms", "1e3 -2.5\n0x10 +.5\n", 2, 2, {1000, -2.5, 16, 0.5}},
        // Counting stops at the first NUL byte; so do the conversions.
        ReadCase{"nul after the rows", string("1 2\n3 4\n\0 5 6\n", 14), 2, 2, {1, 2, 3, 4}},
        ReadCase{"nul inside a line", string("1 2\n3\0 4\n", 9), 1, 3, {1, 2, 3}},
        ReadCase{"nul first", string("\0" "1 2\n", 5), 0, 0, {}},
        // A word that does not convert stops every later conversion at the
        // same place; those elements stay 0.
        ReadCase{"failed conversion", "1 x 3\n4 5 6\n", 2, 3, {1, 0, 0, 0, 0, 0}},
        ReadCase{"partly numeric words", "1,2 3\n", 1, 2, {1, 0}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) {
        string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(MatrixFiles, MatreadGivesTheSameMatrixBackThatFmatdumpWrote) {
    matrix_rec *m = matrix_of(2, 3, {1.5, -2, 0, 1e-07, 123.25, 7});
    const string path = path_in_dir("dump.txt");
    FILE *f = fopen(path.c_str(), "w");
    fmatdump_SN(f, m);
    fclose(f);
    matrix_rec *back = matread(path.c_str());
    EXPECT_EQ(back->nrows, 2);
    EXPECT_EQ(back->ncols, 3);
    EXPECT_EQ(values(back), values(m));
    destroy_matrix(back);
    destroy_matrix(m);
}

class MatreadShapeFailures : public MatrixFiles, public ::testing::WithParamInterface<string> {};

TEST_P(MatreadShapeFailures, ReportUnequalLinesAndRaise) {
    const string path = file_with(GetParam());
    qbtest::Raised r = raised_by([&] { matread(path.c_str()); });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, string("Unequal #s of numbers per line.\n") + qbtest::library_error_line());
}

INSTANTIATE_TEST_SUITE_P(Files, MatreadShapeFailures,
                         ::testing::Values("1 2\n3\n", "1 2 3\n4 5\n",
                                           "1 2 3",       // numbers but no newline
                                           "7",
                                           string("1 2\n3\n\0 4\n", 10)));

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
    VanishingFifo(const string &path, int served) : path_(path), served_(served) {
        for (int k = 0; k < served; ++k) {
            string stage = path + "." + std::to_string(k);
            EXPECT_EQ(mkfifo(stage.c_str(), 0600), 0) << strerror(errno);
            stages_.push_back(stage);
        }
        EXPECT_EQ(rename(stages_[0].c_str(), path.c_str()), 0);
        server_ = std::thread([this] { serve(); });
    }
    ~VanishingFifo() {
        server_.join();
        for (const string &stage : stages_) unlink(stage.c_str());
        unlink(path_.c_str());
    }

private:
    void serve() {
        for (int k = 0; k < served_; ++k) {
            int fd = open(path_.c_str(), O_WRONLY);  // waits for the reader's opening
            if (fd < 0) return;
            bool whole = write(fd, "1 2\n", 4) == 4;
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

class MatreadLaterOpening : public MatrixFiles, public ::testing::WithParamInterface<int> {};

TEST_P(MatreadLaterOpening, ThatFailsIsReportedLikeTheFirst) {
    const string fifo = dir_ + "/fifo";
    qbtest::Raised r{0, ""};
    string out;
    {
        VanishingFifo server(fifo, GetParam());
        testing::internal::CaptureStdout();
        r = raised_by([&] { matread(fifo.c_str()); });
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(out, "\nmatread: couldn't open " + fifo + ". Retry...\n");
    EXPECT_EQ(r.err, qbtest::library_error_line());
}

INSTANTIATE_TEST_SUITE_P(Passes, MatreadLaterOpening, ::testing::Values(1, 2));

TEST_F(MatrixFiles, AFifoServingEveryPassReadsNormally) {
    // The control for the test above: three openings served, three passes.
    const string fifo = dir_ + "/fifo";
    matrix_rec *m = nullptr;
    {
        VanishingFifo server(fifo, 3);
        m = matread(fifo.c_str());
    }
    EXPECT_EQ(m->nrows, 1);
    EXPECT_EQ(values(m), (vector<double>{1, 2}));
    destroy_matrix(m);
}

}  // namespace
