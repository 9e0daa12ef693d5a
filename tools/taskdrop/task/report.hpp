// What is reported about one file under a task name: the task read from it,
// or why it is none. Built here for `read` and `watch` alike; printed by
// report_print.hpp.
#pragma once

#include "record_parse.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskdrop::tool {

class FolderSystem; // folder_system.hpp

// How watch decided that a task's file was complete, printed with the task
// ("complete"): its writer had closed it, as a read lease (Linux) or an open
// that refuses writers (Windows) shows, or, where neither can tell (another
// machine's writer on a share), it stayed unchanged for the settle time.
enum class Completeness { Unknown, Lease, ShareMode, Settled };

// Its name in what watch prints: "lease", "sharemode", "settled"; empty for
// Unknown.
const char *CompletenessName(Completeness c);

struct TaskReport {
    std::string file;                  // the path as given, or where it was claimed
    std::optional<std::int64_t> count; // from a name task_<digits>.dat
    ParsedRecord record;               // the content read back
    // Set when the file is not a task: "symbolic link", "not a regular file",
    // "larger than --max-size (N bytes, more than MAX)", "abandoned" (with why), or a
    // read error.
    std::string problem;
    // For a task that watch hands on: how its completeness was decided.
    Completeness complete = Completeness::Unknown;
};

// Reads a file's content into a report (the count from the path's leaf).
TaskReport ReportContent(std::string file, std::string_view content);

// A file under a task name that is no task file: `problem` says why.
TaskReport ProblemReport(std::string file, std::string problem);

// What `read` reports of `path`: the file looked at as watch looks at one,
// but without asking after its writer (a file still being written is read
// as it is).
TaskReport ReportFile(FolderSystem &system, const std::string &path,
                      std::int64_t maxSize);

// A failed call's leftover, from the report of its content: the problem is
// "abandoned: " and why the content is no task; the record holds no reading,
// and its `error` keeps why.
TaskReport AbandonedReport(TaskReport report);

} // namespace taskdrop::tool
