// The shared library keeps its calls to its own functions when the process
// already has other functions under the same names: a fit through
// dlopen/dlsym, with a hostile object loaded into the global scope first,
// is bit for bit the fit of the static test core, trace included.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fit_fixture.h"

using qbtest::HostBlock;
using qbtest::QuibraEntry;

namespace {

const char *const kInterposed[] = {"split", "logit", "stack", "sweep", "create_matrix", "luinv"};

std::string hex(double x) {
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)qbtest::bits(x));
    return buf;
}

// A fit of each model, to convergence: every output, as bits, and the
// trace of each fit.
std::string fits_through(QuibraEntry entry) {
    std::string record;
    for (int model : {1, 2}) {
        HostBlock h = qbtest::simulated_block(8, 1, model, 3, 10);
        remove("VUX2.out");
        h.call_with(entry);
        record += "model " + std::to_string(model) + " maxiter " + std::to_string(h.maxiter) + " tol " +
                  hex(h.tol) + " logL " + hex(h.logL) + "\n";
        for (auto v : {&h.beta, &h.alpha, &h.eta, &h.covariance}) {
            for (double x : *v) record += hex(x) + " ";
            record += "\n";
        }
        record += qbtest::read_file("VUX2.out");
    }
    return record;
}

// In a child process: the hostile object into the global scope, then the
// library, privately, and the fits through its entry point.  Returns what
// the child wrote, or a line that says why there is nothing to compare.
std::string fits_in_hostile_process() {
    int fd[2];
    if (pipe(fd) != 0) return "pipe failed";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        std::string out;
        void *hostile = dlopen(QUIBRA_HOSTILE_LIB, RTLD_NOW | RTLD_GLOBAL);
        if (hostile == nullptr) out = std::string("hostile object not loaded: ") + dlerror();
        for (const char *name : kInterposed)  // the hostile definitions are the ones found by name
            if (out.empty() && dlsym(RTLD_DEFAULT, name) != dlsym(hostile, name))
                out = std::string("the hostile ") + name + " is not the one found by name";
        void *lib = out.empty() ? dlopen(QUIBRA_SHARED_LIB, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (out.empty() && lib == nullptr) out = std::string("library not loaded: ") + dlerror();
        if (out.empty()) {
            auto entry = (QuibraEntry)dlsym(lib, "quibra");
            out = entry != nullptr ? fits_through(entry) : "no quibra in the library";
        }
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = write(fd[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
        _exit(0);
    }
    close(fd[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "\nthe hostile process did not end normally (status " + std::to_string(status) + ")";
    return out;
}

// The first line at which two records part, with both versions.
std::string first_difference(const std::string &a, const std::string &b) {
    size_t line = 1, from = 0;
    for (;;) {
        const size_t ea = a.find('\n', from), eb = b.find('\n', from);
        const std::string la = a.substr(from, ea == std::string::npos ? std::string::npos : ea - from);
        const std::string lb = b.substr(from, eb == std::string::npos ? std::string::npos : eb - from);
        if (la != lb || ea != eb)
            return "line " + std::to_string(line) + ":\n  hostile:   " + la + "\n  reference: " + lb;
        if (ea == std::string::npos) return "";
        from = ea + 1;
        ++line;
    }
}

}  // namespace

TEST(SymbolSafety, HostileGlobalNamesDoNotReachTheSharedLibrary) {
    qbtest::ScratchDir dir;
    const std::string reference = fits_through(quibra);  // the static test core
    // Both fits converge, so every output is compared.
    ASSERT_EQ(reference.find("logL c0c81c8000000000"), std::string::npos) << "a fit did not converge";
    const std::string hostile = fits_in_hostile_process();
    EXPECT_TRUE(hostile == reference) << first_difference(hostile, reference) << "\n"
                                      << (hostile.rfind("model ", 0) == 0 ? "" : hostile);
}
