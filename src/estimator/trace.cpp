/* The trace file "VUX2.out": an account of the fit, written record by
 * record.  The file is opened and closed for every record, so that it is
 * complete on disk up to the last record even when the process ends early.
 * If it cannot be opened the fit goes on without it, and says so once. */
#include <stdio.h>

#include "../host/host.h"
#include "fit_state.h"

namespace qb {

namespace {

const char kTraceName[] = "VUX2.out";
const char kRule[] = "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n";

FILE *open_record(FitState *st, const char *mode) {
    if (!st->trace_on) return nullptr;
    FILE *f = fopen(kTraceName, mode);
    if (f == nullptr) {
        st->trace_on = false;
        err_printf("quibra: cannot open the trace file %s; the fit goes on without it.\n",
                kTraceName);
    }
    return f;
}

/* Two matrices as their transposes in the dump layout (one line per
 * column), each after its label.  The transposes are made before the file
 * is opened, so that a failed allocation leaves no stream open. */
void dump_two_transposed(FitState *st, const char *label_a, matrix_rec *a, const char *label_b,
                         matrix_rec *b, void (*tail)(FitState *, FILE *)) {
    if (!st->trace_on) return;
    st->held[0] = transp(a);
    st->held[1] = transp(b);
    FILE *f = open_record(st, "a");
    if (f != nullptr) {
        fputs(label_a, f);
        fmatdump(f, st->held[0]);
        fputs(label_b, f);
        fmatdump(f, st->held[1]);
        if (tail != nullptr) tail(st, f);
        fclose(f);
    }
    for (matrix_rec *&m : st->held) {
        destroy_matrix(m);
        m = nullptr;
    }
}

}  // namespace

void trace_header(FitState *st) {
    FILE *f = open_record(st, "w");
    if (f == nullptr) return;
    fputs(kRule, f);
    fprintf(f, " p = %i, q = %i, nobs = %i, nclust = %i\n", st->p, st->q, st->nobs, st->nclust);
    fprintf(f, "              lambda = %f\n", st->lambda);
    fputs(kRule, f);
    fputs("\n", f);
    fclose(f);
}

void trace_text(FitState *st, const char *text) {
    FILE *f = open_record(st, "a");
    if (f == nullptr) return;
    fputs(text, f);
    fclose(f);
}

void trace_score_and_information(FitState *st) {
    dump_two_transposed(st, "\n U \n", st->U, "\n H \n", st->H, nullptr);
}

void trace_parameters(FitState *st) {
    dump_two_transposed(st, "\n beta \n", st->beta, "\n alpha \n", st->alpha,
                        [](FitState *s, FILE *f) {
                            fprintf(f, "\n dmax=%f, logL=%f\n", s->dmax, s->logL);
                        });
}

void trace_deconvolution_error(FitState *st, int cluster, int subject, double mu, double eta) {
    FILE *f = open_record(st, "a");
    if (f == nullptr) return;
    fputs("ERROR:  deconvolve_GH() \n", f);
    fprintf(f, "        cluster = %i, subject = %i \n", cluster, subject);
    fprintf(f, "        mu = %f, eta = %f\n", mu, eta);
    fputs("        derivatives set to 0 for this cycle\n", f);
    fclose(f);
}

}  // namespace qb
