// A small demonstration of the library from C: the Gauss-Hermite rules and
// a few toolkit operations, printed in the dump layout.
#include <stdio.h>
#include <stdlib.h>

#include "matrix/matrix.h"
#include "quadrature/quadrature.h"

int main() {
    jmp_buf recovery;
    if (setjmp(recovery) != 0) {
        fputs("demo: the toolkit raised its library error\n", stderr);
        return 1;
    }
    mat_set_recovery_point(&recovery);
    const int sizes[] = {3, 5, 10, 20, 50};
    for (int q : sizes) {
        double *z = get_GH_z(q), *w = get_GH_w(q);
        double sum = 0.0;
        printf("%d-point rule (node, weight):\n", q);
        for (int k = 0; k < q; ++k) {
            printf("  %+.16g  %.17g\n", z[k], w[k]);
            sum += w[k];
        }
        printf("  weight sum %.11f\n\n", sum);
        free(z);
        free(w);
    }
    matrix_rec *x = create_matrix(3, 2, MAT_KEEP);
    for (int t = 0; t < 6; ++t) x->data[t] = t + 1;
    printf("X'X for X = [1 2; 3 4; 5 6]:\n");
    matrix_rec *xtx = matmult(transp(x), x);
    fmatdump(stdout, xtx);
    destroy_matrix(xtx);
    destroy_matrix(x);
    mat_set_recovery_point(NULL);
    return 0;
}
