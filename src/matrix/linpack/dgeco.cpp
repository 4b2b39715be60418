/* DGECO: DGEFA's factorisation plus an estimate of the reciprocal of the
 * 1-norm condition number of A.
 *
 * RCOND = 1 / (||A||_1 * estimate of ||inverse(A)||_1), the estimate being
 * ||z|| / ||y|| where A z = y and trans(A) y = e.  The entries of e are +-1,
 * their signs chosen while solving trans(U) w = e so as to make w grow as
 * much as possible, which makes y rich in the direction that inverse(A)
 * magnifies most.  Then come the solves with trans(L), L and U.  The vectors
 * are rescaled along the way so that nothing overflows; ynorm follows each
 * rescaling of z, so that at the end ynorm / ||z||_1 with ||z||_1 = 1 is the
 * ratio sought.  All norms are 1-norms. */
#include <math.h>

#include "linpack.h"
#include "linpack_internal.h"

using namespace qb;

namespace {

/* Largest column sum of magnitudes. */
double one_norm(double *a, int ld, int order) {
    double norm = 0.0;
    for (int j = 1; j <= order; ++j) {
        const double colsum = dasumXXY_(&order, column(a, ld, j), &kUnitStride);
        if (colsum > norm) norm = colsum;
    }
    return norm;
}

void scale(int order, double s, double *z) { dscalXXY_(&order, &s, z, &kUnitStride); }

/* Scales z to unit 1-norm and returns the factor used. */
double normalise(int order, double *z) {
    const double s = 1.0 / dasumXXY_(&order, z, &kUnitStride);
    scale(order, s, z);
    return s;
}

/* trans(U) w = e, w left in z.  On entry to step k, z(j) for j >= k holds
 * the partial sum of U(i,j) w(i) over i < k.  e(k) takes the sign opposite
 * to z(k), then whichever of the two candidates w(k) = (+-e(k) - z(k)) /
 * U(k,k) makes the updated entries k+1..n larger in total is kept. */
void solve_upper_transposed(double *a, int ld, int order, double *z) {
    double ek = 1.0;
    for (int j = 0; j < order; ++j) z[j] = 0.0;
    for (int k = 1; k <= order; ++k) {
        const double *ck = column(a, ld, k);
        const double ukk = ck[k - 1];
        if (z[k - 1] != 0.0) {
            const double minus_zk = -z[k - 1];
            ek = d_sign(&ek, &minus_zk);
        }
        if (fabs(ek - z[k - 1]) > fabs(ukk)) {
            const double s = fabs(ukk) / fabs(ek - z[k - 1]);
            scale(order, s, z);
            ek = s * ek;
        }
        double wk = ek - z[k - 1];
        double wkm = -ek - z[k - 1];
        double s = fabs(wk);
        double sm = fabs(wkm);
        if (ukk != 0.0) {
            wk = wk / ukk;
            wkm = wkm / ukk;
        } else {
            wk = 1.0;
            wkm = 1.0;
        }
        if (k < order) {
            for (int j = k + 1; j <= order; ++j) {
                const double ukj = column(a, ld, j)[k - 1];
                sm = sm + fabs(z[j - 1] + wkm * ukj);
                z[j - 1] = z[j - 1] + wk * ukj;
                s = s + fabs(z[j - 1]);
            }
            if (s < sm) {
                const double t = wkm - wk;
                wk = wkm;
                for (int j = k + 1; j <= order; ++j) z[j - 1] = z[j - 1] + t * column(a, ld, j)[k - 1];
            }
        }
        z[k - 1] = wk;
    }
}

/* trans(L) y = w, from the last row up, undoing each pivot exchange after
 * its step. */
void solve_lower_transposed(double *a, int ld, int order, const int *ipvt, double *z) {
    for (int k = order; k >= 1; --k) {
        if (k < order) {
            const int below = order - k;
            z[k - 1] = z[k - 1] + ddotXXY_(&below, &column(a, ld, k)[k], &kUnitStride, &z[k],
                                           &kUnitStride);
        }
        if (fabs(z[k - 1]) > 1.0) scale(order, 1.0 / fabs(z[k - 1]), z);
        const int l = ipvt[k - 1];
        const double t = z[l - 1];
        z[l - 1] = z[k - 1];
        z[k - 1] = t;
    }
}

/* L v = y, pivot exchanges first; every rescaling of z is applied to
 * ynorm too, in the order in which it happens. */
void solve_lower(double *a, int ld, int order, const int *ipvt, double *z, double *ynorm) {
    for (int k = 1; k <= order; ++k) {
        const int l = ipvt[k - 1];
        const double t = z[l - 1];
        z[l - 1] = z[k - 1];
        z[k - 1] = t;
        if (k < order) {
            const int below = order - k;
            daxpyXXY_(&below, &t, &column(a, ld, k)[k], &kUnitStride, &z[k], &kUnitStride);
        }
        if (fabs(z[k - 1]) > 1.0) {
            const double s = 1.0 / fabs(z[k - 1]);
            scale(order, s, z);
            *ynorm = s * *ynorm;
        }
    }
}

/* U z = v, from the last row up; a zero U(k,k) gives z(k) = 1.  Rescalings
 * of z are applied to ynorm as in solve_lower. */
void solve_upper(double *a, int ld, int order, double *z, double *ynorm) {
    for (int k = order; k >= 1; --k) {
        double *ck = column(a, ld, k);
        const double ukk = ck[k - 1];
        if (fabs(z[k - 1]) > fabs(ukk)) {
            const double s = fabs(ukk) / fabs(z[k - 1]);
            scale(order, s, z);
            *ynorm = s * *ynorm;
        }
        if (ukk != 0.0) z[k - 1] = z[k - 1] / ukk;
        if (ukk == 0.0) z[k - 1] = 1.0;
        const double t = -z[k - 1];
        const int above = k - 1;
        daxpyXXY_(&above, &t, ck, &kUnitStride, z, &kUnitStride);
    }
}

}  // namespace

extern "C" {

int dgecoXXY_(double *a, const int *lda, const int *n, int *ipvt, double *rcond, double *z) {
    const int order = *n, ld = *lda;
    const double anorm = one_norm(a, ld, order);
    int info;
    dgefaXXY_(a, lda, n, ipvt, &info);

    solve_upper_transposed(a, ld, order, z);
    normalise(order, z);
    solve_lower_transposed(a, ld, order, ipvt, z);
    normalise(order, z);

    double ynorm = 1.0;
    solve_lower(a, ld, order, ipvt, z, &ynorm);
    ynorm = normalise(order, z) * ynorm;
    solve_upper(a, ld, order, z, &ynorm);
    ynorm = normalise(order, z) * ynorm;

    *rcond = anorm != 0.0 ? ynorm / anorm : 0.0;
    return 0;
}

}  // extern "C"
