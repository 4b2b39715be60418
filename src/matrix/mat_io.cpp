/* Text input and output of matrices. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* wc reads up to the end of the stream, a read failure or the first NUL
 * byte, whichever comes first. */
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

/* ---- matread ---- */

/* The bytes of a matrix file up to its end, a read failure or its first
 * NUL byte, followed by one NUL of our own. */
struct FileText {
    char *bytes;
    size_t size;
};

FILE *open_matrix_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        out_printf("\nmatread: couldn't open %s. Retry...\n", path);
        library_error();
    }
    return f;
}

/* Moves the text into a block of `capacity` bytes; false when it cannot be
 * had, the old block then still being the text's. */
bool grow_text(FileText *text, size_t capacity) {
    char *bigger = (char *)qb_malloc(capacity);
    if (bigger == nullptr) return false;
    if (text->size > 0) memcpy(bigger, text->bytes, text->size);
    qb_free(text->bytes);
    text->bytes = bigger;
    return true;
}

/* The whole file in one opening, so that a pipe or a file that changes
 * under the reader is read once, consistently.  False (nothing held) when
 * the memory cannot be had. */
bool read_text(FILE *f, FileText *text, size_t *wanted) {
    size_t capacity = 4096;
    text->bytes = nullptr;
    text->size = 0;
    *wanted = capacity;
    if (!grow_text(text, capacity)) return false;
    for (;;) {
        const size_t got = fread(text->bytes + text->size, 1, capacity - 1 - text->size, f);
        const char *nul = (const char *)memchr(text->bytes + text->size, '\0', got);
        if (nul != nullptr) {
            text->size = (size_t)(nul - text->bytes);
            break;
        }
        text->size += got;
        if (text->size < capacity - 1) break;  /* end of file or a read failure */
        *wanted = capacity * 2;
        if (*wanted < capacity || !grow_text(text, *wanted)) {
            qb_free(text->bytes);
            text->bytes = nullptr;
            return false;
        }
        capacity = *wanted;
    }
    text->bytes[text->size] = '\0';
    return true;
}

/* What is wrong with a matrix file, and where (rows and columns from 1). */
enum LayoutFault { LAYOUT_OK, LAYOUT_NOT_A_NUMBER, LAYOUT_SHORT_ROW, LAYOUT_LONG_ROW };

struct Layout {
    long long nrows = 0, ncols = 0;
    LayoutFault fault = LAYOUT_OK;
    long long row = 0, col = 0;  /* the place of the fault */
    long long found = 0;         /* the numbers of a short row */
    const char *word = nullptr;  /* the word that is not a number */
    size_t word_len = 0;
};

/* A word is a number when strtod converts all of it: the conversions of
 * "%lf", with nothing left over. */
bool word_value(char *word, char *word_end, double *value) {
    const char saved = *word_end;
    *word_end = '\0';
    char *stop = nullptr;
    *value = strtod(word, &stop);
    *word_end = saved;
    return stop == word_end;
}

bool fault_at(Layout *layout, LayoutFault fault, long long row, long long col) {
    layout->fault = fault;
    layout->row = row;
    layout->col = col;
    return false;
}

/* The end of a line's numbers: before its newline (end) and before the
 * carriage return of a CRLF ending. */
char *numbers_end(char *begin, char *end) { return end > begin && end[-1] == '\r' ? end - 1 : end; }

/* Whether a line holds anything but blanks. */
bool holds_a_word(char *begin, char *end) {
    end = numbers_end(begin, end);
    for (; begin < end; ++begin)
        if (*begin != ' ' && *begin != '\t') return true;
    return false;
}

/* One line's numbers, from begin to its newline (end), stored from out
 * when out is not null.  The first row fixes the number of columns; every
 * later row must have that many. */
bool walk_row(char *begin, char *end, long long row, double *out, Layout *layout) {
    end = numbers_end(begin, end);
    long long col = 0;
    for (char *c = begin;;) {
        while (c < end && (*c == ' ' || *c == '\t')) ++c;
        if (c == end) break;
        char *word = c;
        while (c < end && *c != ' ' && *c != '\t') ++c;
        ++col;
        if (row > 1 && col > layout->ncols) return fault_at(layout, LAYOUT_LONG_ROW, row, col);
        double value = 0.0;
        if (!word_value(word, c, &value)) {
            layout->word = word;
            layout->word_len = (size_t)(c - word);
            return fault_at(layout, LAYOUT_NOT_A_NUMBER, row, col);
        }
        if (out != nullptr) out[(row - 1) * layout->ncols + (col - 1)] = value;
    }
    if (row == 1) layout->ncols = col;
    if (col < layout->ncols) {
        layout->found = col;
        return fault_at(layout, LAYOUT_SHORT_ROW, row, col + 1);
    }
    return true;
}

