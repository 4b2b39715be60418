/* Text input and output of matrices. */
#include <limits.h>
#include <math.h>
#include <stdio.h>

#include "mat_internal.h"

using namespace qb;

namespace {

/* One formatted print per element, the separator passed as the character
 * argument: a newline after the last element of a row, a space otherwise. */
template <typename Format, typename Print>
void dump_elements(const matrix_rec *m, Format format_of, Print print) {
    const long long count = element_count(m);
    for (long long t = 0; t < count; ++t) {
        char sep = (t % m->ncols == m->ncols - 1) ? '\n' : ' ';
        print(format_of(m->data[t]), m->data[t], sep);
    }
}

/* The element printer onto a client's stream. */
struct StreamPrint {
    FILE *stream;
    void operator()(const char *format, double x, char sep) const { fprintf(stream, format, x, sep); }
};

/* Four decimals, switching to the exponent form for tiny non-zero values. */
const char *fixed_or_exponent(double x) {
    double a = fabs(x);
    return (a > 0.0 && a < 1e-05) ? "%.4le%c" : "%.4lf%c";
}

/* Words are maximal runs of anything but these three; carriage returns
 * and other control characters belong to words. */
bool separates_words(int c) { return c == ' ' || c == '\t' || c == '\n'; }

/* Both counts read up to the end of the stream, a read failure or the first
 * NUL byte, whichever comes first. */
int next_counted_char(FILE *stream) {
    int c = getc(stream);
    return c == '\0' ? EOF : c;
}

long long count_words(FILE *stream) {
    long long count = 0;
    bool inside_word = false;
    for (int c; (c = next_counted_char(stream)) != EOF;) {
        if (separates_words(c)) {
            inside_word = false;
        } else if (!inside_word) {
            ++count;
            inside_word = true;
        }
    }
    return count;
}

long long count_newlines(FILE *stream) {
    long long count = 0;
    for (int c; (c = next_counted_char(stream)) != EOF;)
        if (c == '\n') ++count;
    return count;
}

/* Each pass of matread opens the file anew; any opening that fails is
 * reported the same way. */
FILE *open_matrix_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        out_printf("\nmatread: couldn't open %s. Retry...\n", path);
        library_error();
    }
    return f;
}

/* Rows are lines, columns the quotient of the numbers by the rows.  A file
 * without any newline has no rows: it is a valid (empty) matrix only when it
 * holds no numbers either. */
void shape_of_numbers(long long lines, long long numbers, long long *ncols) {
    const bool even = lines == 0 ? numbers == 0 : numbers % lines == 0;
    if (!even) {
        err_puts("Unequal #s of numbers per line.\n");
        library_error();
    }
    *ncols = lines == 0 ? 0 : numbers / lines;
}

/* The third pass: one "%lf" conversion per element, row by row.  A failed
 * conversion leaves its element at the 0.0 of the fresh matrix and the next
 * one starts where it stopped, so the conversions never reach past the
 * elements of m. */
void read_elements(FILE *f, matrix_rec *m) {
    const long long count = element_count(m);
    for (long long t = 0; t < count; ++t)
        if (fscanf(f, "%lf", &m->data[t]) != 1) continue;
}

}  // namespace

extern "C" {

int wc(FILE *stream) {
    const long long count = count_words(stream);
    return count > INT_MAX ? INT_MAX : (int)count;
}

matrix_rec *matread(const char *path) {
    FILE *f = open_matrix_file(path);
    const long long lines = count_newlines(f);
    fclose(f);

    f = open_matrix_file(path);
    const long long numbers = count_words(f);
    fclose(f);

    long long ncols = 0;
    shape_of_numbers(lines, numbers, &ncols);
    if (lines > INT_MAX || ncols > INT_MAX)
        create_matrix_failed(lines > INT_MAX ? INT_MAX : (int)lines,
                             ncols > INT_MAX ? INT_MAX : (int)ncols);

    /* The file is opened before the matrix is made, so that a failed opening
     * leaves nothing allocated, and closed before a failed allocation raises. */
    f = open_matrix_file(path);
    matrix_rec *m = try_create_matrix((int)lines, (int)ncols, MAT_KEEP);
    if (m == nullptr) {
        fclose(f);
        create_matrix_failed((int)lines, (int)ncols);
    }
    read_elements(f, m);
    fclose(f);
    return m;
}

void fmatdump(FILE *stream, matrix_rec *m) { dump_elements(m, fixed_or_exponent, StreamPrint{stream}); }

void matdump(matrix_rec *m) {
    dump_elements(m, fixed_or_exponent,
                  [](const char *format, double x, char sep) { out_printf(format, x, sep); });
}

void fmatdump_SN(FILE *stream, matrix_rec *m) {
    dump_elements(m, [](double) { return "%.6le%c"; }, StreamPrint{stream});
}

}  // extern "C"
