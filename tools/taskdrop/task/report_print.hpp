// How `read` and `watch` print a report: one JSON object per line (--json),
// or a block for people.
#pragma once

#include "task/report.hpp"

#include <ostream>
#include <string>

namespace taskdrop::tool {

class CodePage; // code_page.hpp: the code page texts are decoded from

enum class OutputFormat { Human, Json };

// Prints the report: texts decoded from `codePage` into UTF-8 (a text that
// does not decode makes the report an error, never mangled output, and its
// fields are printed raw, escaped, beside the error). A task goes to
// `tasks`, anything else to `errors`. Returns false when the report is no
// complete, valid task. Human output shows a name's count with the local
// time it stands for, and texts on one line: control characters, DEL and
// "\" escaped.
bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &tasks, std::ostream &errors);
// The same, everything to `out`.
bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &out);

// Appends the report's line as PrintReport prints it in JSON, the same
// bytes, newline included, to `out`: rendered straight into it for a task
// of one reading whose texts need no conversion (no streams, no objects per
// field), as PrintReport does otherwise. Returns what PrintReport returns.
bool AppendJsonLine(const TaskReport &report, const CodePage &codePage,
                    std::string &out);

// Why the report is no complete, valid task ("Field2 does not decode from
// code page 1252", the record's error, the problem); empty for a task.
std::string ReportProblem(const TaskReport &report, const CodePage &codePage);

} // namespace taskdrop::tool
