// Helpers shared by the C++ tests: matrices from literals, capture of the
// library error at a recovery point, and captured standard streams.
#ifndef QUIBRA_TEST_SUPPORT_H
#define QUIBRA_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <setjmp.h>
#include <ctype.h>
#include <string.h>
#include <unistd.h>
#include <stdlib.h>
#include <fstream>
#include <sstream>

#include <initializer_list>
#include <string>
#include <vector>

#include "matrix/matrix.h"

// Probes compiled into the test core only (never into the shared library).
extern "C" {
// Makes the calling thread's k-th qb_malloc from now fail (k >= 1) or none
// (0); returns the number of allocations the thread made since its previous
// call.
long quibra_test_fail_allocation(long k);
// Blocks from qb_malloc that have not been given back to qb_free.
long quibra_test_live_blocks(void);
// The bytes of the largest qb_malloc request of the calling thread since
// its previous call.
size_t quibra_test_largest_block(void);
// Has fn(data) called on the calling thread when its chosen allocation
// comes (NULL: nothing); the allocation fails when fn returns non-zero and
// is made when it returns 0.
void quibra_test_before_failed_allocation(int (*fn)(void *), void *data);
}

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

// Inside a death test: send what the child writes on standard output to its
// standard error, where the death-test matcher reads it.
inline void stdout_to_stderr() {
    fflush(stdout);
    dup2(2, 1);
}

// The whole content of a file ("" if it cannot be read).
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a test that compares its output with a golden file produced, written
// as well to the directory that the environment variable QUIBRA_GOLDEN_OUT
// names, if it is set: the golden files are made anew from these copies,
// after a change of the inputs, by a build of the library whose outputs are
// known to be right.
inline void offer_golden(const std::string &name, const std::string &text) {
    const char *dir = getenv("QUIBRA_GOLDEN_OUT");
    if (dir == nullptr || *dir == '\0') return;
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out << text;
}

// Runs a test inside a fresh temporary directory, so that files written to
// the current directory (the fit's trace) stay apart across tests that run
// at the same time.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/quibra-test-XXXXXX";
        char *dir = mkdtemp(tmpl);
        path_ = dir ? dir : "/tmp";
        char *cwd = getcwd(nullptr, 0);
        previous_ = cwd ? cwd : "/";
        free(cwd);
        if (chdir(path_.c_str()) != 0) path_.clear();
    }
    ~ScratchDir() {
        if (chdir(previous_.c_str()) != 0) return;
        std::string cmd = "rm -rf '" + path_ + "'";
        if (!path_.empty()) (void)system(cmd.c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_, previous_;
};

// ---- allocation probes of the test core ----

// Makes the k-th allocation from now fail while in scope.
class FailingAllocation {
public:
    explicit FailingAllocation(long k) { quibra_test_fail_allocation(k); }
    ~FailingAllocation() { quibra_test_fail_allocation(0); }
    FailingAllocation(const FailingAllocation &) = delete;
    FailingAllocation &operator=(const FailingAllocation &) = delete;
};

// Counts the allocations made from its creation on.
class AllocationCounter {
public:
    AllocationCounter() { quibra_test_fail_allocation(0); }
    long made() { return quibra_test_fail_allocation(0); }
};

// ---- the library error and captured messages ----

// The last line of every library error: 40 characters, no formatting.
inline std::string library_error_line() { return "Brimtab library error Code , returning.\n"; }

struct Raised {
    int code;         // what reached the recovery point (1), or 0
    std::string err;  // everything written on standard error meanwhile
};

// Runs fn at a recovery point with standard error captured.
template <typename Fn>
Raised raised_by(Fn fn) {
    testing::internal::CaptureStderr();
    int code = code_at_recovery(fn);
    return Raised{code, testing::internal::GetCapturedStderr()};
}

// What fn writes on standard error (fn is expected to return).
template <typename Fn>
std::string stderr_of(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// A test name made of a description: "above the weight sum" gives
// "AboveTheWeightSum", "exact_marginal_q2.txt" gives "ExactMarginalQ2".
// Words are separated by spaces, underscores and hyphens; the text stops at
// a dot; other characters are left out.
inline std::string test_name(const std::string &text) {
    std::string name;
    bool word_start = true;
    for (char c : text) {
        if (c == '.') break;
        if (c == ' ' || c == '_' || c == '-') {
            word_start = true;
        } else if (isalnum((unsigned char)c)) {
            name += word_start ? (char)toupper((unsigned char)c) : c;
            word_start = false;
        }
    }
    return name;
}

// A death-test pattern that matches exactly the text given, nothing more.
inline std::string exactly(const std::string &text) {
    std::string re = "^";
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) re += '\\';
        re += c;
    }
    return re + "$";
}

}  // namespace qbtest

#endif
