/* A vector of counts (successes or trials) as the host holds it: doubles,
 * or int32 read as doubles where they are used, so that no double copy of
 * an integer column is made.  An int32 count converts to double exactly. */
#ifndef QUIBRA_COUNT_VIEW_H
#define QUIBRA_COUNT_VIEW_H

namespace qb {

struct CountView {
    const double *real = nullptr;
    const int *whole = nullptr; /* read where real is NULL */

    CountView() = default;
    CountView(const double *r) : real(r) {} /* NOLINT: doubles are the common case */
    CountView(const double *r, const int *w) : real(r != nullptr || w == nullptr ? r : nullptr), whole(w) {}

    bool present() const { return real != nullptr || whole != nullptr; }
    double operator[](long long row) const { return real != nullptr ? real[row] : (double)whole[row]; }

    /* Rows first .. first + m - 1 as doubles: the host's own where it holds
     * doubles, else converted into buffer (m elements). */
    const double *rows(long long first, int m, double *buffer) const {
        if (real != nullptr) return real + first;
        for (int j = 0; j < m; ++j) buffer[j] = (double)whole[first + j];
        return buffer;
    }
};

}  // namespace qb

#endif
