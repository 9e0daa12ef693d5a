// taskdrop watch FOLDER... : hands each task on once, complete, in count
// order, as `read` prints it; with --exec, runs a command per task and counts
// the task done only when the command succeeds.
#include "cli/commands.hpp"
#include "text/warn.hpp"

#include "cli/option_values.hpp"
#include "exec/delivery.hpp"
#include "os/folder_system.hpp"
#include "os/service_manager.hpp"
#include "os/standard_streams.hpp"
#include "os/stop_signal.hpp"
#include "service/watch_config.hpp"
#include "service/watch_lines.hpp"
#include "service/watch_report.hpp"
#include "task/code_page.hpp"
#include "task/report_print.hpp"
#include "taskdrop.h"
#include "text/progress_line.hpp"
#include "watch/claim_folder.hpp"
#include "watch/consumer.hpp"
#include "watch/folder_set.hpp"
#include "watch/summary.hpp"
#include "watch/task_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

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
    bool quiet = false;
    bool service = false;
    std::string codePage;
    CLI::Option *codePageOption = nullptr; // the parser's, until Settled()
    bool codePageGiven = false;            // --code-page (an empty one is refused)
    std::string config;
    std::string metrics;
    std::vector<std::string> moreFolders; // --folder
    double abandonSeconds = 60;
    ExecArguments exec;
};

// The command line watch was started with, before its settings file was
// read: a reload reads the file again into it.
std::vector<std::string> &StartedWith() {
    static std::vector<std::string> args;
    return args;
}

// Longest --settle and --interval (a day), and --abandon and the other
// times in seconds (30 days); most --jobs and --attempts.
constexpr std::int64_t kMaxMs = 86400000;
constexpr double kMaxAbandonSeconds = kMostSeconds;
constexpr std::int64_t kMaxJobs = 1024;
constexpr std::int64_t kMaxAttempts = 1000;

// Workers for the files of local folders: their system calls overlap on
// that many processors. Beyond four, on tmpfs and ext4 alike, the renames of
// the claims only wait for each other in the kernel (a file system renames
// between two folders one at a time).
std::size_t LocalWorkers() {
    constexpr unsigned kMostLocalWorkers = 4;
    const unsigned processors = std::thread::hardware_concurrency();
    return processors < 2 ? 0 : std::min(processors, kMostLocalWorkers);
}

