// A task's name in a folder of tasks in progress, and what reads as one.
#include "exec/running_name.hpp"
#include "task_name.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(RunningName, ReadsBackAndOtherNamesAreNone) {
    const std::string leaf = TaskLeaf(42);
    const struct {
        RunningName name;
        std::string text;
    } rows[] = {{{leaf, 0, 0}, leaf + "~0"},
                {{leaf, 3, 0}, leaf + "~3"},
                {{leaf, 12, 2}, leaf + "~12.2"}};
    for (const auto &row : rows) {
        EXPECT_EQ(FormatRunningName(row.name), row.text);
        const auto back = ParseRunningName(row.text);
        ASSERT_TRUE(back.has_value()) << row.text;
        EXPECT_EQ(back->leaf, leaf);
        EXPECT_EQ(back->attempt, row.name.attempt);
        EXPECT_EQ(back->tag, row.name.tag);
    }
    for (const std::string &text :
         {std::string("owner.json"), std::string("alive"), std::string("alive.new"),
          leaf, leaf + "~", leaf + "~x", leaf + "~1.", leaf + "~1.0", leaf + "~1.2.3",
          std::string("task_42.dat~1"), leaf + ".1~1"})
        EXPECT_FALSE(ParseRunningName(text)) << text;
}

} // namespace
} // namespace taskdrop::tool
