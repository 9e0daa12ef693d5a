// What `read` and `watch` print about one task file: one JSON object per
// line (--json), or a block for people.
#pragma once

#include "record_parse.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace taskdrop::tool {

class CodePage; // code_page.hpp: the code page texts are decoded from

enum class OutputFormat { Human, Json };

struct TaskReport {
    std::string file;                  // the path as given, or where it was claimed
    std::optional<std::int64_t> count; // from a name task_<digits>.dat
    ParsedRecord record;               // the content read back
    // Set when the file is not a task: "symbolic link", "not a regular file",
    // "larger than --max-size", "abandoned" (with why), or a read error.
    std::string problem;
};

// Reads a file's content into a report (the count from the path's leaf).
TaskReport ReportContent(std::string file, std::string_view content);

// Prints the report: texts decoded from `codePage` into UTF-8 (a text that
// does not decode makes the report an error, never mangled output).
// Returns false when the report is no complete, valid task.
bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &out);

} // namespace taskdrop::tool
