// taskdrop watch FOLDER... : hands each task on once, complete, in count
// order, as `read` prints it.
#include "code_page.hpp"
#include "commands.hpp"
#include "consumer.hpp"
#include "consumer_summary.hpp"
#include "folder_set.hpp"
#include "folder_system.hpp"
#include "option_values.hpp"
#include "report_print.hpp"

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
    CLI::Option *codePageOption = nullptr;
    double abandonSeconds = 60;
};

// Longest --settle and --interval (a day), and --abandon (30 days).
constexpr std::int64_t kMaxMs = 86400000;
constexpr double kMaxAbandonSeconds = 30 * 86400;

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

int RunWatch(const WatchArguments &args) {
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
    options.codePage = codePage;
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
    // Reports are gathered and written once per pass (or per megabyte):
    // one write for many tasks found together, none held back after it.
    // For people, what is no task goes to standard error at once.
    std::ostringstream pending;
    const auto flush = [&pending] {
        const std::string text = pending.str();
        if (!text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            pending.str({});
        }
        std::fflush(stdout);
    };
    const auto print = [&](const TaskReport &report) {
        PrintReport(report, *codePage, format, pending,
                    args.json ? static_cast<std::ostream &>(pending) : std::cerr);
        if (pending.tellp() > (1 << 20)) flush();
    };
    // A folder lost or back: a line for people, and in JSON an error line.
    options.notice = [&](const FolderNotice &notice) {
        std::cerr << "taskdrop watch: " << notice.folder << ": " << notice.text << '\n';
        if (notice.lost && args.json) print(ProblemReport(notice.folder, notice.text));
    };
    Consumer consumer(*system, options, print, flush);
    const std::int64_t started = system->steadyMs();
    std::string error;
    const int code = consumer.run(error);
    flush();
    if (!error.empty()) std::cerr << "taskdrop watch: " << error << "\n";
    if (options.once)
        std::cerr << "taskdrop watch: "
                  << SummaryLine(consumer.stats(), system->steadyMs() - started)
                  << '\n';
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
    return [args] { return RunWatch(*args); };
}

} // namespace taskdrop::tool
