// libFuzzer target for the fitting entry point.
//
// The input bytes are decoded into a small argument block whose vectors
// have exactly the lengths that dims promises: up to a few dozen
// observations, doubles that include NaN, infinities, huge and denormal
// values, negative and fractional counts, successes above the trials,
// repeated and interleaved cluster identifiers, both models (and sometimes
// a rejected one), every supported rule size (and sometimes an unsupported
// one), a small iteration limit, and a cluster count that is sometimes
// wrong.  Some inputs also make one
// chosen allocation of the fit fail.
//
// Besides the sanitizers, every call is checked against the contract of
// the entry point: the input vectors are never written; a rejected block or
// a library error writes maxiter = 0 and nothing else; a fit writes an
// iteration count within the limit, and logL and covariance only when the
// returned tol is below the tolerance passed in.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "estimator/quibra.h"

extern "C" long quibra_test_fail_allocation(long k);

namespace {

const int kMaxObs = 40;
const int kMaxP = 4;
const int kMaxQ = 3;
const int kRules[] = {3, 5, 10, 20, 50};

// Values that push the arithmetic to its edges.
const double kSpecial[] = {
    NAN, -NAN, INFINITY, -INFINITY, DBL_MAX, -DBL_MAX, 1e300, -1e300, 1e30, -1e30,
    710.0, -745.0, 40.0, -40.0, DBL_MIN, -DBL_MIN, 4.9406564584124654e-324, 1e-300,
    0.0, -0.0, 2147483648.0, -2147483649.0, 2147483647.5, 0.5, -0.5, 1.0, -1.0,
};

double special(FuzzedDataProvider &in) {
    return kSpecial[in.ConsumeIntegralInRange<size_t>(0, sizeof kSpecial / sizeof kSpecial[0] - 1)];
}

double raw_bits(FuzzedDataProvider &in) {
    uint64_t u = in.ConsumeIntegral<uint64_t>();
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}

// A covariate, coefficient or starting value: mostly moderate, sometimes
// extreme, sometimes any bit pattern.
double any_value(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return special(in);
        case 1: return raw_bits(in);
        case 2: return in.ConsumeIntegralInRange<int>(-3, 3);
        default: return in.ConsumeIntegralInRange<int>(-128, 127) / 16.0;
    }
}

// A count of successes or trials: mostly a small whole number, sometimes
// negative, fractional or extreme.
double any_count(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return special(in);
        case 1: return -in.ConsumeIntegralInRange<int>(1, 5);
        case 2: return in.ConsumeIntegralInRange<int>(0, 40) / 4.0;
        default: return in.ConsumeIntegralInRange<int>(0, 6);
    }
}

// The next cluster identifier: mostly the previous one again, or one of a
// few small whole numbers (so identifiers come back after others), and
// sometimes a fractional, non-finite or out-of-range value.
double next_id(FuzzedDataProvider &in, double previous) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return special(in);
        case 1: return in.ConsumeIntegralInRange<int>(-8, 8) / 4.0;
        case 2:
        case 3:
        case 4: return in.ConsumeIntegralInRange<int>(0, 4);
        default: return previous;
    }
}

// The number of runs of equal identifiers, by the rule of the partition:
// a run's key is its first value truncated toward zero to a 32-bit integer,
// and a later value stays in the run when it equals the key as a double.
int count_runs(const std::vector<double> &id) {
    if (id.empty()) return 0;
    auto key_of = [](double x) {
        return (x > -2147483649.0 && x < 2147483648.0) ? trunc(x) : NAN;
    };
    int runs = 1;
    double key = key_of(id[0]);
    for (size_t i = 1; i < id.size(); ++i)
        if (!(id[i] == key)) {
            key = key_of(id[i]);
            ++runs;
        }
    return runs;
}

struct Block {
    std::vector<double> id, y, n, X, beta, Z, alpha, eta, covariance, beta_aux;
    int model = 2;
    int dims[5] = {0, 0, 0, 0, 0};
    double lambda = 0.0, logL = 0.0, tol = 0.0;
    int maxiter = 1;
    bool valid = false;  // whether the entry point should accept the block

    void call() {
        quibra(id.data(), y.data(), n.data(), X.data(), beta.data(), Z.data(), alpha.data(), &model,
               eta.data(), dims, &lambda, &logL, &maxiter, &tol, covariance.data(), beta_aux.data());
    }
};

std::vector<double> values(FuzzedDataProvider &in, size_t count, double (*pick)(FuzzedDataProvider &)) {
    std::vector<double> v(count);
    for (double &x : v) x = pick(in);
    return v;
}