std::int64_t Milliseconds(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

void DefineWatchOptions(CLI::App &cmd, WatchArguments &args) {
    ConsumerOptions &o = args.consumer;
    cmd.add_option("FOLDER", o.folders, "Folders to watch (each is watched once)")
        ->type_name("")
        ->check(ExistingFolder());
    cmd.add_option("--folder", args.moreFolders,
                   "A folder to watch, as FOLDER (the settings file's folder = lines)")
        ->type_name("DIR")
        ->allow_extra_args(false) // one folder each: what follows is FOLDER
        ->check(ExistingFolder());
    CLI::Option *claim =
        cmd.add_option("--claim", o.claimDir,
                       "Move each task into DIR (on the folders' file system; made if "
                       "missing) before printing it; of several consumers, exactly "
                       "one gets each")
            ->type_name("DIR")
            ->check(NotEmpty());
    cmd.add_flag("--delete", o.remove, "Delete each task once it is taken")
        ->excludes(claim);
    cmd.add_flag("--once", o.once,
                 "Take what is there, then end with a summary on standard error "
                 "(exit 1 when errors were reported)");
    cmd.add_flag("--json", args.json, "One JSON object per line");
    args.codePageOption =
        cmd.add_option("--code-page", args.codePage, kCodePageHelp)->type_name("CP");
    cmd.add_option("--settle", o.settleMs,
                   "On a share: a file must stay unchanged this long (ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(0, kMaxMs, "ms"));
    cmd.add_option(
           "--abandon", args.abandonSeconds,
           "An empty or incomplete file this old is a failed call's leftover (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds));
    cmd.add_option("--interval", o.intervalMs,
                   "Scan of a share, rescan of a local folder, service status and "
                   "metrics (ms)")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxMs, "ms"));
    cmd.add_option("--max-size", o.maxSize,
                   "Larger files are reported, not read: bytes, or with k, M or G "
                   "(default 64M)")
        ->type_name("BYTES")
        ->transform(ByteSize());
    cmd.add_flag("--share", args.share,
                 "Treat every folder as a share (judge files by their settling)");
    ExecArguments &e = args.exec;
    CLI::Option *exec =
        cmd.add_option("--exec", e.command,
                       "Run COMMAND for each task (/bin/sh -c; cmd /c on Windows), its "
                       "JSON on standard input; the task is done when it exits 0")
            ->type_name("COMMAND");
    cmd.add_option("--jobs", e.jobs, "Commands at once (--exec)")
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxJobs, ""))
        ->needs(exec);
    cmd.add_option("--timeout", e.timeoutSeconds,
                   "Kill a command (its process group) that runs longer, a failure (s)")
        ->type_name("S")
        ->check(Seconds(kMaxAbandonSeconds, false))
        ->needs(exec);
    cmd.add_option("--attempts", e.attempts,
                   "Tries of a task before it goes into the failed folder (--exec)")
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, kMaxAttempts, ""))
        ->needs(exec);
    cmd.add_option("--retry-delay", e.retryDelaySeconds,
                   "Wait before the second try, doubled for each next, at most 60 (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds))
        ->needs(exec);
    cmd.add_option("--reclaim-after", e.reclaimAfterSeconds,
                   "Take back another machine's tasks in progress when its consumer "
                   "showed no sign of life this long (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMaxAbandonSeconds, false))
        ->needs(exec);
    cmd.add_option(
           "--failed", e.failedDir,
           "Where failed tasks go with their NAME.error.json (default DIR/failed; "
           "needed with --delete --exec)")
        ->type_name("FDIR")
        ->check(NotEmpty())
        ->needs(exec);
    cmd.add_option("--config", args.config,
                   "Read settings from FILE (KEY = VALUE lines: folder, claim, ...); "
                   "SIGHUP reads it again")
        ->type_name("FILE");
    cmd.add_option("--metrics", args.metrics,
                   "Write the counters and gauges to FILE every interval (Prometheus "
                   "text format, replaced by a rename)")
        ->type_name("FILE");
    cmd.add_flag("--quiet", args.quiet,
                 "No startup line, progress line or summary on standard error");
    cmd.add_flag("--service", args.service,
                 "Run as the service that Windows' service control manager started");
}

// The options of --exec, checked against the rest; false with the usage
// error printed.
bool DeliveryOptionsOf(const WatchArguments &args, const ConsumerOptions &consumer,
                       FolderSystem &system, DeliveryOptions &d) {
    const ExecArguments &e = args.exec;
    const auto usage = [](const std::string &text) {
        Warn("watch", text);
        return false;
    };
    if (consumer.claimDir.empty() && !consumer.remove)
        return usage("--exec needs --claim DIR or --delete: where a task goes once "
                     "its command succeeded");
    if (consumer.remove && e.failedDir.empty())
        return usage("--delete --exec needs --failed FDIR: where tasks go whose "
                     "command keeps failing (nothing deletes them)");
    d.reclaimAfterMs = Milliseconds(e.reclaimAfterSeconds);
    if (d.reclaimAfterMs < 4 * consumer.intervalMs) {
        std::ostringstream most;
        most << "--reclaim-after must be at least four times --interval ("
             << static_cast<double>(4 * consumer.intervalMs) / 1000 << " s), not "
             << e.reclaimAfterSeconds
             << " s: an owner marks that it lives every --interval";
        return usage(most.str());
    }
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
    d.failedDir = e.failedDir.empty() ? ClaimFolder(system, consumer.claimDir).failed()
                                      : e.failedDir;
    if (!e.failedDir.empty()) {
        // Failed tasks are moved there, never copied.
        std::string error;
        std::uint64_t device = 0, inode = 0, folderDevice = 0;
        if (!system.makeFolder(e.failedDir, error) ||
            !system.identity(e.failedDir, device, inode))
            return usage("--failed " + e.failedDir + ": " +
                         (error.empty() ? "cannot be looked at"
                                        : "cannot be created: " + error));
        for (const std::string &root : d.roots)
            if (system.identity(root, folderDevice, inode) &&
                !SameDevice(folderDevice, device))
                return usage("--failed " + e.failedDir +
                             " is not on the file system of " + root +
                             ": tasks are moved there, never copied");
    }
    return true;
}

// How one consumer's run ended.
struct RunOutcome {
    int code = 0;
    bool started = false; // past the checks of its settings
    bool reload = false;  // SIGHUP with a settings file: read it again
    ConsumerStats stats;  // of this process so far
};

// What one run of this process leaves to the next (a reload): what its
// consumers did, and the owner folders of their tasks in progress, which
// the next takes back at once.
struct EarlierRuns {
    ConsumerStats stats;
    std::vector<std::string> owners;
};

RunOutcome RunConsumer(const WatchArguments &args, const CodePage &codePage,
                       ServiceManager &manager, EarlierRuns &earlier) {
    RunOutcome outcome;
    outcome.code = kUsageError;
    ConsumerOptions options = args.consumer;
    options.localWorkers = LocalWorkers();
    options.abandonMs = static_cast<std::int64_t>(args.abandonSeconds * 1000);
    const auto system = MakeFolderSystem(args.share);
    std::vector<std::string> dropped;
    options.folders = EachFolderOnce(*system, options.folders, dropped);
    for (const std::string &same : dropped)
        Warn("watch", same + ", watched once");
    if (!options.claimDir.empty()) {
        const std::string conflict =
            ClaimFolderConflict(*system, options.folders, options.claimDir);
        if (!conflict.empty()) {
            Warn("watch", conflict);
            return outcome;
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
    std::string lineText; // the last line, its buffer kept for the next
    WatchReporter *reporter = nullptr;
    // The line of a report; for people, what is no task goes to standard
    // error at once instead (over the progress line, when there is one).
    const auto print = [&](const TaskReport &report) -> const std::string & {
        lineText.clear();
        if (args.json) {
            AppendJsonLine(report, codePage, lineText);
            return lineText;
        }
        line.str({});
        problem.str({});
        PrintReport(report, codePage, format, line,
                    args.json ? static_cast<std::ostream &>(line) : problem);
        if (problem.tellp() > 0) {
            if (reporter != nullptr) reporter->eraseProgress();
            WriteError(problem.str());
        }
        lineText = line.str();
        return lineText;
    };
    // A folder lost or back: a line for people, and in JSON an error line.
    options.notice = [&](const FolderNotice &notice) {
        if (reporter != nullptr) reporter->eraseProgress();
        Warn("watch", notice.folder + ": " + notice.text);
        if (notice.lost && args.json)
            output.add(print(ProblemReport(notice.folder, notice.text)));
    };
    const bool outputToTerminal = IsTerminal(stdout);
    // Written out, over the progress line when both are on one terminal.
    const auto flushOutput = [&] {
        if (reporter != nullptr && outputToTerminal && output.pending() > 0)
            reporter->eraseProgress();
        return output.flush(outputError);
    };
    std::unique_ptr<Delivery> delivery;
    if (exec) {
        DeliveryOptions d;
        if (!DeliveryOptionsOf(args, options, *system, d)) return outcome;
        d.earlierOwners = earlier.owners;
        d.notice = [](const std::string &text) { Warn("watch", text); };
        // The first stop ends the run; a second one its commands at once.
        d.endNow = [] { return StopsRequested() >= 2; };
        delivery = std::make_unique<Delivery>(
            *system, std::move(d), codePage,
            [&](const TaskReport &report) { output.add(print(report)); });
        options.inProgressDirs = delivery->claimDirs();
    }
    Consumer consumer(
        *system, options,
        [&](const TaskReport &report) {
            output.add(print(report));
            if (output.pending() > (1 << 20) && !flushOutput())
                consumer.halt(outputError);
        },
        [&] {
            if (!flushOutput()) consumer.halt(outputError);
        });
    std::string error;
    outcome.started = true;
    if (delivery) {
        delivery->countInto(consumer.stats());
        consumer.handOffTo([&](TaskReport &&report, const Taken &taken) {
            delivery->take(std::move(report), taken);
        });
        consumer.serveWith(delivery.get());
        if (!delivery->start(error)) {
            Warn("watch", error);
            outcome.code = 1;
            return outcome;
        }
        earlier.owners.push_back(delivery->ownerName());
    } else if (!options.claimDir.empty() || options.remove) {
        consumer.handOffTo([&](TaskReport &&report, const Taken &taken) {
            output.add(print(report), taken);
            if (output.pending() > (1 << 20) && !flushOutput())
                consumer.halt(outputError);
        });
    }
    WatchReporter::Options reporting;
    reporting.intervalMs = options.intervalMs;
    reporting.metricsPath = args.metrics;
    reporting.progress = options.once && !args.quiet && IsTerminal(stderr);
    WatchReporter report(*system, manager, consumer, earlier.stats, reporting);
    reporter = &report;
    // The start line once watching has started: the first tick comes after
    // the consumer's start and its checks, never before a start that fails.
    bool said = args.quiet;
    consumer.setTick([&] {
        if (!std::exchange(said, true))
            Warn("watch",
                 StartupLine(options, *system, args.exec.command, args.exec.jobs));
        return report.tick();
    });
    const std::int64_t started = system->steadyMs();
    outcome.code = consumer.run(error);
    if (outcome.code == 0 && !flushOutput()) {
        error = outputError;
        outcome.code = 1;
    }
    report.finish();
    outcome.stats = report.stats();
    if (!error.empty()) Warn("watch", error);
    outcome.reload = outcome.code == 0 && !args.config.empty() && TakeHangUp();
    // The end, when nothing ended it before (that is said above).
    if (!args.quiet && error.empty() && !outcome.reload)
        Warn("watch", SummaryLine(outcome.stats, system->steadyMs() - started));
    return outcome;
}

// What the parse leaves, made whole: the folders of FOLDER... and of
// --folder together, and whether --code-page was given; false with `error`
// when there is no folder.
bool Settled(WatchArguments &args, std::string &error) {
    std::vector<std::string> &folders = args.consumer.folders;
    folders.insert(folders.end(), args.moreFolders.begin(), args.moreFolders.end());
    args.moreFolders.clear();
    args.codePageGiven =
        args.codePageOption != nullptr && args.codePageOption->count() > 0;
    args.codePageOption = nullptr; // the parser's, gone with it
    if (!folders.empty()) return true;
    error = "FOLDER is required (or folder = lines in the --config file)";
    return false;
}

// The settings as the command line and the settings file give them now.
bool ReadSettingsAgain(WatchArguments &into, std::string &error) {
    CLI::App app;
    CLI::App *cmd = app.add_subcommand("watch");
    WatchArguments fresh;
    DefineWatchOptions(*cmd, fresh);
    std::vector<std::string> args = StartedWith();
    if (!WithWatchConfigRead(args, *cmd, error)) return false;
    try {
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        error = e.what();
        return false;
    }
    if (!Settled(fresh, error)) return false;
    into = fresh;
    return true;
}

int Watch(WatchArguments args, ServiceManager &manager) {
    EarlierRuns earlier;
    std::optional<WatchArguments> before; // the settings of the run before a reload
    for (;;) {
        const std::optional<CodePage> codePage =
            !args.codePageGiven ? CodePage::Default() : CodePage::Named(args.codePage);
        RunOutcome outcome;
        if (!codePage)
            Warn("watch", UnknownCodePageMessage(args.codePage));
        else
            outcome = RunConsumer(args, *codePage, manager, earlier);
        if (!outcome.started && before) {
            // Settings read again that do not pass their checks: those before.
            Warn("watch", "going on with the settings before");
            args = *std::exchange(before, std::nullopt);
            continue;
        }
        if (!codePage) return kUsageError;
        if (!outcome.reload) {
            manager.stopping();
            return outcome.code;
        }
        manager.reloading();
        earlier.stats = outcome.stats;
        std::string error;
        WatchArguments again;
        if (!ReadSettingsAgain(again, error)) {
            Warn("watch", error + "; going on with the settings before");
            continue;
        }
        Warn("watch", "read " + args.config + " again");
        before = std::exchange(args, again);
    }
}

int RunWatch(WatchArguments args) {
    std::string error;
    if (!Settled(args, error)) {
        Warn("watch", error);
        return kUsageError;
    }
    PrepareOutput();
    if (!args.service) {
        const auto manager = ConnectServiceManager();
        return Watch(args, *manager);
    }
    int code = 0;
    if (!RunAsService([&](ServiceManager &manager) { return Watch(args, manager); },
                      RequestStop, code, error)) {
        Warn("watch", error);
        return kUsageError;
    }
    return code;
}

} // namespace

bool ExpandWatchSettings(std::vector<std::string> &args, CLI::App &app,
                         std::string &error) {
    if (args.empty() || args[0] != "watch") return true;
    StartedWith() = args;
    return WithWatchConfigRead(args, *app.get_subcommand("watch"), error);
}

std::function<int()> AddWatchCommand(CLI::App &app) {
    auto args = std::make_shared<WatchArguments>();
    CLI::App *cmd = app.add_subcommand(
        "watch", "Print each task once, complete, in count order, as read prints it");
    DefineWatchOptions(*cmd, *args);
    return [args] { return RunWatch(*args); };
}

} // namespace taskdrop::tool
