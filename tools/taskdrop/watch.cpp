// taskdrop watch FOLDER... : hands each task on once, complete, in count
// order, as `read` prints it; with --exec, runs a command per task and counts
// the task done only when the command succeeds.
#include "code_page.hpp"
#include "commands.hpp"
#include "consumer.hpp"
#include "delivery.hpp"
#include "folder_system.hpp"
#include "output.hpp"
#include "report_print.hpp"
#include "task_output.hpp"
#include "taskdrop.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace taskdrop::tool {

namespace {

struct ExecArguments {
    std::string command;
    std::size_t jobs = 1;
    double timeoutSeconds = 0;
    unsigned attempts = 3;
    double retryDelaySeconds = 1;
    double reclaimAfterSeconds = 120;
    std::string failedDir;
};

struct WatchArguments {
    ConsumerOptions consumer;
    bool json = false;
    bool share = false;
    std::string codePage;
    double abandonSeconds = 60;
    ExecArguments exec;
};

std::int64_t Milliseconds(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

// The options of --exec, checked against the rest; false with the usage
// error printed.
bool DeliveryOptionsOf(const WatchArguments &args, const ConsumerOptions &consumer,
                       FolderSystem &system, DeliveryOptions &d) {
    const ExecArguments &e = args.exec;
    const auto usage = [](const std::string &text) {
        std::cerr << "taskdrop watch: " << text << "\n";
        return false;
    };
    if (consumer.claimDir.empty() && !consumer.remove)
        return usage("--exec needs --claim DIR or --delete: where a task goes once "
                     "its command succeeded");
    if (consumer.remove && e.failedDir.empty())
        return usage("--delete --exec needs --failed FDIR: where tasks go whose "
                     "command keeps failing (nothing deletes them)");
    d.reclaimAfterMs = Milliseconds(e.reclaimAfterSeconds);
    if (d.reclaimAfterMs < 4 * consumer.intervalMs)
        return usage("--reclaim-after must be at least four times --interval: an "
                     "owner marks that it lives every --interval");
    d.command = e.command;
    d.jobs = e.jobs;
    d.timeoutMs = Milliseconds(e.timeoutSeconds);
    d.attempts = e.attempts;
    d.retryDelayMs = Milliseconds(e.retryDelaySeconds);
    d.intervalMs = consumer.intervalMs;
    d.maxSize = consumer.maxSize;
    d.version = std::to_string(TASKDROP_VERSION_MAJOR) + "." +
                std::to_string(TASKDROP_VERSION_MINOR) + "." +
                std::to_string(TASKDROP_VERSION_PATCH);
    if (consumer.remove) {
        // Each folder keeps its tasks in progress on its own file system.
        d.roots = consumer.folders;
        for (std::size_t f = 0; f < consumer.folders.size(); ++f)
            d.rootOf.push_back(f);
    } else {
        d.roots = {consumer.claimDir};
        d.rootOf.assign(consumer.folders.size(), 0);
        d.doneDir = consumer.claimDir;
    }
    d.failedDir =
        e.failedDir.empty() ? system.join(consumer.claimDir, "failed") : e.failedDir;
    if (!e.failedDir.empty()) {
        // Failed tasks are moved there, never copied.
        std::string error;
        std::uint64_t device = 0, inode = 0, folderDevice = 0;
        if (!system.makeFolder(e.failedDir, error) ||
            !system.identity(e.failedDir, device, inode))
            return usage("--failed " + e.failedDir + ": " +
                         (error.empty() ? "cannot be looked at" : error));
        for (const std::string &root : d.roots)
            if (system.identity(root, folderDevice, inode) && folderDevice != device)
                return usage("--failed " + e.failedDir +
                             " is not on the file system of " + root +
                             ": tasks are moved there, never copied");
    }
    return true;
}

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
    const bool exec = !args.exec.command.empty();
    // Reports are gathered and written after each batch (or per megabyte):
    // one write for many tasks found together, none held back after it. A
    // task claimed is handed on by its line once the line is written.
    TaskOutput output(*system, WriteOutput, options.remove && !exec);
    std::string outputError;
    std::ostringstream line;
    const auto print = [&](const TaskReport &report) {
        line.str({});
        PrintReport(report, *codePage, format, line);
        return line.str();
    };
    std::unique_ptr<Delivery> delivery;
    if (exec) {
        DeliveryOptions d;
        if (!DeliveryOptionsOf(args, options, *system, d)) return kUsageError;
        delivery = std::make_unique<Delivery>(
            *system, std::move(d), *codePage,
            [&](const TaskReport &report) { output.add(print(report)); });
        options.inProgressDirs = delivery->claimDirs();
    }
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
    std::string error;
    if (delivery) {
        delivery->countInto(consumer.stats());
        consumer.handOffTo([&](TaskReport &&report, const Taken &taken) {
            delivery->take(std::move(report), taken);
        });
        consumer.serveWith(delivery.get());
        if (!delivery->start(error)) {
            std::cerr << "taskdrop watch: " << error << "\n";
            return 1;
        }
    } else if (!options.claimDir.empty() || options.remove) {
        consumer.handOffTo([&](TaskReport &&report, const Taken &taken) {
            output.add(print(report), taken);
            if (output.pending() > (1 << 20) && !output.flush(outputError))
                consumer.halt(outputError);
        });
    }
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
    ExecArguments &e = args->exec;
    CLI::Option *exec =
        cmd->add_option(
               "--exec", e.command,
               "Run COMMAND for each task (/bin/sh -c; cmd /c on Windows), its "
               "JSON on standard input; the task is done when it exits 0")
            ->type_name("COMMAND");
    cmd->add_option("--jobs", e.jobs, "Commands at once (--exec)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->needs(exec);
    cmd->add_option(
           "--timeout", e.timeoutSeconds,
           "Kill a command (its process group) that runs longer, a failure (s)")
        ->check(CLI::PositiveNumber)
        ->needs(exec);
    cmd->add_option("--attempts", e.attempts,
                    "Tries of a task before it goes into the failed folder (--exec)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->needs(exec);
    cmd->add_option("--retry-delay", e.retryDelaySeconds,
                    "Wait before the second try, doubled for each next, at most 60 (s)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber)
        ->needs(exec);
    cmd->add_option("--reclaim-after", e.reclaimAfterSeconds,
                    "Take back another machine's tasks in progress when its consumer "
                    "showed no sign of life this long (s)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber)
        ->needs(exec);
    cmd->add_option(
           "--failed", e.failedDir,
           "Where failed tasks go with their NAME.error.json (default DIR/failed; "
           "needed with --delete --exec)")
        ->type_name("FDIR")
        ->needs(exec);
    return [args] { return RunWatch(*args); };
}

} // namespace taskdrop::tool
