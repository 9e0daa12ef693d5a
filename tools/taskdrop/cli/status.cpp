// taskdrop status FOLDER... [--claim DIR] [--failed FDIR] [--json]
// [--warn-age S]: what waits, what is in progress and what failed, read
// from where each state's files are; exits 1 when something needs
// attention.
#include "cli/commands.hpp"

#include "cli/option_values.hpp"

#include "os/folder_system.hpp"
#include "status/folder_status.hpp"
#include "task/task_age.hpp"
#include "text/duration.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace taskdrop::tool {
namespace {

struct StatusArguments {
    StatusOptions options;
    bool json = false;
    double abandonSeconds = 60, reclaimSeconds = 120, warnAgeSeconds = 0;
    CLI::Option *warnAge = nullptr;
};

std::optional<std::int64_t> Age(const std::optional<std::int64_t> &count,
                                const StatusReport &r) {
    if (!count || !r.countNow) return std::nullopt;
    return AgeMs(*count, *r.countNow);
}

nlohmann::json Seconds(const std::optional<std::int64_t> &ms) {
    if (!ms) return nullptr;
    return static_cast<double>(*ms) / 1000;
}

const char *StateName(OwnerState s) {
    switch (s) {
    case OwnerState::Alive: return "alive";
    case OwnerState::Dead: return "dead";
    case OwnerState::Stopped: return "stopped";
    case OwnerState::Unknown: break;
    }
    return "unknown";
}

// A failed task's reason for people: the record's "reason" or "error",
// else the record as it is.
std::string Reason(const FailedTask &t) {
    if (t.errorJson.empty()) return "no .error.json";
    const auto j = nlohmann::json::parse(t.errorJson, nullptr, false);
    for (const char *key : {"reason", "error"})
        if (j.is_object() && j.contains(key) && j[key].is_string())
            return j[key].get<std::string>();
    return j.is_discarded() ? t.errorJson : j.dump();
}

void PrintJson(const StatusReport &r, const std::vector<std::string> &attention) {
    nlohmann::json out;
    out["folders"] = nlohmann::json::array();
    for (const auto &f : r.folders) {
        nlohmann::json j{{"folder", f.folder},
                         {"waiting", f.waiting},
                         {"being_written", f.beingWritten},
                         {"oldest_count", f.oldestCount ? nlohmann::json(*f.oldestCount)
                                                        : nlohmann::json()},
                         {"oldest_age_s", Seconds(Age(f.oldestCount, r))},
                         {"leftovers", f.leftovers},
                         {"not_tasks", f.notTasks}};
        if (!f.error.empty()) j["error"] = f.error;
        out["folders"].push_back(j);
    }
    out["in_progress"] = nlohmann::json::array();
    for (const auto &o : r.owners)
        out["in_progress"].push_back(
            {{"owner", o.id},
             {"folder", o.folder},
             {"host", o.host},
             {"pid", o.pid},
             {"state", StateName(o.state)},
             {"why", o.why},
             {"tasks", o.tasks},
             {"oldest_age_s", Seconds(Age(o.oldestCount, r))}});
    out["failed"] = nlohmann::json::array();
    for (const auto &t : r.failed) {
        const auto error = nlohmann::json::parse(t.errorJson, nullptr, false);
        out["failed"].push_back(
            {{"file", t.file},
             {"error", t.errorJson.empty()    ? nlohmann::json()
                       : error.is_discarded() ? nlohmann::json(t.errorJson)
                                              : error}});
    }
    out["abandoned"] = r.abandoned;
    out["done"] = r.done;
    out["interrupted_claims"] = r.interruptedClaims;
    out["attention"] = attention;
    // Names are bytes: anything that is no UTF-8 is replaced in the JSON.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
}

void PrintForPeople(const StatusReport &r, const StatusArguments &a,
                    const std::vector<std::string> &attention) {
    for (const auto &f : r.folders) {
        std::cout << f.folder << ": ";
        if (!f.error.empty()) {
            std::cout << "cannot read: " << f.error << "\n";
            continue;
        }
        std::cout << f.waiting << " waiting";
        if (f.beingWritten > 0)
            std::cout << " (" << f.beingWritten << " being written)";
        if (const auto age = Age(f.oldestCount, r))
            std::cout << ", the oldest " << DurationText(*age) << " old";
        std::cout << "; " << f.leftovers.size()
                  << (f.leftovers.size() == 1 ? " leftover; " : " leftovers; ")
                  << f.notTasks << (f.notTasks == 1 ? " not a task\n" : " not tasks\n");
        for (const auto &l : f.leftovers)
            std::cout << "  leftover: " << l << "\n";
    }
    for (const auto &o : r.owners) {
        std::cout << "in progress in " << o.folder << ": " << o.tasks
                  << (o.tasks == 1 ? " task" : " tasks");
        if (const auto age = Age(o.oldestCount, r))
            std::cout << ", the oldest " << DurationText(*age) << " old";
        std::cout << "; owner " << StateName(o.state) << " (" << o.why << ")\n";
    }
    if (!a.options.claimDir.empty() || !a.options.failedDir.empty())
        std::cout << "failed: " << r.failed.size() << "\n";
    for (const auto &t : r.failed)
        std::cout << "  " << t.file << ": " << Reason(t) << "\n";
    if (!a.options.claimDir.empty())
        std::cout << "abandoned: " << r.abandoned << "\ndone: " << r.done << "\n";
    for (const auto &c : r.interruptedClaims)
        std::cout << "  interrupted claim: " << c << "\n";
    for (const auto &line : attention)
        std::cout << "needs attention: " << line << "\n";
}

int RunStatus(StatusArguments &a) {
    a.options.abandonMs = static_cast<std::int64_t>(a.abandonSeconds * 1000);
    a.options.reclaimAfterMs = static_cast<std::int64_t>(a.reclaimSeconds * 1000);
    if (a.warnAge->count() > 0)
        a.options.warnAgeMs = static_cast<std::int64_t>(a.warnAgeSeconds * 1000);
    const auto system = MakeFolderSystem(false);
    const StatusReport report = GatherStatus(*system, a.options);
    const std::vector<std::string> attention = NeedsAttention(report, a.options);
    if (a.json)
        PrintJson(report, attention);
    else
        PrintForPeople(report, a, attention);
    return attention.empty() ? 0 : 1;
}

} // namespace

