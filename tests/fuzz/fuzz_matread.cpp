// libFuzzer target: matread over arbitrary file contents.  Each input is
// written to one scratch file, read back with a recovery point registered,
// and the result checked for the shape and ownership matread promises and
// then freed.  A library error (shape failure) is a normal outcome.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

// Rows are the newlines before the first NUL byte; a matrix needs at least
// one word per column and row.
size_t newlines_before_nul(const uint8_t *data, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < size && data[i] != 0; ++i) n += data[i] == '\n';
    return n;
}

void check_result(const matrix_rec *m, const uint8_t *data, size_t size) {
    if (m->keep != MAT_KEEP || m->nrows < 0 || m->ncols < 0) __builtin_trap();
    if ((size_t)m->nrows != newlines_before_nul(data, size)) __builtin_trap();
    if ((size_t)m->nrows * (size_t)m->ncols > size) __builtin_trap();
    // Touch every element, so that the sanitizer sees any short array.
    volatile double sink = 0.0;
    for (long long t = 0; t < (long long)m->nrows * m->ncols; ++t) sink = sink + m->data[t];
    (void)sink;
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
    if (setjmp(env) == 0) {
        matrix_rec *m = matread(g_path);
        check_result(m, data, size);
        destroy_matrix(m);
    }
    mat_set_recovery_point(previous);
    return 0;
}