// Room for at least one element, so that data() is never null.
void pad(std::vector<double> &v) {
    if (v.empty()) v.push_back(-4242.0);
}

// Every y a whole number from 0 to its n, every n a whole number >= 0.
bool binomial_counts(const std::vector<double> &y, const std::vector<double> &n) {
    for (size_t i = 0; i < y.size(); ++i)
        if (!(isfinite(n[i]) && n[i] == floor(n[i]) && n[i] >= 0 && isfinite(y[i]) &&
              y[i] == floor(y[i]) && y[i] >= 0 && y[i] <= n[i]))
            return false;
    return true;
}

Block decode(FuzzedDataProvider &in) {
    Block b;
    const int shape = in.ConsumeIntegral<uint8_t>();
    const bool long_fit = (shape & 0x80) != 0;  // reaches the observed information
    const int max_obs = long_fit ? 8 : kMaxObs;

    int model = 1 + (shape & 1);
    if ((shape & 0x0e) == 0x0e) model = in.ConsumeIntegralInRange<int>(-1, 3);
    int p = in.ConsumeIntegralInRange<int>(0, long_fit ? 2 : kMaxP);
    int q = in.ConsumeIntegralInRange<int>(0, long_fit ? 1 : kMaxQ);
    const int nobs = in.ConsumeIntegralInRange<int>(0, max_obs);
    const int nquad = kRules[in.ConsumeIntegralInRange<int>(0, 4)];

    double previous = 1.0;
    for (int i = 0; i < nobs; ++i) {
        previous = next_id(in, previous);
        b.id.push_back(previous);
    }
    b.y = values(in, nobs, any_count);
    b.n = values(in, nobs, any_count);
    if (in.ConsumeBool())  // every count sound: y within 0 .. n
        for (int i = 0; i < nobs; ++i) {
            b.n[i] = fabs(trunc(fmod(b.n[i], 8.0)));
            if (!(b.n[i] == b.n[i])) b.n[i] = 1.0;
            b.y[i] = b.y[i] > 0.0 && b.y[i] <= b.n[i] ? trunc(b.y[i]) : 0.0;
        }
    b.X = values(in, (size_t)nobs * p, any_value);
    b.Z = values(in, (size_t)nobs * q, any_value);
    b.beta = values(in, p, any_value);
    b.alpha = values(in, q, any_value);
    b.eta = values(in, nobs, any_value);
    b.beta_aux = values(in, p, any_value);

    const int runs = count_runs(b.id);
    int nclust = runs;
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: nclust = runs + 1; break;
        case 1: nclust = runs - 1; break;
        case 2: nclust = in.ConsumeIntegralInRange<int>(-3, 50); break;
        default: break;
    }
    // Now and then a negative size, no parameters at all or a rule size the
    // library does not carry; the vectors keep the lengths of the sound sizes.
    const int bad = in.ConsumeIntegralInRange<int>(0, 31);
    int dims_p = p, dims_q = q, dims_nobs = nobs, dims_nquad = nquad;
    if (bad == 1) dims_p = -1 - in.ConsumeIntegralInRange<int>(0, 5);
    if (bad == 2) dims_q = -1;
    if (bad == 3) dims_nobs = -1;
    if (bad == 4) dims_p = dims_q = 0;
    if (bad == 5) dims_nquad = nquad + 1;

    b.model = model;
    b.dims[0] = dims_p;
    b.dims[1] = dims_q;
    b.dims[2] = dims_nquad;
    b.dims[3] = dims_nobs;
    b.dims[4] = nclust;
    b.lambda = in.ConsumeBool() ? special(in) : in.ConsumeIntegralInRange<int>(0, 20) / 10.0;
    b.tol = in.ConsumeBool() ? special(in) : pow(10.0, -in.ConsumeIntegralInRange<int>(0, 12));
    b.maxiter = long_fit ? in.ConsumeIntegralInRange<int>(15, 17) : in.ConsumeIntegralInRange<int>(-1, 5);
    b.logL = -12345.0;
    const int npar = dims_p >= 0 && dims_q >= 0 ? dims_p + dims_q : 0;
    b.covariance.assign((size_t)npar * npar, -777.0);

    b.valid = (model == 1 || model == 2) && dims_p >= 0 && dims_q >= 0 && dims_nobs > 0 &&
              nclust >= 0 && dims_p + dims_q > 0 && nclust == runs && dims_nquad == nquad &&
              b.lambda >= 0.0 && isfinite(b.lambda) && binomial_counts(b.y, b.n);
    for (auto *v : {&b.id, &b.y, &b.n, &b.X, &b.beta, &b.Z, &b.alpha, &b.eta, &b.covariance, &b.beta_aux})
        pad(*v);
    return b;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Reported through the sanitizers' own channel as well, which stays open
