// A file that a look keeps open: closed once, by its last owner.
#include "os/held_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace taskdrop::tool {
namespace {

std::vector<std::intptr_t> closed;

void NoteClose(std::intptr_t handle) {
    closed.push_back(handle);
}

TEST(HeldFileTest, EachHandleIsClosedOnceByItsLastOwner) {
    closed.clear();
    {
        HeldFile first(7, NoteClose);
        HeldFile second = std::move(first);
        EXPECT_FALSE(first.held());
        first.reset();
        EXPECT_TRUE(closed.empty()) << "closed by an owner it left";
        second = HeldFile(8, NoteClose); // closes 7, keeps 8
        EXPECT_EQ(closed, std::vector<std::intptr_t>{7});
        EXPECT_EQ(second.handle(), 8);
        HeldFile third;
        third = std::move(second);
        EXPECT_EQ(closed, std::vector<std::intptr_t>{7});
    }
    EXPECT_EQ(closed, (std::vector<std::intptr_t>{7, 8}));
}

} // namespace
} // namespace taskdrop::tool
