// taskdrop save FOLDER FIELD1 ... FIELD9: one call of the library's SaveFile.
#include "commands.hpp"

#include "record.hpp"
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
#include <type_traits>

namespace taskdrop::tool {
namespace {

struct SaveArguments {
    std::string folder;
    std::array<std::string, kRecordFields.size()> fields;
    int retry = 0;
};

// The whole argument as a 32-bit integer: an optional "-" and digits.
bool ParseInt32(const std::string &text, std::int32_t &value) {
    const char *end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

// The whole argument as a double: decimal or exponent form, or nan, inf,
// infinity (any case, with "-"). Values beyond the double range are refused
// rather than turned into infinity.
bool ParseDouble(const std::string &text, double &value) {
    const char *end = text.data() + text.size();
    const auto res =
        std::from_chars(text.data(), end, value, std::chars_format::general);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

std::int64_t WallMillisecond() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Until the wall clock shows the next millisecond, the one the next name is
// formed from; a clock that stands still is given up on after a second.
void WaitForNextMillisecond() {
    const std::int64_t now = WallMillisecond();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (WallMillisecond() == now && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// What an argument of the kind must be, for the command's help and errors.
const char *KindText(FieldKind kind) {
    switch (kind) {
    case FieldKind::Integer: return "32-bit integer";
    case FieldKind::Text: return "text";
    case FieldKind::Real: return "real";
    }
    return "";
}

// The fields from their arguments, texts pointing into `a`; false with a
// message naming the first argument that is not of its field's kind.
bool ParseFields(const SaveArguments &a, TaskFields &fields) {
    bool ok = true;
    ForEachField(fields, [&](const FieldSpec &spec, auto &value) {
        using Value = std::decay_t<decltype(value)>;
        const std::string &text = a.fields[static_cast<std::size_t>(spec.number - 1)];
        if (!ok) return;
        if constexpr (std::is_same_v<Value, const char *>)
            value = text.c_str();
        else if constexpr (std::is_same_v<Value, double>)
            ok = ParseDouble(text, value);
        else
            ok = ParseInt32(text, value);
        if (!ok)
            std::cerr << "taskdrop save: FIELD" << spec.number << " \"" << text
                      << "\" is not "
                      << (spec.kind == FieldKind::Real ? "a number"
                                                       : "a 32-bit integer")
                      << '\n';
    });
    return ok;
}

int RunSave(const SaveArguments &a) {
    TaskFields f;
    if (!ParseFields(a, f)) return kUsageError;

    std::int32_t result = 0;
    for (int attempt = 0;; ++attempt) {
        result = SaveFile(f.field1, f.field2, f.field3, f.field4, f.field5, f.field6,
                          f.field7, f.field8, a.folder.c_str(), f.field9);
        if (result != TASKDROP_NAME_TAKEN || attempt == a.retry) break;
        WaitForNextMillisecond();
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
    for (const FieldSpec &spec : kRecordFields)
        save->add_option("FIELD" + std::to_string(spec.number),
                         args->fields[static_cast<std::size_t>(spec.number - 1)],
                         KindText(spec.kind))
            ->required();
    return [args] { return RunSave(*args); };
}

} // namespace taskdrop::tool
