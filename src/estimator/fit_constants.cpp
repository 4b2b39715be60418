/* The statuses of a fit by name, the deconvolution rule's size and the
 * settings of the published entry point. */
#include "fit_constants.h"

#include "quibra_fit.h"

namespace qb {

const StatusDescription kStatuses[] = {
    {QB_CONVERGED, "converged", "converged"},
    {QB_ITERATION_LIMIT, "limit", "iteration limit"},
    {QB_REJECTED, "rejected", "rejected"},
    {QB_LIBRARY_ERROR, "library_error", "library error"},
    {QB_FAILURES, "failures", "failures in the last pass"},
    {QB_NOT_POSITIVE_DEFINITE, "not_pd", "information not positive definite"},
    {QB_NO_ASCENT, "no_ascent", "no ascent"},
    {QB_BOUNDARY, "boundary", "SD at the boundary"},
    {QB_SEPARATION, "separation", "separation"},
    {QB_INTERRUPTED, "interrupted", "interrupted"},
};
const int kStatusCount = (int)(sizeof kStatuses / sizeof kStatuses[0]);

namespace {

/* The smallest rule that deconvolves with the adaptive rule. */
const int kLeastAdaptiveDeconvolutionPoints = 20;

}  // namespace

int deconvolution_points(int rule, int points, int requested) {
    if (rule != QB_RULE_ADAPTIVE) return points;
    if (requested != 0) return requested;
    return points > kLeastAdaptiveDeconvolutionPoints ? points : kLeastAdaptiveDeconvolutionPoints;
}

bool published_entry_serves(int rule, int steps, bool has_offset) {
    return rule == QB_RULE_FIXED && steps == QB_STEPS_HALF && !has_offset;
}

}  // namespace qb
