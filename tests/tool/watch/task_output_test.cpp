// watch's checked output over a scripted folder and a scripted standard
// output: a task is the reader's once its whole line is written; the others
// go back where they were found, never over another file.
#include "scripted_folders.hpp"
#include "task_name.hpp"
#include "watch/task_output.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

class TaskOutputTest : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    std::string written;           // what reached standard output
    std::size_t accept = SIZE_MAX; // bytes it takes before it fails

    TaskOutput::Write Sink() {
        return [this](std::string_view data, std::size_t &n, std::string &error) {
            n = std::min(accept, data.size());
            written.append(data.substr(0, n));
            accept -= n;
            if (n == data.size()) return true;
            error = "Broken pipe";
            return false;
        };
    }
    // Task `count` claimed from in/ to `at`.
    Taken Claimed(int count, const std::string &at) {
        fs.put(at, "line");
        return {at, "in/" + TaskLeaf(count), TaskLeaf(count)};
    }
};

TEST_F(TaskOutputTest, OnAFailureTasksWhoseLineWasNotWrittenGoBack) {
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "--delete" : "--claim");
        fs.files.clear();
        written.clear();
        accept = 25; // the first line and part of the second
        TaskOutput output(fs, Sink(), deleting);
        const auto at = [&](int count) {
            return deleting ? "in/." + TaskLeaf(count) + ".x"
                            : "out/" + TaskLeaf(count);
        };
        output.add("a report of no task\n"); // 20 bytes
        output.add("one\n", Claimed(1, at(1)));
        output.add("two\n", Claimed(2, at(2)));
        output.add("three\n", Claimed(3, at(3)));
        fs.put("in/" + TaskLeaf(3), "a newer task under the name");
        std::string error;
        EXPECT_FALSE(output.flush(error));
        EXPECT_NE(error.find("Broken pipe"), std::string::npos) << error;
        EXPECT_NE(error.find("1 task taken but not printed put back"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(at(3)), std::string::npos) << "not named: " << error;
        EXPECT_EQ(written, "a report of no task\none\nt");
        EXPECT_EQ(fs.files.count(at(1)), deleting ? 0u : 1u);
        EXPECT_FALSE(fs.files.count(at(2)));
        EXPECT_EQ(fs.files["in/" + TaskLeaf(2)].content, "line");
        EXPECT_EQ(fs.files["in/" + TaskLeaf(3)].content, "a newer task under the name");
        EXPECT_TRUE(fs.files.count(at(3)));
        // Nothing more is written once the output failed; what was added
        // goes back too.
        accept = SIZE_MAX;
        output.add("four\n", Claimed(4, at(4)));
        EXPECT_FALSE(output.flush(error));
        EXPECT_EQ(written, "a report of no task\none\nt");
        EXPECT_TRUE(fs.files.count("in/" + TaskLeaf(4)));
        EXPECT_FALSE(fs.files.count(at(4)));
    }
}

TEST_F(TaskOutputTest, ADeletedTaskIsDeletedOnlyOnceItsLineIsWritten) {
    TaskOutput output(fs, Sink(), true);
    output.add("one\n", Claimed(1, "in/.a"));
    EXPECT_TRUE(fs.files.count("in/.a")) << "deleted before its line was written";
    std::string error;
    EXPECT_TRUE(output.flush(error)) << error;
    EXPECT_EQ(written, "one\n");
    EXPECT_FALSE(fs.files.count("in/.a"));
    EXPECT_EQ(output.pending(), 0u);
}

TEST_F(TaskOutputTest, ADeleteThatFailsIsSaidAndEndsTheOutput) {
    // What watch --delete does with a task whose line was written: deleted
    // here, and a delete that fails stops watch (exit 1) with its reason.
    fs.removeFails = true;
    TaskOutput output(fs, Sink(), true);
    output.add("one\n", Claimed(1, "in/.a"));
    std::string error;
    EXPECT_FALSE(output.flush(error));
    EXPECT_EQ(error, "cannot delete in/.a: Operation not permitted");
    EXPECT_EQ(written, "one\n");
    EXPECT_TRUE(fs.files.count("in/.a"));
    // And the output stays stopped.
    fs.removeFails = false;
    output.add("two\n", Claimed(2, "in/.b"));
    EXPECT_FALSE(output.flush(error));
    EXPECT_EQ(written, "one\n");
}

} // namespace
} // namespace taskdrop::tool
