// taskdrop save FOLDER FIELD1 ... FIELD9: one call of the library's SaveFile.
#include "commands.hpp"

#include "taskdrop.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace taskdrop::tool {
namespace {

struct SaveArguments {
    std::string folder;
    std::array<std::string, 9> fields;
    int retry = 0;
};

// The whole argument as a 32-bit integer: an optional "-" and digits.
bool parseInt32(const std::string &text, std::int32_t &value) {
    const char *end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

// The whole argument as a double: decimal or exponent form, or nan, inf,
// infinity (any case, with "-"). Values beyond the double range are refused
// rather than turned into infinity.
bool parseDouble(const std::string &text, double &value) {
    const char *end = text.data() + text.size();
    const auto res =
        std::from_chars(text.data(), end, value, std::chars_format::general);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

std::int64_t wallMillisecond() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Until the wall clock shows the next millisecond, the one the next name is
// formed from; a clock that stands still is given up on after a second.
void waitForNextMillisecond() {
    const std::int64_t now = wallMillisecond();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (wallMillisecond() == now && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

int run(const SaveArguments &a) {
    std::int32_t field1 = 0, field8 = 0;
    double reals[4] = {};
    auto usage = [](int index, const std::string &text, const char *what) {
        std::cerr << "taskdrop save: FIELD" << index << " \"" << text << "\" is not "
                  << what << '\n';
        return kUsageError;
    };
    if (!parseInt32(a.fields[0], field1))
        return usage(1, a.fields[0], "a 32-bit integer");
    for (int i = 0; i < 4; ++i)
        if (!parseDouble(a.fields[3 + i], reals[i]))
            return usage(4 + i, a.fields[3 + i], "a number");
    if (!parseInt32(a.fields[7], field8))
        return usage(8, a.fields[7], "a 32-bit integer");

    std::int32_t result = 0;
    for (int attempt = 0;; ++attempt) {
        result = SaveFile(field1, a.fields[1].c_str(), a.fields[2].c_str(), reals[0],
                          reals[1], reals[2], reals[3], field8, a.folder.c_str(),
                          a.fields[8].c_str());
        if (result != TASKDROP_NAME_TAKEN || attempt == a.retry) break;
        waitForNextMillisecond();
    }
    if (result == TASKDROP_NAME_TAKEN)
        std::cerr
            << "taskdrop save: the task file name of this millisecond is taken in "
            << a.folder << '\n';
    else if (result == TASKDROP_FAILED)
        std::cerr << "taskdrop save: the task file could not be written in " << a.folder
                  << " (a partial file may remain)\n";
    return result;
}

} // namespace

std::vector<std::string> WithSaveFieldsMarked(std::vector<std::string> args) {
    if (args.empty() || args[0] != "save") return args;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") break; // marked already
        if (a == "--retry") {
            ++i; // and its value
            continue;
        }
        // Options, known or not (CLI11 refuses the unknown), stay options.
        if (a == "-h" || (a.size() > 2 && a.compare(0, 2, "--") == 0)) continue;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
        break;
    }
    return args;
}

std::function<int()> AddSaveCommand(CLI::App &app) {
    auto args = std::make_shared<SaveArguments>();
    CLI::App *save = app.add_subcommand(
        "save", "Write one task file into FOLDER with the library's SaveFile; exits "
                "with its result: 0 written, 1 name taken, 2 failed");
    save->add_option("--retry", args->retry,
                     "On 1 (name taken), wait for the clock's next millisecond and "
                     "call again, at most N times")
        ->type_name("N")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    save->add_option("FOLDER", args->folder, "The folder that receives the task file")
        ->required();
    const char *help[9] = {"32-bit integer", "text", "text",           "real", "real",
                           "real",           "real", "32-bit integer", "text"};
    for (int i = 0; i < 9; ++i)
        save->add_option("FIELD" + std::to_string(i + 1), args->fields[i], help[i])
            ->required();
    return [args] { return run(*args); };
}

} // namespace taskdrop::tool
