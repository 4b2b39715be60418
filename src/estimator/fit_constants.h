/* The facts about a fit that the R front end needs too: the statuses of
 * quibra_fit by name, the size of the rule that deconvolves the marginal
 * means, and which settings the published entry point serves.  R reads
 * them from here (through a registered routine), so that they are written
 * once.  Internal to the library. */
#ifndef QUIBRA_ESTIMATOR_FIT_CONSTANTS_H
#define QUIBRA_ESTIMATOR_FIT_CONSTANTS_H

namespace qb {

/* One status of enum qb_status: its code, a short identifier (the name R
 * gives it) and the words of the trace's last record. */
struct StatusDescription {
    int code;
    const char *identifier;
    const char *text;
};

/* Every status, in the order of its code (0, 1, ...). */
extern const StatusDescription kStatuses[];
extern const int kStatusCount;

/* The number of points of the rule that deconvolves the marginal means
 * (and averages the conditional probabilities) for a fit of `points`
 * points with rule `rule` (enum qb_rule): the fixed rule's own; with the
 * adaptive rule the `requested` number, or where that is 0 the larger of
 * points and 20. */
int deconvolution_points(int rule, int points, int requested);

/* Whether the published entry point quibra serves these settings: the
 * fixed rule with half steps (enum qb_rule, enum qb_steps), and no offset,
 * which only quibra_fit takes. */
bool published_entry_serves(int rule, int steps, bool has_offset);

}  // namespace qb

#endif
