#include "task/report.hpp"

#include "os/folder_system.hpp"
#include "task/look_problem.hpp"
#include "task_name.hpp"

#include <utility>

namespace taskdrop::tool {

const char *CompletenessName(Completeness c) {
    switch (c) {
    case Completeness::Unknown: return "";
    case Completeness::Lease: return "lease";
    case Completeness::ShareMode: return "sharemode";
    case Completeness::Settled: return "settled";
    }
    return "";
}

TaskReport ReportContent(std::string file, std::string_view content) {
    TaskReport report;
    report.count = CountOfTaskLeaf(LeafOfPath(file));
    report.file = std::move(file);
    report.record = ParseTaskFile(content);
    return report;
}

TaskReport ProblemReport(std::string file, std::string problem) {
    TaskReport report;
    report.count = CountOfTaskLeaf(LeafOfPath(file));
    report.file = std::move(file);
    report.problem = std::move(problem);
    return report;
}

TaskReport ReportFile(FolderSystem &system, const std::string &path,
                      std::int64_t maxSize) {
    LookOptions options;
    options.maxSize = maxSize;
    const Look look = system.look(path, options);
    TaskReport report = ReportContent(path, look.content);
    report.problem = LookProblem(look);
    return report;
}

TaskReport AbandonedReport(TaskReport report) {
    std::string why = report.problem.empty() ? report.record.error : report.problem;
    report.record = ParsedRecord{};
    report.problem = "abandoned: " + (why.empty() ? std::string("incomplete") : why);
    report.record.error = std::move(why);
    return report;
}

} // namespace taskdrop::tool
