// Random draws that come out the same with every C++ standard library.
// The raw output of std::mt19937 is fixed by the language standard, but the
// distributions of <random> are not: libstdc++ and libc++ turn the same
// engine output into different normal, uniform and binomial draws.  The
// transformations here are written out, so that the data of the tests, and
// the golden files of their fits, do not depend on the standard library.
// The normal draws go through log, sqrt and cos: golden files made from them
// assume glibc's libm.
#ifndef QUIBRA_PORTABLE_DRAWS_H
#define QUIBRA_PORTABLE_DRAWS_H

#include <math.h>
#include <stdint.h>

#include <random>

namespace qbtest {

class PortableDraws {
  public:
    explicit PortableDraws(uint32_t seed) : engine_(seed) {}

    // Uniform on (0, 1]: 53 random bits from two outputs of the engine, k in
    // [0, 2^53), as (k + 1) / 2^53, which is exact.
    double unit() {
        const uint64_t high = engine_() >> 5, low = engine_() >> 6;
        return (double)((high << 26) + low + 1) * 0x1p-53;
    }

    // Uniform on (lo, hi].
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }

    // A whole number from lo to hi, both included (the modulo's bias is
    // below 1e-9 for the small ranges of the tests).
    int integer(int lo, int hi) { return lo + (int)(engine_() % (uint32_t)(hi - lo + 1)); }

    // Standard normal, by Box and Muller's transformation of two uniforms
    // (one draw per pair).
    double normal() {
        const double u1 = unit(), u2 = unit();
        return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
    }

    // Binomial with n trials of success probability p, trial by trial.
    int binomial(int n, double p) {
        int successes = 0;
        for (int t = 0; t < n; ++t) successes += unit() <= p ? 1 : 0;
        return successes;
    }

  private:
    std::mt19937 engine_;
};

}  // namespace qbtest

#endif
