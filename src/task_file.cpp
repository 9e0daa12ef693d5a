#include "task_file.hpp"

#include "task_name.hpp"

#include <cmath>

namespace taskdrop {
namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr double kEpoch = 39083.0; // 2007-01-01 as days since 1899-12-30
constexpr unsigned kPauseMs = 10;
// Creations of one name in one call, while the name is free again after each.
constexpr int kCreateAttempts = 4;

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidReading(const LocalTime &t) {
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 &&
           t.day >= 1 && t.day <= 31 && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
           t.minute < 60 && t.second >= 0 && t.second < 61 && t.millisecond >= 0 &&
           t.millisecond < 1000;
}

// What holds a name: the entry query, then the folder search when the
// query fails for another reason (access refused, for instance).
enum class Holder { None, File, Directory };

Holder HolderOf(Platform &platform, const FileName &name) {
    switch (platform.queryEntry(name)) {
    case Entry::NotDirectory: return Holder::File;
    case Entry::Directory: return Holder::Directory;
    case Entry::Missing: return Holder::None;
    case Entry::Unknown: break;
    }
    return platform.folderHoldsFile(name) ? Holder::File : Holder::None;
}

// Renders the line and writes it with its line end, in one write where the
// system allows; false on any failure.
bool WriteContent(Platform &platform, const TaskFields &fields, FileHandle file) {
    try {
        TaskLine line;
        RenderTaskRecord(platform, fields, kTaskLineEnd, line);
        return platform.writeAll(file, line.pieces(), line.count());
    } catch (...) {
        return false;
    }
}

} // namespace

std::int64_t MillisecondCount(const LocalTime &t) {
    if (!IsValidReading(t)) return -1;
    static constexpr int kDaysBefore[12] = {0,   31,  59,  90,  120, 151,
                                            181, 212, 243, 273, 304, 334};
    const std::int64_t y = t.year - 1;
    const std::int64_t dayOfYear =
        kDaysBefore[t.month - 1] + t.day + (t.month > 2 && IsLeapYear(t.year));
    const std::int64_t dayNumber =
        365 * y + y / 4 - y / 100 + y / 400 + dayOfYear - 693594;
    const std::int64_t msOfDay =
        t.hour * 3600000LL + t.minute * 60000LL + t.second * 1000LL + t.millisecond;
    const double fraction = static_cast<double>(msOfDay) / kMsPerDay;
    const double clock = static_cast<double>(dayNumber) + fraction;
    const double span = std::fabs(kEpoch - clock);
    return static_cast<std::int64_t>(span * kMsPerDay);
}

bool FormTaskFileName(Platform &platform, std::string_view folder, std::int64_t count,
                      FileName &out) {
    out.bytes.clear();
    out.bytes.reserve(folder.size() + 1 + kTaskNamePrefix.size() + 20 +
                      kTaskNameSuffix.size());
    out.bytes.append(folder);
    out.bytes += '\\'; // the separator before "task"
    AppendTaskLeaf(out.bytes, count);

    out.units.clear();
    return platform.decode(out.bytes, out.units) && out.units.size() <= kMaxNameUnits;
}

std::int32_t WriteTaskFile(Platform &platform, const TaskFields &fields,
                           const char *folder) noexcept {
    try {
        LocalTime now;
        if (!platform.localTime(now)) return kFailed;
        const std::int64_t count = MillisecondCount(now);
        if (count < 0) return kFailed;

        FileName name;
        if (!FormTaskFileName(platform, folder ? folder : "", count, name))
            return kFailed;
        if (HolderOf(platform, name) == Holder::File) return kNameTaken;

        // File systems disagree on the error of a lost race (a network share
        // may say "access refused", as Windows does for a file being
        // deleted), so a failed creation is judged by testing the name again.
        // A name that is free once more lost its entry since (a consumer
        // took the other writer's file): creation is tried again, a few
        // times, as other writers and the consumer may keep racing for it.
        FileHandle file{};
        bool created = platform.createExclusive(name, file);
        for (int attempt = 1; !created; ++attempt) {
            const Holder holder = HolderOf(platform, name);
            if (holder == Holder::File) return kNameTaken;
            if (holder == Holder::Directory || attempt == kCreateAttempts)
                return kFailed;
            created = platform.createExclusive(name, file);
        }
        // From here on the file is closed on every path.
        const bool written = WriteContent(platform, fields, file);
        const bool closed = platform.close(file);
        if (!written || !closed) return kFailed;

        platform.pause(kPauseMs);
        return kWritten;
    } catch (...) {
        return kFailed;
    }
}

} // namespace taskdrop