/* Every line ended by a newline is a row, and so is a last line without
 * one when it holds a number; a last line of blanks only is not.  With out
 * null, finds the shape; with out pointing at the elements of a matrix of
 * that shape, fills them. */
bool walk_rows(const FileText &text, double *out, Layout *layout) {
    char *c = text.bytes, *end = text.bytes + text.size;
    long long row = 0;
    while (c < end) {
        char *newline = (char *)memchr(c, '\n', (size_t)(end - c));
        char *line_end = newline != nullptr ? newline : end;
        if (newline == nullptr && !holds_a_word(c, end)) break;
        if (!walk_row(c, line_end, ++row, out, layout)) return false;
        layout->nrows = row;
        c = newline != nullptr ? newline + 1 : end;
    }
    return true;
}

/* The word that is not a number, as it can be shown on one line: at most
 * 40 characters, anything unprintable as '?'. */
void printable_word(const Layout &layout, char *shown, size_t room) {
    const size_t limit = 40;
    size_t n = 0;
    for (; n < layout.word_len && n < limit && n + 4 < room; ++n) {
        const unsigned char ch = (unsigned char)layout.word[n];
        shown[n] = (ch >= 0x20 && ch < 0x7f) ? (char)ch : '?';
    }
    if (n < layout.word_len) {
        memcpy(shown + n, "...", 3);
        n += 3;
    }
    shown[n] = '\0';
}

/* The messages of a malformed file; the text is still held, as the word
 * shown lives in it.  An unequal row first gets the line that has always
 * reported the shape, then the place. */
void report_layout(const char *path, const Layout &layout) {
    if (layout.fault == LAYOUT_NOT_A_NUMBER) {
        char shown[48];
        printable_word(layout, shown, sizeof shown);
        err_printf("matread: %s, row %lld, column %lld (counting from 1): \"%s\" is not a number.\n",
                   path, layout.row, layout.col, shown);
        return;
    }
    err_puts("Unequal #s of numbers per line.\n");
    if (layout.fault == LAYOUT_SHORT_ROW)
        err_printf("matread: %s, row %lld, column %lld (counting from 1): the row ends after %lld "
                   "number%s, but row 1 has %lld.\n",
                   path, layout.row, layout.col, layout.found, layout.found == 1 ? "" : "s",
                   layout.ncols);
    else
        err_printf("matread: %s, row %lld, column %lld (counting from 1): the row has more "
                   "numbers than the %lld of row 1.\n",
                   path, layout.row, layout.col, layout.ncols);
}

}  // namespace

extern "C" {

int wc(FILE *stream) {
    const long long count = count_words(stream);
    return count > INT_MAX ? INT_MAX : (int)count;
}

matrix_rec *matread(const char *path) {
    FILE *f = open_matrix_file(path);
    FileText text;
    size_t wanted = 0;
    const bool held = read_text(f, &text, &wanted);
    fclose(f);
    if (!held) {
        err_printf("matread: cannot allocate %zu bytes to read %s.\n", wanted, path);
        library_error();
    }

    /* Everything held is released before a raise, since the library error
     * runs no clean-up of its own. */
    Layout layout;
    if (!walk_rows(text, nullptr, &layout)) {
        report_layout(path, layout);
        qb_free(text.bytes);
        library_error();
    }
    const long long nrows = layout.nrows, ncols = layout.ncols;
    matrix_rec *m = nrows > INT_MAX || ncols > INT_MAX
                        ? nullptr
                        : try_create_matrix((int)nrows, (int)ncols, MAT_KEEP);
    if (m == nullptr) {
        qb_free(text.bytes);
        create_matrix_failed(nrows > INT_MAX ? INT_MAX : (int)nrows,
                             ncols > INT_MAX ? INT_MAX : (int)ncols);
    }
    Layout filled;
    filled.ncols = ncols;
    walk_rows(text, m->data, &filled);
    qb_free(text.bytes);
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
