/* The trace file: an account of the fit, written record by record, into
 * the file that the fit was given (the published entry point's is
 * "VUX2.out" in the working directory unless quibra_set_trace says
 * otherwise), or nowhere.  The file is opened and closed for every record,
 * so that it is complete on disk up to the last record even when the
 * process ends early.  If it cannot be opened the fit goes on without it,
 * and says so once. */
#include <stdio.h>

#include "../host/host.h"
#include "fit_constants.h"
#include "fit_state.h"

namespace qb {

namespace {

const char kRule[] = "=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n";

FILE *open_record(FitState *st, const char *mode) {
    if (!st->trace_on) return nullptr;
    const char *name = st->trace_path;
    FILE *f = fopen(name, mode);
    if (f == nullptr) {
        st->trace_on = false;
        err_printf("%s: cannot open the trace file %s; the fit goes on without it.\n",
                   st->settings.caller, name);
    }
    return f;
}

/* Two matrices as their transposes in the dump layout (one line per
 * column), each after its label.  The transposes are made before the file
 * is opened, so that a failed allocation leaves no stream open. */
void dump_two_transposed(FitState *st, const char *label_a, matrix_rec *a, const char *label_b,
                         matrix_rec *b, void (*tail)(FitState *, FILE *)) {
    if (!st->trace_on) return;
    st->published.dump_pair[0] = transp(a);
    st->published.dump_pair[1] = transp(b);
    FILE *f = open_record(st, "a");
    if (f != nullptr) {
        fputs(label_a, f);
        fmatdump(f, st->published.dump_pair[0]);
        fputs(label_b, f);
        fmatdump(f, st->published.dump_pair[1]);
        if (tail != nullptr) tail(st, f);
        fclose(f);
    }
    for (matrix_rec *&m : st->published.dump_pair) {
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

/* The modern path's trace: plain lines, one record per iteration, each
 * with the log-likelihood, the largest step component, the information the
 * step used, how far along the step the iteration went, the failures of the
 * pass, and the parameters. */
void trace_modern_header(FitState *st, int steps) {
    FILE *f = open_record(st, "w");
    if (f == nullptr) return;
    fprintf(f, "quibra_fit: model = %i, p = %i, q = %i, nobs = %i, nclust = %i\n", st->model,
            st->p, st->q, st->nobs, st->nclust);
    fprintf(f, "rule = %s, points = %i, steps = %s, lambda = %g, tol = %g, maxiter = %i\n",
            st->adaptive ? "adaptive" : "fixed", st->nquad, steps == 0 ? "newton" : "half",
            st->lambda, st->tol_in, st->maxiter_in);
    fclose(f);
}

void trace_modern_iteration(FitState *st, const char *information, double step_length,
                            int halvings) {
    FILE *f = open_record(st, "a");
    if (f == nullptr) return;
    fprintf(f,
            "iteration %i: logL = %.12g, dmax = %.6g, information = %s, step = %g, "
            "halvings = %i, deconvolution failures = %i, mode failures = %i\n",
            st->iter, st->logL, st->dmax, information, step_length, halvings,
            st->deconvolution_failures, st->mode_failures);
    fputs("  theta =", f);
    for (int k = 0; k < st->p; ++k) fprintf(f, " %.12g", st->beta->data[k]);
    for (int k = 0; k < st->q; ++k) fprintf(f, " %.12g", st->alpha->data[k]);
    fputs("\n", f);
    fclose(f);
}

void trace_modern_end(FitState *st, int status) {
    FILE *f = open_record(st, "a");
    if (f == nullptr) return;
    if (status >= 0 && status < kStatusCount)
        fprintf(f, "end: %s after %i iterations, logL = %.12g\n", kStatuses[status].text,
                st->iter, st->logL);
    else
        fprintf(f, "end: status %i after %i iterations, logL = %.12g\n", status, st->iter,
                st->logL);
    fclose(f);
}

}  // namespace qb