// when the fuzzer runs with its standard error closed (-close_fd_mask).
[[noreturn]] void fail(const char *what) {
    char line[200];
    snprintf(line, sizeof line, "fuzz_quibra: contract broken: %s", what);
    fprintf(stderr, "%s\n", line);
    __sanitizer_report_error_summary(line);
    abort();
}

void check(const Block &before, const Block &after, bool allocation_failed) {
    // Arguments that are only read.
    if (!same_bits(after.id, before.id) || !same_bits(after.y, before.y) ||
        !same_bits(after.n, before.n) || !same_bits(after.X, before.X) ||
        !same_bits(after.Z, before.Z) || !same_bits(after.beta_aux, before.beta_aux) ||
        memcmp(after.dims, before.dims, sizeof after.dims) != 0 || after.model != before.model ||
        !same_bits(after.lambda, before.lambda))
        fail("an input vector was written");

    const bool untouched = same_bits(after.beta, before.beta) && same_bits(after.alpha, before.alpha) &&
                           same_bits(after.eta, before.eta) && same_bits(after.covariance, before.covariance) &&
                           same_bits(after.logL, before.logL) && same_bits(after.tol, before.tol);
    if (!before.valid || allocation_failed) {
        if (after.maxiter != 0) fail("no fit was possible, yet maxiter is not 0");
        if (!untouched) fail("no fit was made, yet a result vector was written");
        return;
    }
    const int limit = before.maxiter < 1 ? 1 : before.maxiter;
    if (after.maxiter < 1 || after.maxiter > limit) fail("iteration count outside 1 .. limit");
    const bool converged = after.tol < before.tol;
    if (!converged && !(same_bits(after.logL, before.logL) && same_bits(after.covariance, before.covariance)))
        fail("logL or covariance written without convergence");
    if (!converged && after.maxiter != limit) fail("stopped before the limit without converging");
}

// The scratch directory changes the meaning of relative paths, so the
// corpus paths on the command line are made absolute at start-up, and
// crash reproducers go to the directory the fuzzer was started in.
void absolute_paths(int *argc, char ***argv) {
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return;
    char **args = (char **)calloc((size_t)*argc + 2, sizeof(char *));
    bool have_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        char *arg = (*argv)[i];
        if (strncmp(arg, "-artifact_prefix=", 17) == 0) have_prefix = true;
        char *resolved = i > 0 && arg[0] != '-' ? realpath(arg, nullptr) : nullptr;
        args[i] = resolved != nullptr ? resolved : arg;
    }
    int count = *argc;
    if (!have_prefix) {
        static const char kFlag[] = "-artifact_prefix=";
        char *prefix = (char *)malloc(sizeof kFlag + strlen(cwd) + 1);
        sprintf(prefix, "%s%s/", kFlag, cwd);
        args[count++] = prefix;
    }
    free(cwd);
    *argc = count;
    *argv = args;  // lives as long as the process
}

char g_scratch[] = "/tmp/fuzz-quibra-XXXXXX";

void remove_scratch() {
    if (chdir("/") != 0) return;
    char trace[sizeof g_scratch + 16];
    snprintf(trace, sizeof trace, "%s/VUX2.out", g_scratch);
    unlink(trace);
    rmdir(g_scratch);
}

/* Every fit writes its trace into the current directory, so the process
 * moves into a directory of its own before its first fit.  (Not at
 * start-up: with -jobs the parent process runs no input, and the logs of
 * its jobs stay where it was started.) */
void enter_scratch() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    if (mkdtemp(g_scratch) == nullptr || chdir(g_scratch) != 0) {
        perror("fuzz_quibra: scratch directory");
        exit(1);
    }
    atexit(remove_scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    absolute_paths(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    enter_scratch();
    FuzzedDataProvider in(data, size);
    Block block = decode(in);
    // One input in four makes one allocation of the fit fail.
    long fail_at = 0;
    if (in.remaining_bytes() >= 2 && in.ConsumeIntegralInRange<int>(0, 3) == 0)
        fail_at = 1 + in.ConsumeIntegralInRange<long>(0, 4000);
    const Block before = block;
    quibra_test_fail_allocation(fail_at);
    block.call();
    const long seen = quibra_test_fail_allocation(0);
    check(before, block, fail_at > 0 && seen >= fail_at);
    return 0;
}