std::function<int()> AddStatusCommand(CLI::App &app) {
    auto args = std::make_shared<StatusArguments>();
    StatusOptions &o = args->options;
    CLI::App *cmd = app.add_subcommand(
        "status", "Tell what waits, what is in progress and what failed, without "
                  "touching anything; exits 1 when something needs attention");
    cmd->add_option("FOLDER", o.folders, "Watched folders")
        ->type_name("")
        ->required()
        ->check(ExistingFolder());
    cmd->add_option("--claim", o.claimDir,
                    "The consumers' claim folder (its .running, failed and abandoned)")
        ->type_name("DIR")
        ->check(ExistingFolder());
    cmd->add_option("--failed", o.failedDir, "The deleting consumers' failed folder")
        ->type_name("FDIR")
        ->check(ExistingFolder());
    cmd->add_flag("--json", args->json, "One JSON object");
    args->warnAge =
        cmd->add_option("--warn-age", args->warnAgeSeconds,
                        "A task waiting longer than this needs attention (s)")
            ->type_name("S")
            ->check(Seconds(kMostWarnAgeSeconds));
    cmd->add_option("--abandon", args->abandonSeconds,
                    "An incomplete file this old is a leftover, as for watch (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMostSeconds));
    cmd->add_option("--reclaim-after", args->reclaimSeconds,
                    "Another machine's owner whose alive mark is older is dead (s)")
        ->type_name("S")
        ->capture_default_str()
        ->check(Seconds(kMostSeconds, false));
    cmd->add_option("--max-size", o.maxSize,
                    "Larger files are no tasks, as for watch: bytes, or with k, M or G "
                    "(default 64M)")
        ->type_name("BYTES")
        ->transform(ByteSize());
    return [args] { return RunStatus(*args); };
}

} // namespace taskdrop::tool
