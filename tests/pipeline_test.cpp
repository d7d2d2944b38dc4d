// The pipeline's stages: head checks in order with the first refusal
// winning, observers they leave, outcome observers that cannot break one
// another.
#include "pipeline.h"

#include <gtest/gtest.h>

namespace {

TEST(Pipeline, HeadChecksInOrderFirstRefusalWins)
{
    Pipeline p;
    std::vector<std::string> ran;
    p.add_head_check("a", [&](const RequestHead&, RequestScope&) { ran.push_back("a"); return std::optional<HeadRefusal>(); });
    p.add_head_check("b", [&](const RequestHead&, RequestScope&) {
        ran.push_back("b");
        return std::optional<HeadRefusal>(HeadRefusal{Refusal::device_key_unknown, {{"WWW-Authenticate", "Bearer"}}});
    });
    p.add_head_check("c", [&](const RequestHead&, RequestScope&) { ran.push_back("c"); return std::optional<HeadRefusal>(); });
    RequestHead head;
    RequestScope scope;
    std::optional<HeadRefusal> refused = p.check_head(head, scope);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refusal, Refusal::device_key_unknown);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.describe(), "head: a, b, c; outcome:");
}

TEST(Pipeline, EveryOutcomeObserverSeesTheOutcome)
{
    Pipeline p;
    int seen = 0;
    p.add_outcome_observer("throws", [](const Outcome&) { throw std::runtime_error("bookkeeping failed"); });
    p.add_outcome_observer("counts", [&](const Outcome&) { ++seen; });
    RequestHead head;
    p.observe(outcome_of(head, RequestScope{}, nullptr, nullptr, 0));
    EXPECT_EQ(seen, 1);
}

}  // namespace
