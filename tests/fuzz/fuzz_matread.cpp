// libFuzzer target: matread over arbitrary file contents.  Each input is
// written to one scratch file, read back with a recovery point registered,
// and the result checked for the shape and ownership matread promises and
// then freed.  A library error (a malformed file) is a normal outcome, but
// never for a file whose rows all have the same number of words when every
// word is a number: such a file must be read.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "matrix/matrix.h"

namespace {

char g_path[] = "/tmp/quibra_fuzz_matread_XXXXXX";

void remove_scratch_file() { unlink(g_path); }

bool write_scratch_file(const uint8_t *data, size_t size) {
    FILE *f = fopen(g_path, "wb");
    if (f == nullptr) return false;
    const bool whole = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && whole;
}

// The text that matread reads: the bytes before the first NUL.
size_t text_size(const uint8_t *data, size_t size) {
    const void *nul = memchr(data, 0, size);
    return nul != nullptr ? (size_t)((const uint8_t *)nul - data) : size;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The words of a line, its newline and the carriage return of a CRLF
// ending left out.
std::vector<std::string> words_of_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Every line ended by a newline is a row, and so is an unterminated last
// line with a word.
std::vector<std::vector<std::string>> rows_of(const uint8_t *data, size_t size) {
    const std::string text((const char *)data, text_size(data, size));
    std::vector<std::vector<std::string>> rows;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        const bool open = end == std::string::npos;
        if (open) end = text.size();
        std::vector<std::string> words = words_of_line(text.substr(start, end - start));
        if (open && words.empty()) break;
        rows.push_back(words);
        start = end + 1;
    }
    return rows;
}

bool is_number(const std::string &word, double *value) {
    char *stop = nullptr;
    *value = strtod(word.c_str(), &stop);
    return stop == word.c_str() + word.size();
}

// Whether the file is one matread must read: rows of equal length, every
// word a number.
bool well_formed(const std::vector<std::vector<std::string>> &rows) {
    double v;
    for (const auto &row : rows) {
        if (row.size() != rows[0].size()) return false;
        for (const std::string &w : row)
            if (!is_number(w, &v)) return false;
    }
    return true;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

void check_result(const matrix_rec *m, const std::vector<std::vector<std::string>> &rows) {
    if (!well_formed(rows)) __builtin_trap();  // a malformed file was accepted
    const size_t cols = rows.empty() ? 0 : rows[0].size();
    if (m->keep != MAT_KEEP || m->nrows < 0 || m->ncols < 0) __builtin_trap();
    if ((size_t)m->nrows != rows.size() || (size_t)m->ncols != cols) __builtin_trap();
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < cols; ++j) {
            double v;
            is_number(rows[i][j], &v);
            if (!same_bits(m->data[i * cols + j], v)) __builtin_trap();
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int fd = mkstemp(g_path);
    if (fd < 0) {
        perror("fuzz_matread: mkstemp");
        abort();
    }
    close(fd);
    atexit(remove_scratch_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!write_scratch_file(data, size)) abort();
    static jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    /* Decoded before the recovery point is taken: the longjmp of a library
     * error must not skip the destructors of these vectors. */
    const std::vector<std::vector<std::string>> rows = rows_of(data, size);
    if (setjmp(env) == 0) {
        matrix_rec *m = matread(g_path);
        check_result(m, rows);
        destroy_matrix(m);
    } else if (well_formed(rows)) {
        __builtin_trap();  // a well-formed file was refused
    }
    mat_set_recovery_point(previous);
    return 0;
}
