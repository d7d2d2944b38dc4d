// The refusal table: one row per code, in order, each answered with its own
// text and a 4xx or 5xx status.
#include "refusal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Refusal, TableHasOneRowPerCodeWithItsOwnText)
{
    std::set<std::string> messages;
    for (std::size_t i = 0; i < REFUSAL_COUNT; ++i) {
        auto code = static_cast<Refusal>(i);
        const RefusalRow& row = refusal_row(code);
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.code, code);
        EXPECT_GE(row.status, 400u);
        EXPECT_LT(row.status, 600u);
        EXPECT_NE(std::string(row.label), "other");
        EXPECT_TRUE(messages.insert(row.message).second) << "two codes answer with one text";
    }
}
