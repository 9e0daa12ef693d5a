// taskdrop save FOLDER FIELD1 ... FIELD9: one call of the library's SaveFile.
#include "cli/commands.hpp"
#include "text/warn.hpp"

#include "cli/option_values.hpp"
#include "os/created_files.hpp"
#include "os/folder_cause.hpp"
#include "os/folder_system.hpp"
#include "platform.hpp"
#include "record.hpp"
#include "task_file.hpp"
#include "task_name.hpp"
#include "taskdrop.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace taskdrop::tool {
namespace {

struct SaveArguments {
    std::string folder;
    std::array<std::string, kRecordFields.size()> fields;
    int retry = 0;
    bool quiet = false;
};

// Reads of the clock that look for its next millisecond before the wait
// goes on between pauses: a running clock shows it well within them.
constexpr int kSpinReads = 20000;
// Pauses of 1 ms before a clock that does not move is given up on.
constexpr int kPatientPauses = 1000;
// A pause the library takes after closing the file it wrote.
constexpr std::int64_t kLibraryPauseMs = 10;
// Names looked at when the file's name must be found in the folder.
constexpr std::int64_t kMaxCandidates = 1000;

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

// The local clock read as the library reads it, and the count it gives.
struct Reading {
    LocalTime time;
    std::int64_t count = -1;
};

Reading ReadClock() {
    Reading r;
    if (SystemPlatform().localTime(r.time)) r.count = MillisecondCount(r.time);
    return r;
}

bool SameMillisecond(const LocalTime &a, const LocalTime &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
           a.millisecond == b.millisecond;
}

std::int64_t MsOfDay(const LocalTime &t) {
    return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

// Milliseconds from `a` to `b` when both fall on one day, else -1.
std::int64_t MsBetween(const LocalTime &a, const LocalTime &b) {
    if (a.year != b.year || a.month != b.month || a.day != b.day) return -1;
    return MsOfDay(b) >= MsOfDay(a) ? MsOfDay(b) - MsOfDay(a) : -1;
}

// The reading `ms` milliseconds after `t`, on its day.
LocalTime Later(LocalTime t, std::int64_t ms) {
    const std::int64_t at = MsOfDay(t) + ms;
    t.hour = static_cast<int>(at / 3600000);
    t.minute = static_cast<int>(at / 60000 % 60);
    t.second = static_cast<int>(at / 1000 % 60);
    t.millisecond = static_cast<int>(at % 1000);
    return t;
}

// The counts the library's reading may have given: from `before`'s
// millisecond to the one its pause before `after`; all between the two
// readings' counts when they are not on one day.
std::vector<std::int64_t> PossibleCounts(const Reading &before, const Reading &after) {
    std::vector<std::int64_t> counts;
    const std::int64_t span = MsBetween(before.time, after.time);
    if (span >= 0) {
        for (std::int64_t ms = 0;
             ms <= std::min(span - kLibraryPauseMs, kMaxCandidates); ++ms) {
            const std::int64_t count = MillisecondCount(Later(before.time, ms));
            if (counts.empty() || counts.back() != count) counts.push_back(count);
        }
    } else if (after.count >= before.count &&
               after.count - before.count <= kMaxCandidates) {
        for (std::int64_t count = before.count; count <= after.count; ++count)
            counts.push_back(count);
    }
    return counts;
}

// Until the clock shows another millisecond than `from`, and that reading.
// The clock is read again and again at first, so that a call made at once
// reads it early in its millisecond. `patient`: then between pauses of
// 1 ms, the library's own pause, timed by the steady clock as the kernel
// keeps it: a clock that stands still, even one a preloaded time shim
// freezes, ends the wait after a second. Nothing: it did not move.
std::optional<Reading> WaitForTick(const Reading &from, bool patient) {
    for (int i = 0; i < kSpinReads + (patient ? kPatientPauses : 0); ++i) {
        if (i >= kSpinReads) SystemPlatform().pause(1);
        Reading now = ReadClock();
        if (now.count < 0) return std::nullopt;
        if (!SameMillisecond(now.time, from.time)) return now;
    }
    return std::nullopt;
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
    ForEachField(fields, [&](const FieldDescription &entry, auto &value) {
        using Value = std::decay_t<decltype(value)>;
        const std::string &text = a.fields[static_cast<std::size_t>(entry.number - 1)];
        if (!ok) return;
        if constexpr (std::is_same_v<Value, const char *>)
            value = text.c_str();
        else if constexpr (std::is_same_v<Value, double>)
            ok = ParseDouble(text, value);
        else
            ok = ParseInt32(text, value);
        if (!ok)
            Warn("save",
                 "FIELD" + std::to_string(entry.number) + " '" + text + "' is not " +
                     (entry.kind == FieldKind::Real ? "a number" : "a 32-bit integer"));
    });
    return ok;
}

// The path of the file that the call which returned 0 wrote, from the
// clock read just before the call (`before`) and just after it (`after`),
// and the names made in the folder meanwhile (`created`, where known). The
// library read the clock once, between the two and at least its pause
// before `after`: when `after` is at most that pause past `before`, that
// reading was in `before`'s millisecond, and the name is certain (whether or
// not a consumer has taken the file since). Otherwise the one name of the
// counts it may have read that was made during the call is the file; where
// that is not known, the one such name that holds this task's line; nothing
// when no name or more than one fits.
std::optional<std::string>
WrittenPath(const SaveArguments &a, const TaskFields &f, const Reading &before,
            const Reading &after,
            const std::optional<std::vector<std::string>> &created) {
    const auto system = MakeFolderSystem(false);
    const auto path = [&](std::int64_t count) {
        return system->join(a.folder, TaskLeaf(count));
    };
    const std::int64_t span = MsBetween(before.time, after.time);
    if (span >= 0 && span <= kLibraryPauseMs) return path(before.count);
    const std::vector<std::int64_t> counts = PossibleCounts(before, after);
    const auto one = [&](const auto &fits) -> std::optional<std::string> {
        std::optional<std::string> found;
        for (const std::int64_t count : counts) {
            if (!fits(count)) continue;
            if (found) return std::nullopt; // another writer's fits too
            found = path(count);
        }
        return found;
    };
    if (created)
        return one([&](std::int64_t count) {
            return std::find(created->begin(), created->end(), TaskLeaf(count)) !=
                   created->end();
        });
    std::string line;
    try {
        line = FormatTaskRecord(SystemPlatform(), f) + std::string(kTaskLineEnd);
    } catch (...) {
        return std::nullopt;
    }
    LookOptions options;
    options.maxSize = static_cast<std::int64_t>(line.size());
    return one([&](std::int64_t count) {
        const Look look = system->look(path(count), options);
        return look.kind == Look::Kind::Content && look.content == line;
    });
}

// Why the call failed, as far as the folder and the name tell.
std::string FailureCause(const SaveArguments &a) {
    FileName name;
    const Reading now = ReadClock();
    if (now.count >= 0 &&
        !FormTaskFileName(SystemPlatform(), a.folder, now.count, name))
        return "the task file's name would be longer than 259 characters";
    return WhyFolderRefuses(a.folder);
}

int RunSave(const SaveArguments &a) {
    TaskFields f;
    if (!ParseFields(a, f)) return kUsageError;

    // The first call is made as the clock starts a millisecond; each call's
    // names are those made since the one before.
    CreatedFiles created(a.folder);
    Reading before = ReadClock();
    if (const auto tick = WaitForTick(before, false)) before = *tick;
    std::int32_t result = 0;
    bool stopped = false; // the clock stood still for a second
    Reading after;
    std::optional<std::vector<std::string>> made;
    for (int attempt = 0;; ++attempt) {
        result = SaveFile(f.field1, f.field2, f.field3, f.field4, f.field5, f.field6,
                          f.field7, f.field8, a.folder.c_str(), f.field9);
        after = ReadClock();
        made = created.leaves();
        if (result != TASKDROP_NAME_TAKEN || attempt == a.retry) break;
        if (const auto tick = WaitForTick(ReadClock(), true)) {
            before = *tick;
        } else {
            stopped = true;
            before = ReadClock();
        }
    }
    if (result == TASKDROP_WRITTEN) {
        // --quiet: nothing at all once the file is written.
        if (a.quiet) return result;
        const std::optional<std::string> path = WrittenPath(a, f, before, after, made);
        if (!path)
            Warn("save", "the task file was written in " + a.folder +
                             ", but its name cannot be told (another writer made a "
                             "file in the same milliseconds, and a consumer may have "
                             "taken it)");
        else
            std::cout << *path << '\n';
    } else if (result == TASKDROP_NAME_TAKEN) {
        std::string text =
            "the task file name of this millisecond is taken in " + a.folder;
        if (a.retry > 0) text += " (tried " + std::to_string(a.retry + 1) + " times)";
        if (stopped) text += "; the clock did not move for a second";
        Warn("save", text);
    } else {
        const std::string cause = FailureCause(a);
        std::string text = "the task file could not be written in " + a.folder;
        if (!cause.empty()) text += ": " + cause;
        if (cause.empty() || cause.compare(0, 9, "disk full") == 0)
            text += " (a partial file may remain)";
        Warn("save", text);
    }
    return result;
}

// Whether `a` is one of save's options (which go before FOLDER).
bool IsSaveOption(const std::string &a) {
    return a == "--retry" || a.compare(0, 8, "--retry=") == 0 || a == "--quiet" ||
           a == "-q";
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
        if (a == "-h" || a == "-q" || (a.size() > 2 && a.compare(0, 2, "--") == 0))
            continue;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
        break;
    }
    return args;
}

std::string SaveExtraMessage(const std::vector<std::string> &args,
                             const std::string &first) {
    std::string message = "unexpected argument '" + first + "' after FIELD9";
    const auto mark = std::find(args.begin(), args.end(), "--");
    if (std::any_of(mark, args.end(), IsSaveOption))
        message += " (options go before FOLDER: every argument after it is a field)";
    return message;
}

std::function<int()> AddSaveCommand(CLI::App &app) {
    auto args = std::make_shared<SaveArguments>();
    CLI::App *save = app.add_subcommand(
        "save", "Write one task file into FOLDER with the library's SaveFile and print "
                "its path; exits with its result: 0 written, 1 name taken, 2 failed");
    save->add_option("--retry", args->retry,
                     "On 1 (name taken), wait for the clock's next millisecond and "
                     "call again, at most N times")
        ->type_name("N")
        ->check(WholeNumber(0, std::numeric_limits<int>::max(), ""));
    save->add_flag("-q,--quiet", args->quiet,
                   "Print nothing, on standard output or standard error, when the "
                   "file was written");
    save->add_option("FOLDER", args->folder, "The folder that receives the task file")
        ->type_name("")
        ->required()
        ->check(NotEmpty());
    for (const FieldDescription &entry : kRecordFields)
        save->add_option("FIELD" + std::to_string(entry.number),
                         args->fields[static_cast<std::size_t>(entry.number - 1)],
                         KindText(entry.kind))
            ->type_name("")
            ->required();
    return [args] { return RunSave(*args); };
}

} // namespace taskdrop::tool
