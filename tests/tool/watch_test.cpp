// The consumer behind `watch` over a scripted folder and clock: order,
// settling, leftovers, claims that lose races, and a name's lifetime.
#include "consumer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

std::string Line(int id) {
    return std::to_string(id) + ";a;b;0.50000;0.00000;0.00000;0.000;0;z\r\n";
}

std::string Name(long long count) {
    std::string digits = std::to_string(count);
    if (digits.size() < 14) digits.insert(0, 14 - digits.size(), '0');
    return "task_" + digits + ".dat";
}

class ScriptedFolders final : public FolderSystem {
  public:
    struct File {
        std::string content;
        std::uint64_t inode = 0;
        bool writing = false; // its writer holds it open
        Look::Kind kind = Look::Kind::Content;
        std::int64_t mtimeNs = 0;
    };
    std::map<std::string, File> files; // by path "folder/leaf"
    std::map<std::string, bool> folders{{"in", false}, {"out", false}};
    bool share = false;
    std::int64_t now = 1000;
    std::uint64_t nextInode = 1;
    // Runs before each rename, as another process would between a read and
    // the rename.
    std::function<void(const std::string &from)> beforeMove;

    void put(const std::string &path, std::string content, bool writing = false) {
        File f;
        f.content = std::move(content);
        f.inode = nextInode++;
        f.writing = writing;
        f.mtimeNs = wallNs();
        files[path] = f;
    }

    bool isShare(const std::string &) override { return share; }
    bool list(const std::string &folder, std::vector<ListedEntry> &out,
              std::string &) override {
        for (const auto &[path, f] : files)
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos)
                out.push_back({path.substr(folder.size() + 1), f.inode});
        return true;
    }
    Look look(const std::string &path, std::int64_t maxSize, bool exact,
              bool) override {
        Look l;
        const auto it = files.find(path);
        if (it == files.end()) return l;
        const File &f = it->second;
        l.inode = f.inode;
        l.mtimeNs = f.mtimeNs;
        l.changeNs = f.mtimeNs;
        l.size = static_cast<std::int64_t>(f.content.size());
        if (f.kind != Look::Kind::Content) {
            l.kind = f.kind;
            return l;
        }
        if (exact && f.writing) {
            l.kind = Look::Kind::Writing;
            return l;
        }
        if (l.size > maxSize) {
            l.kind = Look::Kind::TooLarge;
            return l;
        }
        l.closedKnown = exact;
        l.kind = Look::Kind::Content;
        l.content = f.content;
        return l;
    }
    MoveResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &) override {
        if (beforeMove) beforeMove(from);
        if (!files.count(from)) return MoveResult::Gone;
        if (files.count(to)) return MoveResult::Exists;
        files[to] = files[from];
        files.erase(from);
        return MoveResult::Moved;
    }
    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        const auto it = files.find(path);
        if (it == files.end()) return false;
        device = 0;
        inode = it->second.inode;
        return true;
    }
    void release(std::intptr_t) override {}
    bool stopRequested() override { return false; }
    MoveResult remove(const std::string &path, std::string &) override {
        return files.erase(path) ? MoveResult::Moved : MoveResult::Gone;
    }
    bool makeFolder(const std::string &path, std::string &) override {
        folders[path] = true;
        return true;
    }
    void watch(const std::vector<std::string> &, const std::vector<bool> &) override {}
    bool wait(std::int64_t, std::vector<Changed> &) override { return true; }
    std::int64_t steadyMs() override { return now; }
    std::int64_t wallNs() override { return now * 1000000; }
    std::string join(const std::string &folder, const std::string &leaf) override {
        return folder + "/" + leaf;
    }
};

struct Emitted {
    std::string file;
    std::int64_t count;
    std::string problem;
    int field1;
};

class WatchTest : public ::testing::Test {
  protected:
    ScriptedFolders fs;
    std::vector<Emitted> out;

    Consumer make(ConsumerOptions o) {
        if (o.folders.empty()) o.folders = {"in"};
        Consumer c(fs, o, [this](const TaskReport &r) {
            const bool task = r.problem.empty() && r.record.total > 0;
            out.push_back({r.file, r.count.value_or(-1), r.problem,
                           task ? r.record.splits[0].field1 : -1});
        });
        std::string error;
        EXPECT_TRUE(c.start(error)) << error;
        return c;
    }
    void pass(Consumer &c) {
        std::string error;
        ASSERT_TRUE(c.pass(nullptr, error)) << error;
    }
    std::vector<int> tasks() const {
        std::vector<int> ids;
        for (const auto &e : out)
            if (e.problem.empty()) ids.push_back(e.field1);
        return ids;
    }
};

TEST_F(WatchTest, TasksFoundTogetherComeInCountOrderAcrossFolders) {
    for (long long count : {7LL, 3LL, 100000000000000LL, 1LL, 12LL})
        fs.put((count % 2 ? "in/" : "in2/") + Name(count),
               Line(static_cast<int>(count % 100)));
    ConsumerOptions o;
    o.folders = {"in", "in2"};
    Consumer c = make(o);
    pass(c);
    std::vector<std::int64_t> counts;
    for (const auto &e : out)
        counts.push_back(e.count);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 3, 7, 12, 100000000000000LL}));
}

TEST_F(WatchTest, AFileItsWriterHoldsIsNeverTakenNorAbandoned) {
    // Complete-looking content (a text may end in CR LF) while still open.
    fs.put("in/" + Name(1), Line(1), true);
    ConsumerOptions o;
    o.abandonMs = 100;
    Consumer c = make(o);
    for (int i = 0; i < 5; ++i, fs.now += 1000)
        pass(c);
    EXPECT_TRUE(out.empty());
    fs.files["in/" + Name(1)].writing = false;
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
}

