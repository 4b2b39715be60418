/* The runs of equal identifiers as split compares them, for the estimator's
 * cluster partition, which must cut the observations exactly where split
 * would.  Nothing here is exported. */
#ifndef QUIBRA_MATRIX_RUNS_H
#define QUIBRA_MATRIX_RUNS_H

namespace qb {

/* The runs of equal whole-number identifiers, compared as split compares
 * them: the first row of each run into starts (when not NULL); returns the
 * number of runs (0 for n <= 0). */
int run_starts(const double *id, int n, int *starts);

}  // namespace qb

#endif
