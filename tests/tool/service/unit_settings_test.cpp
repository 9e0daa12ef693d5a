// The unit's drop-in, made from a settings file.
#include "service/unit_settings.hpp"
#include "service/watch_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

std::vector<ConfigEntry> Parsed(const std::string &text) {
    std::vector<ConfigEntry> entries;
    std::string error;
    EXPECT_TRUE(ParseConfig(text, "t.conf", entries, error)) << error;
    return entries;
}

TEST(UnitSettings, FoldersBecomeWritableAndMountedQuoted) {
    std::vector<std::string> warnings;
    const std::string text = UnitDropIn(Parsed("folder = /srv/in box\n"
                                               "claim = /srv/100%\n"
                                               "metrics = /var/m/t.prom\n"
                                               "writable = /srv/out\n"
                                               "user = td\ngroup = tasks\njson\n"),
                                        "t.conf", warnings);
    EXPECT_TRUE(warnings.empty());
    // The folder and its claim folder: one writable folder, the nearest
    // holding both, so that a claim's rename stays inside one mount.
    for (const char *line :
         {"[Unit]\nRequiresMountsFor=\"/srv/in "
          "box\"\nRequiresMountsFor=\"/srv/100%%\"\n",
          "ReadWritePaths=\"-/srv\"\n", "ReadWritePaths=\"-/var/m\"\n",
          "ReadWritePaths=\"-/srv/out\"\n", "DynamicUser=no\nUser=td\n",
          "SupplementaryGroups=tasks\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    for (const char *line : {"RequiresMountsFor=\"/srv/out\"",
                             "ReadWritePaths=\"-/srv/in", "ReadWritePaths=\"-/srv/100"})
        EXPECT_EQ(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST(UnitSettings, FolderClaimAndFailedAreWritableAsTheNearestFolderHoldingThem) {
    struct Row {
        const char *settings, *writable;
    };
    const Row rows[] = {
        {"folder = /srv/tasks/in\nclaim = /srv/tasks/taken\n", "/srv/tasks"},
        {"folder = /srv/tasks/in/\nclaim = /srv/tasks//taken/\n", "/srv/tasks"},
        {"folder = /srv/t/a\nfolder = /srv/t/b/c\nclaim = /srv/t/b/d\n", "/srv/t"},
        {"folder = /srv/t/in\nclaim = /srv/t/in/taken\n", "/srv/t/in"},
        {"folder = /srv/t/in\nclaim = /srv/t/taken\nfailed = /srv/t/failed\n",
         "/srv/t"},
        {"folder = /data/in\nclaim = /data/taken\n", "/data"},
        {"folder = /home/td/in\nclaim = /home/td/taken\n", "/home/td"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> warnings;
        const std::string text = UnitDropIn(Parsed(row.settings), "t.conf", warnings);
        EXPECT_TRUE(warnings.empty()) << row.settings;
        const std::string line =
            std::string("ReadWritePaths=\"-") + row.writable + "\"\n";
        EXPECT_NE(text.find(line), std::string::npos) << row.settings << text;
        EXPECT_EQ(text.find("ReadWritePaths"), text.rfind("ReadWritePaths"))
            << row.settings << text;
    }
    // A folder alone (--delete) is writable by itself.
    std::vector<std::string> warnings;
    const std::string alone =
        UnitDropIn(Parsed("folder = /srv/in\ndelete\n"), "t.conf", warnings);
    EXPECT_NE(alone.find("ReadWritePaths=\"-/srv/in\"\n"), std::string::npos) << alone;
    EXPECT_TRUE(MovedBetween(Parsed("folder = /srv/in\ndelete\n")).empty());
}

TEST(UnitSettings, FoldersWhoseNearestCommonFolderIsTheSystemsAreRefusedWithALine) {
    for (const char *settings : {"folder = /srv/in\nclaim = /data/taken\n",
                                 "folder = /var/in\nclaim = /var/out\n",
                                 "folder = /home/a/in\nclaim = /home/b/taken\n",
                                 "folder = /usr/in\nclaim = /usr/out\n"}) {
        std::vector<std::string> warnings;
        const std::string text = UnitDropIn(Parsed(settings), "t.conf", warnings);
        ASSERT_EQ(warnings.size(), 1u) << settings;
        EXPECT_NE(warnings[0].find("no folder in common but"), std::string::npos)
            << warnings[0];
        // The folder is not made writable as a whole: each path on its own.
        EXPECT_EQ(text.find("ReadWritePaths=\"-/\"\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("ReadWritePaths=\"-/var\"\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("ReadWritePaths=\"-/home\"\n"), std::string::npos) << text;
        EXPECT_NE(text.find("ReadWritePaths=\"-/"), std::string::npos) << text;
    }
}

TEST(UnitSettings, PathsAUnitFileCannotSayAreLeftOutWithAWarning) {
    for (const char *line : {"folder = relative/in", "folder = /a\"b", "claim = /a\\b",
                             "folder = /a\tb"}) {
        std::vector<std::string> warnings;
        const std::string text =
            UnitDropIn(Parsed(std::string(line) + "\n"), "t.conf", warnings);
        EXPECT_EQ(warnings.size(), 1u) << line;
        EXPECT_EQ(text.find("ReadWritePaths"), std::string::npos) << line;
    }
    EXPECT_TRUE(IsPlainInstance("tasks-2_b.c"));
    for (const char *name : {"", "a b", "a/b", "a\\x20"})
        EXPECT_FALSE(IsPlainInstance(name)) << name;
}

} // namespace
} // namespace taskdrop::tool
