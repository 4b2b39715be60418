/* Gauss-Hermite rules for the standard normal density, computed.
 *
 * The orthonormal Hermite polynomials of the standard normal density obey
 *   p_0 = 1,  p_1 = x,  p_{j+1} = (x p_j - sqrt(j) p_{j-1}) / sqrt(j + 1),
 * so the nodes of the n-point rule are the eigenvalues of the symmetric
 * tridiagonal (Jacobi) matrix with zero diagonal and off-diagonal sqrt(j),
 * j = 1 .. n-1 (Golub and Welsch).  The eigenvalues come from the implicit
 * QL iteration and are then polished by Newton's method on p_n, whose
 * derivative is sqrt(n) p_{n-1}.  The weights are taken from the
 * Christoffel function, w_k = 1 / sum_{j<n} p_j(z_k)^2: a sum of positive
 * terms, so even the weights of the outermost nodes, which underflow the
 * eigenvector form long before, keep full relative accuracy. */
#include <math.h>

#include "hermite_rule.h"

namespace qb {

namespace {

/* The eigenvalues of the symmetric tridiagonal matrix with diagonal d and
 * off-diagonal e[1..n-1] (e[0] unused), by the implicit QL method with
 * Wilkinson's shift; d receives them, unordered.  Returns false if an
 * eigenvalue does not converge in 60 sweeps. */
bool tridiagonal_eigenvalues(double *d, double *e, int n) {
    for (int i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    for (int l = 0; l < n; ++l) {
        int sweeps = 0;
        int m;
        do {
            for (m = l; m < n - 1; ++m) {
                const double dd = fabs(d[m]) + fabs(d[m + 1]);
                if (fabs(e[m]) <= 1e-17 * dd) break;
            }
            if (m == l) break;
            if (++sweeps > 60) return false;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            int i;
            for (i = m - 1; i >= l; --i) {
                const double f = s * e[i], b = c * e[i];
                r = hypot(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            if (r == 0.0 && i >= l) continue;
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        } while (m != l);
    }
    return true;
}

/* p_{n-1}(x) and p_n(x) by the three-term recurrence; with sum2 given, also
 * sum_{j<n} p_j(x)^2. */
void orthonormal_hermite(int n, double x, double *p_prev, double *p_n, double *sum2) {
    double pm = 0.0, pj = 1.0, s = 1.0;
    for (int j = 0; j < n; ++j) {
        const double next = (x * pj - sqrt((double)j) * pm) / sqrt((double)(j + 1));
        pm = pj;
        pj = next;
        if (j + 1 < n) s += pj * pj;
    }
    *p_prev = pm;
    *p_n = pj;
    if (sum2 != nullptr) *sum2 = s;
}

/* Newton's method on p_n from an eigenvalue: it already holds about 15
 * digits, so a few steps reach the double nearest the root. */
double polish_node(int n, double x) {
    for (int step = 0; step < 4; ++step) {
        double pm, pn;
        orthonormal_hermite(n, x, &pm, &pn, nullptr);
        if (pm == 0.0) break;
        const double dx = pn / (sqrt((double)n) * pm);
        x -= dx;
        if (fabs(dx) <= 1e-16 * fabs(x)) break;
    }
    return x;
}

void sort_ascending(double *v, int n) {
    for (int i = 1; i < n; ++i) {
        const double x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

}  // namespace

bool hermite_rule(int n, double *z, double *w) {
    if (n < 1 || n > kMaxComputedPoints) return false;
    double e[kMaxComputedPoints];
    for (int j = 0; j < n; ++j) {
        z[j] = 0.0;
        e[j] = sqrt((double)j);
    }
    if (n > 1 && !tridiagonal_eigenvalues(z, e, n)) return false;
    sort_ascending(z, n);
    for (int k = 0; k < n; ++k) {
        z[k] = polish_node(n, z[k]);
        double pm, pn, s;
        orthonormal_hermite(n, z[k], &pm, &pn, &s);
        w[k] = 1.0 / s;
    }
    /* The rule is symmetric about 0: the mirror pairs are made equal bit
     * for bit, and an odd rule's middle node is exactly 0. */
    for (int k = 0; k < n / 2; ++k) {
        const int m = n - 1 - k;
        const double node = 0.5 * (z[m] - z[k]), weight = 0.5 * (w[k] + w[m]);
        z[k] = -node;
        z[m] = node;
        w[k] = w[m] = weight;
    }
    if (n % 2 == 1) {
        z[n / 2] = 0.0;
        double pm, pn, s;
        orthonormal_hermite(n, 0.0, &pm, &pn, &s);
        w[n / 2] = 1.0 / s;
    }
    return true;
}

}  // namespace qb
