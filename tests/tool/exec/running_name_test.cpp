// A task's name in a folder of tasks in progress, and what reads as one.
#include "exec/running_name.hpp"
#include "task_name.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(RunningName, ReadsBackAndOtherNamesAreNone) {
    const std::string leaf = TaskLeaf(42);
    // Plain values, the strings made in the loop: GCC 12's optimiser takes
    // the strings of a table of aggregates for uninitialised when they are
    // destroyed (a Release build's -Werror=maybe-uninitialized).
    const struct {
        unsigned attempt, tag;
        const char *suffix;
    } rows[] = {{0, 0, "~0"}, {3, 0, "~3"}, {12, 2, "~12.2"}};
    for (const auto &row : rows) {
        RunningName name;
        name.leaf = leaf;
        name.attempt = row.attempt;
        name.tag = row.tag;
        const std::string text = leaf + row.suffix;
        EXPECT_EQ(FormatRunningName(name), text);
        const auto back = ParseRunningName(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(back->leaf, leaf);
        EXPECT_EQ(back->attempt, row.attempt);
        EXPECT_EQ(back->tag, row.tag);
    }
    for (const std::string &text :
         {std::string("owner.json"), std::string("alive"), std::string("alive.new"),
          leaf, leaf + "~", leaf + "~x", leaf + "~1.", leaf + "~1.0", leaf + "~1.2.3",
          std::string("task_42.dat~1"), leaf + ".1~1"})
        EXPECT_FALSE(ParseRunningName(text)) << text;
}

} // namespace
} // namespace taskdrop::tool
