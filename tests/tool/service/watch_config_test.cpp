// The settings file of watch and the command line it stands for.
#include "service/watch_config.hpp"
#include "test_support.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

// The watch command's options as the settings file checks its keys.
struct WatchOptions {
    CLI::App app;
    CLI::App *watch = app.add_subcommand("watch");
    std::vector<std::string> folders, moreFolders;
    std::string claim, config;
    bool json = false, remove = false;
    int interval = 0;
    double retryDelay = 0;
    WatchOptions() {
        watch->add_option("folders", folders);
        watch->add_option("--folder", moreFolders)->allow_extra_args(false);
        watch->add_option("--claim", claim);
        watch->add_option("--config", config);
        // A check of the option's own, which the file's values pass too.
        watch->add_option("--interval", interval)
            ->check(CLI::Validator(
                [](std::string &v) -> std::string {
                    return v.find_first_not_of("0123456789") == std::string::npos
                               ? ""
                               : "must be digits, not '" + v + "'";
                },
                ""));
        watch->add_option("--retry-delay", retryDelay);
        watch->add_flag("--json", json);
        watch->add_flag("--delete", remove);
    }
};

std::vector<ConfigEntry> Parsed(const std::string &text) {
    std::vector<ConfigEntry> entries;
    std::string error;
    EXPECT_TRUE(ParseConfig(text, "t.conf", entries, error)) << error;
    return entries;
}

// Values are taken as they are: nothing a shell or an INI reader would
// do to them.
TEST(WatchConfig, ValuesAreTheRestOfTheLineAsItIs) {
    const struct {
        const char *line;
        const char *key;
        const char *value; // nullptr: a switch
    } rows[] = {
        {"folder = /srv/in box", "folder", "/srv/in box"},
        {"folder=/srv/$HOME;x", "folder", "/srv/$HOME;x"},
        {"folder = /a 'b' \"c\"#d", "folder", "/a 'b' \"c\"#d"},
        {"folder = \"/a #d\"", "folder", "/a #d"},
        {"folder = #d", "folder", "#d"},
        {"  claim\t=\t/srv/taken  ", "claim", "/srv/taken"},
        {"folder = \" padded \"", "folder", " padded "},
        {"folder = \"\"x\"\"", "folder", "\"x\""},
        {"folder = a=b", "folder", "a=b"},
        {"json", "json", nullptr},
        {"max-size = 10\r", "max-size", "10"},
    };
    for (const auto &row : rows) {
        const auto entries = Parsed(std::string("# c\n\n") + row.line + "\n");
        ASSERT_EQ(entries.size(), 1u) << row.line;
        EXPECT_EQ(entries[0].line, 3u);
        EXPECT_EQ(entries[0].key, row.key) << row.line;
        if (row.value == nullptr)
            EXPECT_FALSE(entries[0].value.has_value()) << row.line;
        else
            EXPECT_EQ(entries[0].value.value_or("(none)"), row.value) << row.line;
    }
}

TEST(WatchConfig, LinesThatAreNoSettingNameTheirLine) {
    using namespace std::string_literals;
    const std::string keys =
        "expected KEY = VALUE or KEY (lower-case letters, digits and -)";
    const std::string comment =
        "'s value holds \" #\": a comment goes on a line of its "
        "own (to keep the # in the value, write it in double "
        "quotes)";
    const struct {
        std::string line, why;
    } rows[] = {
        {"Folder = /x", keys + ", not Folder"},
        {"= /x", keys},
        {"-x = 1", keys + ", not -x"},
        {"retry.delay = 2", keys + ", not retry.delay"},
        {"folder /x", "expected = after folder"},
        {"folder =", "folder has an empty value"},
        {"folder = \"\"", "folder has an empty value"},
        {"folder = a\0b"s, "a NUL byte"},
        {"claim = /x/taken # the claims", "claim" + comment},
        {"folder = /a\t#b", "folder" + comment},
    };
    for (const auto &row : rows) {
        std::vector<ConfigEntry> entries;
        std::string error;
        EXPECT_FALSE(ParseConfig("json\n" + row.line + "\n", "t.conf", entries, error))
            << row.line;
        EXPECT_EQ(error, "t.conf:2: " + row.why);
    }
}

// Settings files in a folder of the test's own, removed with it.
std::string Write(const testsupport::TempFolder &folder, const std::string &name,
                  const std::string &text) {
    const std::string path = folder / name;
    testsupport::WriteBytes(path, text);
    return path;
}

TEST(WatchConfig, StandsForOptionsAndFoldersOnTheCommandLine) {
    const testsupport::TempFolder folder;
    const std::string path = Write(folder, "watch.conf",
                                   "folder = /in one\nclaim = -odd\n"
                                   "json\nuser = someone\nfolder = /two\n");
    WatchOptions w;
    std::vector<std::string> args{"watch",    "--interval", "5",
                                  "--config", path,         "three"};
    std::string error;
    ASSERT_TRUE(WithWatchConfigRead(args, *w.watch, error)) << error;
    // Where --config stood, the file kept (for a reload), and the settings;
    // unit keys left out.
    EXPECT_EQ(args,
              (std::vector<std::string>{"watch", "--interval", "5", "--config=" + path,
                                        "--folder=/in one", "--claim=-odd", "--json",
                                        "--folder=/two", "three"}));
    std::reverse(args.begin(), args.end());
    w.app.parse(args);
    EXPECT_EQ(w.folders, (std::vector<std::string>{"three"}));
    EXPECT_EQ(w.moreFolders, (std::vector<std::string>{"/in one", "/two"}));
    EXPECT_EQ(w.claim, "-odd");
    EXPECT_TRUE(w.json);
    EXPECT_EQ(w.interval, 5);
    EXPECT_EQ(w.config, path);
}

TEST(WatchConfig, KeysThatWatchDoesNotTakeAreRefused) {
    const struct {
        const char *text;
        const char *why;
    } rows[] = {
        {"colour = red\n", "t2.conf:1: watch has no setting colour"},
        {"config = /x\n", "t2.conf:1: watch has no setting config"},
        {"json = yes\n",
         "t2.conf:1: json is a switch: write it alone, without a value"},
        {"claim\n", "t2.conf:1: claim needs a value (claim = ...)"},
        {"folder\n", "t2.conf:1: folder needs a value (folder = ...)"},
        {"bogus_key = 1\n", "t2.conf:1: watch has no setting bogus_key"},
        {"retry_delay = 2\n", "t2.conf:1: watch has no setting retry_delay (keys are "
                              "written with -: retry-delay)"},
        {"interval = 1s\n", "t2.conf:1: interval must be digits, not '1s'"},
        {"json\ninterval = -1\n", "t2.conf:2: interval must be digits, not '-1'"},
    };
    const testsupport::TempFolder folder;
    for (const auto &row : rows) {
        const std::string path = Write(folder, "t2.conf", row.text);
        WatchOptions w;
        std::vector<std::string> args{"watch", "--config=" + path};
        std::string error;
        EXPECT_FALSE(WithWatchConfigRead(args, *w.watch, error)) << row.text;
        EXPECT_EQ(error, path.substr(0, path.rfind("t2.conf")) + row.why);
    }
    WatchOptions w;
    std::vector<std::string> args{"watch", "--config", folder / "none.conf"};
    std::string error;
    EXPECT_FALSE(WithWatchConfigRead(args, *w.watch, error));
    EXPECT_EQ(error,
              "cannot read " + folder / "none.conf" + ": " + std::strerror(ENOENT));
}

} // namespace
} // namespace taskdrop::tool
