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
    for (const char *line :
         {"[Unit]\nRequiresMountsFor=\"/srv/in "
          "box\"\nRequiresMountsFor=\"/srv/100%%\"\n",
          "ReadWritePaths=\"-/srv/in box\"\n", "ReadWritePaths=\"-/srv/100%%\"\n",
          "ReadWritePaths=\"-/var/m\"\n", "ReadWritePaths=\"-/srv/out\"\n",
          "DynamicUser=no\nUser=td\n", "SupplementaryGroups=tasks\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(text.find("RequiresMountsFor=\"/srv/out\""), std::string::npos) << text;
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
