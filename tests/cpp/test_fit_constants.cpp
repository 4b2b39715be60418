// The facts about a fit that R reads from the library: the statuses by
// name, the deconvolution rule's size and the settings of the published
// entry point.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "estimator/fit_constants.h"
#include "estimator/quibra_fit.h"

namespace {

TEST(FitConstants, EveryStatusHasItsCodeAsItsIndexAndDistinctNames) {
    // Adding a status after QB_INTERRUPTED breaks this equality; being an assertion, it stops the
    // test before the loop walks the table with a wrong count.
    ASSERT_EQ(qb::kStatusCount, QB_INTERRUPTED + 1);
    std::set<std::string> identifiers, texts;
    for (int k = 0; k < qb::kStatusCount; ++k) {
        EXPECT_EQ(qb::kStatuses[k].code, k);
        // Stored as std::string, so duplicates are found by content and not by pointer; a repeated
        // name leaves the set smaller than kStatusCount.
        identifiers.insert(qb::kStatuses[k].identifier);
        texts.insert(qb::kStatuses[k].text);
        // Identifiers are R names: lower case, digits and underscores.
        for (const char *c = qb::kStatuses[k].identifier; *c; ++c)
            EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '_') << qb::kStatuses[k].identifier;
    }
    EXPECT_EQ((int)identifiers.size(), qb::kStatusCount);
    EXPECT_EQ((int)texts.size(), qb::kStatusCount);
    const struct {
        int code;
        const char *identifier;
    } named[] = {{QB_CONVERGED, "converged"},    {QB_ITERATION_LIMIT, "limit"},
                 {QB_BOUNDARY, "boundary"},      {QB_SEPARATION, "separation"},
                 {QB_INTERRUPTED, "interrupted"}};
    // Indexing by code relies on the code-equals-index rule checked above; this pins the exact
    // spellings.
    for (const auto &n : named) EXPECT_STREQ(qb::kStatuses[n.code].identifier, n.identifier);
}

TEST(FitConstants, DeconvolutionPointsAreTheFixedRulesOwnOrAtLeastTwentyAdaptive) {
    const struct {
        // A requested count of 0 leaves the choice to the rule: adaptive with 1 point gives 20,
        // with 43 gives 43. A positive request replaces the adaptive count even below twenty (10
        // points, 7 requested, gives 7), while the fixed rule ignores it (10 points, 30 requested,
        // stays 10).
        int rule, points, requested, expected;
    } cases[] = {
        {QB_RULE_FIXED, 5, 0, 5},       {QB_RULE_FIXED, 50, 0, 50},
        {QB_RULE_FIXED, 10, 30, 10},    {QB_RULE_ADAPTIVE, 1, 0, 20},
        {QB_RULE_ADAPTIVE, 20, 0, 20},  {QB_RULE_ADAPTIVE, 43, 0, 43},
        {QB_RULE_ADAPTIVE, 10, 7, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qb::deconvolution_points(c.rule, c.points, c.requested), c.expected)
            << c.rule << " " << c.points << " " << c.requested;
}

TEST(FitConstants, ThePublishedEntryServesTheFixedRuleWithHalfStepsAndNoOffset) {
    EXPECT_TRUE(qb::published_entry_serves(QB_RULE_FIXED, QB_STEPS_HALF, false));
    // Each refusal changes just one argument of the accepted combination, so a failure points to
    // the condition that was lost.
    EXPECT_FALSE(qb::published_entry_serves(QB_RULE_FIXED, QB_STEPS_HALF, true));
    EXPECT_FALSE(qb::published_entry_serves(QB_RULE_FIXED, QB_STEPS_NEWTON, false));
    EXPECT_FALSE(qb::published_entry_serves(QB_RULE_ADAPTIVE, QB_STEPS_HALF, false));
}

}  // namespace