TEST_F(WatchTest, OnAShareAFileIsTakenOnlyOnceUnchangedForTheSettleTime) {
    fs.share = true;
    const std::string path = "in/" + Name(1);
    fs.put(path, Line(1).substr(0, 10));
    ConsumerOptions o;
    o.settleMs = 500;
    Consumer c = make(o);
    pass(c);
    fs.now += 400;
    fs.files[path].content = Line(1); // grows: the settle time starts again
    fs.files[path].mtimeNs = fs.wallNs();
    pass(c);
    fs.now += 400;
    pass(c);
    EXPECT_TRUE(out.empty()) << "taken 400 ms after its last change";
    EXPECT_TRUE(c.inProgress());
    fs.now += 100;
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
}

TEST_F(WatchTest, LeftoversAreReportedOnceWhenOldAndMovedAside) {
    struct Case {
        const char *what;
        std::string content;
    };
    for (const Case &k : {Case{"empty", ""}, Case{"partial", Line(3).substr(0, 12)},
                          Case{"no line end", Line(4).substr(0, Line(4).size() - 2)}}) {
        SCOPED_TRACE(k.what);
        fs.files.clear();
        out.clear();
        fs.put("in/" + Name(5), k.content);
        ConsumerOptions o;
        o.abandonMs = 2000;
        o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        fs.now += 1999;
        pass(c);
        EXPECT_TRUE(out.empty()) << "abandoned too early";
        fs.now += 1;
        pass(c);
        fs.now += 5000;
        pass(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].problem.rfind("abandoned", 0), 0u) << out[0].problem;
        EXPECT_EQ(out[0].file, "out/abandoned/" + Name(5));
        EXPECT_EQ(out[0].count, 5);
        EXPECT_TRUE(fs.files.count("out/abandoned/" + Name(5)));
    }
}

TEST_F(WatchTest, NamesTakenInTheClaimFolderAreKeptAndTheTaskGoesBeside) {
    fs.put("out/" + Name(9), "earlier");
    fs.put("out/" + Name(9) + ".1", "earlier too");
    fs.put("in/" + Name(9), Line(9));
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].file, "out/" + Name(9) + ".2");
    EXPECT_EQ(out[0].count, 9);
    EXPECT_EQ(fs.files["out/" + Name(9)].content, "earlier");
    EXPECT_EQ(fs.files["out/" + Name(9) + ".1"].content, "earlier too");
}

TEST_F(WatchTest, ALostClaimEmitsNothing) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "--delete" : "--claim");
        fs.files.clear();
        out.clear();
        fs.put("in/" + Name(2), Line(2));
        fs.beforeMove = [this](const std::string &from) { fs.files.erase(from); };
        ConsumerOptions o;
        if (remove)
            o.remove = true;
        else
            o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        EXPECT_TRUE(out.empty());
    }
}

// Another consumer takes the file read, a writer uses the name again at once
// (neighbouring milliseconds share a count), and only then does this
// consumer's rename run: it moves the newer file, still being written.
TEST_F(WatchTest, AClaimThatMovesANewerFileTakesThatOneWhenComplete) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "--delete" : "--claim");
        fs.files.clear();
        out.clear();
        const std::string path = "in/" + Name(2);
        fs.put(path, Line(1));
        bool swapped = false;
        fs.beforeMove = [&](const std::string &from) {
            if (swapped || from != path) return;
            swapped = true;
            fs.files.erase(path);        // the other consumer's claim
            fs.put(path, Line(2), true); // the next writer, still writing
        };
        ConsumerOptions o;
        if (remove)
            o.remove = true;
        else
            o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        EXPECT_TRUE(out.empty()) << "emitted what another consumer took";
        EXPECT_FALSE(fs.files.count(path));
        for (auto &[p, f] : fs.files)
            f.writing = false;
        pass(c);
        EXPECT_EQ(tasks(), std::vector<int>{2});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].count, 2);
        if (remove) {
            EXPECT_TRUE(fs.files.empty());
        }
    }
}

TEST_F(WatchTest, WithoutClaimEachFileOnceForItsLifeAndAgainWhenWrittenAgain) {
    const std::string path = "in/" + Name(4);
    fs.put(path, Line(1));
    Consumer c = make({});
    pass(c);
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
    fs.files.erase(path);
    pass(c); // the name disappears and is forgotten
    fs.put(path, Line(2));
    pass(c);
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2}));
    // Replaced between two passes, without a pass seeing the name gone.
    fs.put(path, Line(3));
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2, 3}));
}

TEST_F(WatchTest, FilesThatAreNoTasksAreReportedOnce) {
    const std::pair<Look::Kind, const char *> rows[] = {
        {Look::Kind::Symlink, "symbolic link"},
        {Look::Kind::NotRegular, "not a regular file"},
        {Look::Kind::TooLarge, "larger than --max-size"}};
    int n = 1;
    for (const auto &[kind, why] : rows) {
        fs.put("in/" + Name(n), Line(n));
        fs.files["in/" + Name(n)].kind = kind;
        ++n;
    }
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    pass(c);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].problem, rows[i].second);
        EXPECT_EQ(out[i].field1, -1);
        EXPECT_TRUE(fs.files.count("in/" + Name(i + 1))) << "moved";
    }
}

} // namespace
} // namespace taskdrop::tool
