// How many points the fixed rule of the deconvolution and of the marginal
// means needs: the largest relative error of mu and of 1 - mu of the
// n-point Gauss-Hermite average of antilogit(eta + sigma z), over eta in
// [-8, 5], against the integral by the trapezoid rule on a fine grid in
// long double (spectrally accurate for this smooth, fast-decaying
// integrand), for several sigma; the last column is the fewest points of
// the table whose error is at most 1e-10 (-1: none up to 100).
//
//   g++ -O2 -std=c++17 -Isrc bench/deconvolution_points.cpp
//       build/release/libquibra_testcore.a -lpthread -lm -o dec_points
#include <math.h>
#include <stdio.h>

#include <vector>

#include "quadrature/hermite_rule.h"

namespace {

long double exact_mean(long double eta, long double sigma) {
    const int steps = 40000;
    const long double half_width = 40.0L, h = 2.0L * half_width / steps;
    long double sum = 0.0L;
    for (int i = 0; i <= steps; ++i) {
        const long double b = -half_width + i * h, x = eta + sigma * b;
        const long double p = x >= 0 ? 1.0L / (1.0L + expl(-x)) : expl(x) / (1.0L + expl(x));
        sum += (i == 0 || i == steps ? 0.5L : 1.0L) * p * expl(-0.5L * b * b);
    }
    return sum * h / sqrtl(2.0L * 3.14159265358979323846264338327950288L);
}

}  // namespace

int main() {
    const double sigmas[] = {0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 5.0};
    const int points[] = {5, 8, 10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100};
    const double etas[] = {-8, -4, -2, -1, -0.5, 0, 0.3, 1, 2.5, 5};
    printf("sigma");
    for (int n : points) printf(" %7d", n);
    printf("  fewest\n");
    for (double sigma : sigmas) {
        long double exact[10];
        for (int e = 0; e < 10; ++e) exact[e] = exact_mean(etas[e], sigma);
        printf("%5.2f", sigma);
        int fewest = -1;
        for (int n : points) {
            std::vector<double> z(n), w(n);
            qb::hermite_rule(n, z.data(), w.data());
            double worst = 0.0;
            for (int e = 0; e < 10; ++e) {
                long double A = 0.0L, B = 0.0L;
                for (int k = 0; k < n; ++k) {
                    const long double p = 1.0L / (1.0L + expl(-(etas[e] + sigma * z[k])));
                    A += w[k] * p;
                    B += w[k] * (1.0L - p);
                }
                const long double mu = A / (A + B), t = exact[e];
                worst = fmax(worst, fmax((double)(fabsl(mu - t) / t),
                                         (double)(fabsl((1.0L - mu) - (1.0L - t)) / (1.0L - t))));
            }
            if (fewest < 0 && worst <= 1e-10) fewest = n;
            printf(" %7.1e", worst);
        }
        printf("  %d\n", fewest);
    }
    return 0;
}
