// taskdrop read [--json] [--code-page CP] [--max-size BYTES] FILE... ("-":
// standard input)
#include "cli/commands.hpp"
#include "text/warn.hpp"

#include "cli/option_values.hpp"
#include "os/folder_system.hpp"
#include "os/standard_streams.hpp"
#include "task/code_page.hpp"
#include "task/look_problem.hpp"
#include "task/report_print.hpp"
#include "text/progress_line.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

struct ReadArguments {
    bool json = false;
    bool quiet = false;
    std::string codePage;
    CLI::Option *codePageOption = nullptr;
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
    std::vector<std::string> files;
};

// The task on standard input, reported as the file "-".
TaskReport ReportStandardInput(std::int64_t maxSize) {
    std::string content, error;
    std::int64_t size = 0;
    if (!ReadStandardInput(maxSize, content, size, error))
        return ProblemReport("-", error);
    if (size > maxSize) {
        Look look;
        look.kind = Look::Kind::TooLarge;
        look.attributes.size = size;
        look.maxSize = maxSize;
        return ProblemReport("-", LookProblem(look));
    }
    return ReportContent("-", content);
}

int RunRead(const ReadArguments &a) {
    std::optional<CodePage> codePage = CodePage::Default();
    if (a.codePageOption->count() > 0) {
        codePage = CodePage::Named(a.codePage);
        if (!codePage) {
            Warn("read", UnknownCodePageMessage(a.codePage));
            return kUsageError;
        }
    }
    const auto system = MakeFolderSystem(false);
    const OutputFormat format = a.json ? OutputFormat::Json : OutputFormat::Human;
    bool allTasks = true;
    // Many files on a terminal: how far it is, over the output when that
    // goes to the same terminal.
    ProgressLine progress(stderr, "taskdrop read", !a.quiet && IsTerminal(stderr),
                          system->steadyMs());
    const bool outputToTerminal = IsTerminal(stdout);
    std::uint64_t done = 0;
    for (const std::string &file : a.files) {
        const TaskReport report = file == "-" ? ReportStandardInput(a.maxSize)
                                              : ReportFile(*system, file, a.maxSize);
        // Off the terminal before anything is written to it: the output, or
        // for people what is no task.
        const bool noTask = !report.problem.empty() || report.record.total == 0;
        if (outputToTerminal || (noTask && !a.json)) progress.erase();
        // For people, what is no task goes to standard error.
        const bool task = PrintReport(report, *codePage, format, std::cout,
                                      a.json ? std::cout : std::cerr);
        allTasks = allTasks && task;
        progress.update(++done, a.files.size(), system->steadyMs());
    }
    progress.erase();
    return allTasks ? 0 : 1;
}

} // namespace

std::string UnknownCodePageMessage(const std::string &name) {
    return "--code-page '" + name +
           "' is not a code page this machine decodes (utf-8, or a Windows code page "
           "number such as 1252, 1251 or 932)";
}

std::function<int()> AddReadCommand(CLI::App &app) {
    auto args = std::make_shared<ReadArguments>();
    CLI::App *read = app.add_subcommand(
        "read", "Read task files back into their nine fields; exits 0 when every file "
                "is a complete, valid task, 1 otherwise");
    read->add_flag("--json", args->json, "One JSON object per file (JSON Lines)");
    args->codePageOption =
        read->add_option("--code-page", args->codePage, kCodePageHelp)->type_name("CP");
    read->add_option("--max-size", args->maxSize,
                     "Larger files are reported, not read: bytes, or with k, M or G "
                     "(default 64M)")
        ->type_name("BYTES")
        ->transform(ByteSize());
    read->add_flag("--quiet", args->quiet, "No progress line on standard error");
    read->add_option("FILE", args->files, "Task files; - reads one from standard input")
        ->type_name("")
        ->required();
    return [args] { return RunRead(*args); };
}

} // namespace taskdrop::tool
