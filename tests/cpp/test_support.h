// Helpers shared by the C++ tests: matrices from literals, capture of the
// library error at a recovery point, and captured standard streams.
#ifndef QUIBRA_TEST_SUPPORT_H
#define QUIBRA_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <setjmp.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "matrix/matrix.h"

namespace qbtest {

// A new matrix holding the values row by row.
inline matrix_rec *make(int nrows, int ncols, std::initializer_list<double> values, int keep = MAT_TEMP) {
    matrix_rec *m = create_matrix(nrows, ncols, keep);
    int t = 0;
    for (double v : values) m->data[t++] = v;
    return m;
}

inline std::vector<double> values(const matrix_rec *m) {
    return std::vector<double>(m->data, m->data + (size_t)m->nrows * m->ncols);
}

inline uint64_t bits(double x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

// Runs fn with a recovery point registered.  Returns the code that reached
// the recovery point (1 for the library error), or 0 if fn returned.  fn
// must not own objects with destructors: the library error longjmps over it.
template <typename Fn>
int code_at_recovery(Fn fn) {
    static jmp_buf env;
    jmp_buf *previous = mat_set_recovery_point(&env);
    int code = setjmp(env);
    if (code == 0) fn();
    mat_set_recovery_point(previous);
    return code;
}

// The outcome of a call that may raise the library error: the code that
// reached the recovery point (0 if the call returned) and what the call wrote
// on standard error.
struct Raised {
    int code;
    std::string err;
};

template <typename Fn>
Raised raise_of(Fn fn) {
    testing::internal::CaptureStderr();
    int code = code_at_recovery(fn);
    return Raised{code, testing::internal::GetCapturedStderr()};
}

// The line that every library error ends with.
inline const char *library_error_line() { return "Brimtab library error Code , returning.\n"; }

// Inside a death test: send what the child writes on standard output to its
// standard error, where the death-test matcher reads it.
inline void stdout_to_stderr() {
    fflush(stdout);
    dup2(2, 1);
}

}  // namespace qbtest

#endif
