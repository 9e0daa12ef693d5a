// taskdrop watch FOLDER... : hands each task on once, complete, in count
// order, as `read` prints it.
#include "code_page.hpp"
#include "commands.hpp"
#include "consumer.hpp"
#include "folder_system.hpp"
#include "output.hpp"
#include "report_print.hpp"
#include "task_output.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace taskdrop::tool {

namespace {

struct WatchArguments {
    ConsumerOptions consumer;
    bool json = false;
    bool share = false;
    std::string codePage;
    double abandonSeconds = 60;
};

int RunWatch(const WatchArguments &args) {
    PrepareOutput();
    const std::optional<CodePage> codePage =
        args.codePage.empty() ? CodePage::Default() : CodePage::Named(args.codePage);
    if (!codePage) {
        std::cerr << "taskdrop watch: unknown code page " << args.codePage << "\n";
        return kUsageError;
    }
    ConsumerOptions options = args.consumer;
    options.abandonMs = static_cast<std::int64_t>(args.abandonSeconds * 1000);
    const auto system = MakeFolderSystem(args.share);
    const OutputFormat format = args.json ? OutputFormat::Json : OutputFormat::Human;
    // Reports are gathered and written after each batch (or per megabyte):
    // one write for many tasks found together, none held back after it. A
    // task claimed is handed on by its line once the line is written.
    TaskOutput output(*system, WriteOutput, options.remove);
    std::string outputError;
    std::ostringstream line;
    const auto print = [&](const TaskReport &report) {
        line.str({});
        PrintReport(report, *codePage, format, line);
        return line.str();
    };
    Consumer consumer(
        *system, options,
        [&](const TaskReport &report) {
            output.add(print(report));
            if (output.pending() > (1 << 20) && !output.flush(outputError))
                consumer.halt(outputError);
        },
        [&] {
            if (!output.flush(outputError)) consumer.halt(outputError);
        });
    if (!options.claimDir.empty() || options.remove)
        consumer.handOffTo([&](TaskReport &&report, const Taken &taken) {
            output.add(print(report), taken);
            if (output.pending() > (1 << 20) && !output.flush(outputError))
                consumer.halt(outputError);
        });
    std::string error;
    int code = consumer.run(error);
    if (code == 0 && !output.flush(outputError)) {
        error = outputError;
        code = 1;
    }
    if (code != 0) std::cerr << "taskdrop watch: " << error << "\n";
    return code;
}

} // namespace

std::function<int()> AddWatchCommand(CLI::App &app) {
    auto args = std::make_shared<WatchArguments>();
    ConsumerOptions &o = args->consumer;
    CLI::App *cmd = app.add_subcommand(
        "watch", "Print each task once, complete, in count order, as read prints it");
    cmd->add_option("folders", o.folders, "Folders to watch")
        ->required()
        ->check(CLI::ExistingDirectory);
    CLI::Option *claim = cmd->add_option(
        "--claim", o.claimDir,
        "Move each task into DIR (same file system) before printing it; "
        "of several consumers, exactly one gets each");
    cmd->add_flag("--delete", o.remove, "Delete each task once it is taken")
        ->excludes(claim);
    cmd->add_flag("--once", o.once, "Take what is there, then end");
    cmd->add_flag("--json", args->json, "One JSON object per line");
    cmd->add_option("--code-page", args->codePage, "Code page the texts are in");
    cmd->add_option("--settle", o.settleMs,
                    "On a share: a file must stay unchanged this long (ms)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    cmd->add_option(
           "--abandon", args->abandonSeconds,
           "An empty or incomplete file this old is a failed call's leftover (s)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    cmd->add_option("--interval", o.intervalMs,
                    "Scan of a share, rescan of a local folder (ms)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    cmd->add_option("--max-size", o.maxSize,
                    "Larger files are reported, not read (bytes)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    cmd->add_flag("--share", args->share,
                  "Treat every folder as a share (judge files by their settling)");
    return [args] { return RunWatch(*args); };
}

} // namespace taskdrop::tool
