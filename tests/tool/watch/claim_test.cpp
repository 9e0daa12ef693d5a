// A file that a replicated file system gave a second name, claimed by two
// consumers under names of their own: the lower of the two names keeps it,
// the other is dropped, and nothing is dropped where names cannot be told
// to be one file.
#include "scripted_folders.hpp"
#include "task_name.hpp"
#include "watch/claim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taskdrop::tool {
namespace {

TEST(ClaimTest, OfTwoNamesOfOneFileTheLowerKeepsIt) {
    testsupport::ScriptedFolders fs;
    const std::string prefix = "." + TaskLeaf(7) + ".";
    const auto name = [&](const std::string &own) { return "in/" + prefix + own; };
    // One file under three names (a heal's second name, claimed twice), and
    // another file under a lower name still.
    fs.put(name("5.1"), testsupport::Line(7));
    fs.files[name("5.1")].links = 3;
    fs.files[name("3.9")] = fs.files[name("8.2")] = fs.files[name("5.1")];
    fs.put(name("1.1"), testsupport::Line(8));
    EXPECT_TRUE(SecondNameKeeps(fs, "in", prefix, name("5.1")));
    EXPECT_FALSE(fs.files.count(name("5.1"))) << "the higher name is dropped";
    EXPECT_TRUE(fs.files.count(name("3.9")));
    // The lowest name of its file keeps it, whatever lower names other
    // files have.
    EXPECT_FALSE(SecondNameKeeps(fs, "in", prefix, name("3.9")));
    EXPECT_TRUE(fs.files.count(name("3.9")));
    // A file of one name: nothing to look for.
    fs.put(name("9.9"), testsupport::Line(9));
    EXPECT_FALSE(SecondNameKeeps(fs, "in", prefix, name("9.9")));
    // Where inode numbers name paths (sshfs), names cannot be told to be one
    // file: each keeps its own.
    fs.numbersNames = true;
    EXPECT_FALSE(SecondNameKeeps(fs, "in", prefix, name("8.2")));
    EXPECT_TRUE(fs.files.count(name("8.2")));
}

} // namespace
} // namespace taskdrop::tool
