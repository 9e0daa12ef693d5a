// taskdrop watch FOLDER... : hands each task on once, complete, in count
// order, as `read` prints it; with --exec, runs a command per task and counts
// the task done only when the command succeeds.
#include "code_page.hpp"
#include "commands.hpp"
#include "consumer.hpp"
#include "consumer_summary.hpp"
#include "delivery.hpp"
#include "folder_set.hpp"
#include "folder_system.hpp"
#include "option_values.hpp"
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
    CLI::Option *codePageOption = nullptr;
    double abandonSeconds = 60;
    ExecArguments exec;
};

// Longest --settle and --interval (a day), and --abandon and the other
// times in seconds (30 days); most --jobs and --attempts.
constexpr std::int64_t kMaxMs = 86400000;
constexpr double kMaxAbandonSeconds = 30 * 86400;
constexpr std::int64_t kMaxJobs = 1024;
constexpr std::int64_t kMaxAttempts = 1000;

// A watched folder: it must be there when watch starts.
CLI::Validator ExistingFolder() {
    return CLI::Validator(
        [](std::string &folder) -> std::string {
            switch (CLI::detail::check_path(folder.c_str())) {
            case CLI::detail::path_type::directory: return {};
            case CLI::detail::path_type::file:
                return "'" + folder + "' is not a folder";
            case CLI::detail::path_type::nonexistent: break;
            }
            return "'" + folder + "' does not exist";
        },
        "");
}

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
    const std::optional<CodePage> codePage = args.codePageOption->count() == 0
                                                 ? CodePage::Default()
                                                 : CodePage::Named(args.codePage);
    if (!codePage) {
        std::cerr << "taskdrop watch: " << UnknownCodePageMessage(args.codePage)
                  << '\n';
        return kUsageError;
    }
    ConsumerOptions options = args.consumer;
    options.abandonMs = static_cast<std::int64_t>(args.abandonSeconds * 1000);
    const auto system = MakeFolderSystem(args.share);
    std::vector<std::string> dropped;
    options.folders = EachFolderOnce(*system, options.folders, dropped);
    for (const std::string &same : dropped)
        std::cerr << "taskdrop watch: " << same << ", watched once\n";
    if (!options.claimDir.empty()) {
        const std::string conflict =
            ClaimFolderConflict(*system, options.folders, options.claimDir);
        if (!conflict.empty()) {
            std::cerr << "taskdrop watch: " << conflict << '\n';
            return kUsageError;
        }
    }
    const OutputFormat format = args.json ? OutputFormat::Json : OutputFormat::Human;
    const bool exec = !args.exec.command.empty();
    // A task whose texts do not decode is set aside by the consumer; with
    // --exec, its delivery fails it.
    if (!exec) options.codePage = codePage;
    // Reports are gathered and written after each batch (or per megabyte):
    // one write for many tasks found together, none held back after it. A
    // task claimed is handed on by its line once the line is written.
    TaskOutput output(*system, WriteOutput, options.remove && !exec);
    std::string outputError;
    std::ostringstream line, problem;
    // The line of a report; for people, what is no task goes to standard
    // error at once instead.
    const auto print = [&](const TaskReport &report) {
        line.str({});
        problem.str({});
        PrintReport(report, *codePage, format, line,
                    args.json ? static_cast<std::ostream &>(line) : problem);
        if (problem.tellp() > 0) WriteError(problem.str());
        return line.str();
    };
    // A folder lost or back: a line for people, and in JSON an error line.
    options.notice = [&](const FolderNotice &notice) {
        WriteError("taskdrop watch: " + notice.folder + ": " + notice.text + "\n");
        if (notice.lost && args.json)
            output.add(print(ProblemReport(notice.folder, notice.text)));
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
    const std::int64_t started = system->steadyMs();
    int code = consumer.run(error);
    if (code == 0 && !output.flush(outputError)) {
        error = outputError;
        code = 1;
    }
    if (!error.empty()) std::cerr << "taskdrop watch: " << error << "\n";
    // The end of --once, when nothing ended it before (that is said above).
    if (options.once && error.empty())
        WriteError("taskdrop watch: " +
                   SummaryLine(consumer.stats(), system->steadyMs() - started) + "\n");
    return code;
}

} // namespace

std::function<int()> AddWatchCommand(CLI::App &app) {
    auto args = std::make_shared<WatchArguments>();
    ConsumerOptions &o = args->consumer;
    CLI::App *cmd = app.add_subcommand(
        "watch", "Print each task once, complete, in count order, as read prints it");
    cmd->add_option("FOLDER", o.folders, "Folders to watch (each is watched once)")
        ->type_name("")
        ->required()
        ->check(ExistingFolder());
    CLI::Option *claim =
        cmd->add_option("--claim", o.claimDir,
                        "Move each task into DIR (on the folders' file system; made if "
                        "missing) before printing it; of several consumers, exactly "
                        "one gets each")
            ->type_name("DIR")
            ->check(NotEmpty());
    cmd->add_flag("--delete", o.remove, "Delete each task once it is taken")
        ->excludes(claim);
    cmd->add_flag("--once", o.once,
                  "Take what is there, then end with a summary on standard error "
                  "(exit 1 when errors were reported)");
    cmd->add_flag("--json", args->json, "One JSON object per line");
    args->codePageOption =
        cmd->add_option("--code-page", args->codePage, kCodePageHelp)->type_name("CP");
    cmd->add_option("--settle", o.settleMs,
                    "On a share: a file must stay unchanged this long (ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(0, kMaxMs, "ms"));
    cmd->add_option(
           "--abandon", args->abandonSeconds,
           "An empty or incomplete file this old is a failed call's leftover (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds));
    cmd->add_option("--interval", o.intervalMs,
                    "Scan of a share, rescan of a local folder (ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxMs, "ms"));
    cmd->add_option("--max-size", o.maxSize,
                    "Larger files are reported, not read: bytes, or with k, M or G "
                    "(default 64M)")
        ->type_name("BYTES")
        ->check(ByteSize());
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
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxJobs, ""))
        ->needs(exec);
    cmd->add_option(
           "--timeout", e.timeoutSeconds,
           "Kill a command (its process group) that runs longer, a failure (s)")
        ->type_name("S")
        ->check(Seconds(kMaxAbandonSeconds, false))
        ->needs(exec);
    cmd->add_option("--attempts", e.attempts,
                    "Tries of a task before it goes into the failed folder (--exec)")
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxAttempts, ""))
        ->needs(exec);
    cmd->add_option("--retry-delay", e.retryDelaySeconds,
                    "Wait before the second try, doubled for each next, at most 60 (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds))
        ->needs(exec);
    cmd->add_option("--reclaim-after", e.reclaimAfterSeconds,
                    "Take back another machine's tasks in progress when its consumer "
                    "showed no sign of life this long (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds, false))
        ->needs(exec);
    cmd->add_option(
           "--failed", e.failedDir,
           "Where failed tasks go with their NAME.error.json (default DIR/failed; "
           "needed with --delete --exec)")
        ->type_name("FDIR")
        ->check(NotEmpty())
        ->needs(exec);
    return [args] { return RunWatch(*args); };
}

} // namespace taskdrop::tool
