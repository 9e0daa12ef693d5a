#include "status/folder_status.hpp"

#include "watch/claim_folder.hpp"

#include "exec/failure_record.hpp"
#include "exec/owner.hpp"
#include "exec/running_name.hpp"
#include "os/machine.hpp"
#include "task/report.hpp"
#include "task/task_age.hpp"
#include "task_name.hpp"
#include "watch/claim.hpp"

#include <algorithm>

namespace taskdrop::tool {
namespace {

constexpr std::int64_t kRecordLimit = 64 * 1024; // owner.json, .error.json

void NoteOldest(std::optional<std::int64_t> &oldest, std::int64_t count) {
    if (!oldest || count < *oldest) oldest = count;
}

// A small file read whole (an owner record, an error record); its look.
Look ReadSmall(FolderSystem &system, const std::string &path) {
    LookOptions options;
    options.maxSize = kRecordLimit;
    return system.look(path, options);
}

class Gatherer {
  public:
    Gatherer(FolderSystem &system, const StatusOptions &options, StatusReport &report)
        : system_(system), options_(options), report_(report),
          wallMs_(system.wallNs() / 1000000),
          judge_(ThisProcess(), options.reclaimAfterMs, ProcessRuns) {}

    void watched(const std::string &folder) {
        WatchedFolderStatus s;
        s.folder = folder;
        std::vector<ListedEntry> entries;
        if (!system_.list(folder, entries, s.error, Listing::All)) {
            report_.folders.push_back(std::move(s));
            return;
        }
        for (const ListedEntry &e : entries) {
            const std::string path = system_.join(folder, e.leaf);
            if (e.leaf.size() > 1 && e.leaf[0] == '.' &&
                HasTaskPrefix(std::string_view(e.leaf).substr(1))) {
                s.leftovers.push_back(path); // a deleting consumer's claim
                continue;
            }
            const auto count = CountOfTaskLeaf(e.leaf);
            if (!count) continue;
            task(path, *count, s);
        }
        report_.folders.push_back(std::move(s));
    }

    // The in-progress tasks of the owners in `running` (DIR/.running).
    void running(const std::string &running) {
        std::vector<ListedEntry> owners;
        if (!system_.exists(running)) return;
        if (!list(running, owners)) return;
        for (const ListedEntry &o : owners)
            if (o.folder) owner(system_.join(running, o.leaf), o.leaf);
    }

    void failed(const std::string &dir) {
        std::vector<ListedEntry> entries;
        if (!system_.exists(dir) || !list(dir, entries)) return;
        for (const ListedEntry &e : entries) {
            if (!CountOfStateLeaf(e.leaf)) continue;
            FailedTask t;
            t.file = system_.join(dir, e.leaf);
            const Look record = ReadSmall(system_, FailureRecordPath(t.file));
            if (record.kind == Look::Kind::Content) t.errorJson = record.content;
            report_.failed.push_back(std::move(t));
        }
    }

    // The tasks in `dir` (those claimed into DIR, or abandoned ones).
    std::uint64_t tasksIn(const std::string &dir) {
        std::vector<ListedEntry> entries;
        if (!system_.exists(dir) || !list(dir, entries)) return 0;
        return static_cast<std::uint64_t>(
            std::count_if(entries.begin(), entries.end(), [](const ListedEntry &e) {
                return !e.folder && CountOfStateLeaf(e.leaf).has_value();
            }));
    }

    // What consumers killed in the middle of a claim left in the claim
    // folder's `.claiming` folders: names older than --abandon (younger
    // ones are claims going on now).
    void claiming(const std::string &dir) {
        for (unsigned k = 0; k < kClaimingFolders; ++k) {
            const std::string folder = ClaimFolder(system_, dir).claiming(k);
            std::vector<ListedEntry> entries;
            if (!system_.exists(folder) || !list(folder, entries)) continue;
            for (const ListedEntry &e : entries) {
                const std::string path = system_.join(folder, e.leaf);
                Attributes a;
                if (!e.folder && system_.attributes(path, a) &&
                    wallMs_ - a.changeNs / 1000000 >= options_.abandonMs)
                    report_.interruptedClaims.push_back(path);
            }
        }
    }

  private:
    bool list(const std::string &dir, std::vector<ListedEntry> &out) {
        std::string error;
        if (system_.list(dir, out, error, Listing::All)) return true;
        report_.errors.push_back("cannot read " + dir + ": " + error);
        return false;
    }

    // One file under a task name in a watched folder: waiting (complete,
    // or incomplete and young: being written), a leftover, or no task.
    void task(const std::string &path, std::int64_t count, WatchedFolderStatus &s) {
        LookOptions options;
        options.maxSize = options_.maxSize;
        const Look look = system_.look(path, options); // never a lease
        switch (look.kind) {
        case Look::Kind::Gone: return; // taken meanwhile
        case Look::Kind::Content: break;
        case Look::Kind::Writing: break; // not asked: never given
        default: ++s.notTasks; return;
        }
        const TaskReport r = ReportContent(path, look.content);
        const bool complete = r.problem.empty() && r.record.total > 0;
        if (!complete) {
            if (wallMs_ - look.attributes.mtimeNs / 1000000 >= options_.abandonMs) {
                s.leftovers.push_back(path);
                return;
            }
            ++s.beingWritten;
        }
        ++s.waiting;
        NoteOldest(s.oldestCount, count);
    }

    void owner(const std::string &folder, const std::string &id) {
        OwnerStatus o;
        o.folder = folder;
        o.id = id;
        std::vector<ListedEntry> entries;
        if (!list(folder, entries)) return;
        for (const ListedEntry &e : entries) {
            const auto name = ParseRunningName(e.leaf);
            if (!name || e.folder) continue;
            ++o.tasks;
            NoteOldest(o.oldestCount, *CountOfTaskLeaf(name->leaf));
        }
        judge(o);
        const Look stopped =
            ReadSmall(system_, system_.join(folder, std::string(kStoppedFile)));
        if (o.state != OwnerState::Alive && stopped.kind == Look::Kind::Content) {
            o.state = OwnerState::Stopped;
            o.why = "it stopped on purpose, leaving its tasks to the next watch (" +
                    o.why + ")";
        }
        report_.owners.push_back(std::move(o));
    }

    // Alive or dead, as a consumer that takes tasks back judges it: on this
    // machine by its process (and of an earlier boot dead), on another by
    // its alive mark, here by the mark's time stamp (a consumer times the
    // mark's changes on its own clock instead).
    void judge(OwnerStatus &o) {
        const Look record =
            ReadSmall(system_, system_.join(o.folder, std::string(kOwnerFile)));
        const auto owner = record.kind == Look::Kind::Content
                               ? ParseOwnerJson(record.content)
                               : std::nullopt;
        if (!owner) {
            o.why = "no readable " + std::string(kOwnerFile);
            return;
        }
        o.host = owner->process.host;
        o.pid = owner->process.pid;
        if (const auto dead = judge_.deadHere(*owner)) {
            o.state = *dead ? OwnerState::Dead : OwnerState::Alive;
            o.why = owner->process.boot != ThisProcess().boot
                        ? "from an earlier boot of this machine"
                        : "process " + std::to_string(o.pid) +
                              (*dead ? " is gone" : " runs");
            return;
        }
        const Look mark =
            ReadSmall(system_, system_.join(o.folder, std::string(kAliveFile)));
        const std::int64_t markNs = mark.kind == Look::Kind::Content
                                        ? mark.attributes.mtimeNs
                                        : record.attributes.mtimeNs;
        const std::int64_t silentMs = wallMs_ - markNs / 1000000;
        o.state =
            silentMs >= options_.reclaimAfterMs ? OwnerState::Dead : OwnerState::Alive;
        o.why = "on " + o.host + ", its alive mark changed " +
                std::to_string(std::max<std::int64_t>(0, silentMs) / 1000) +
                " s ago by its time stamp";
    }

    FolderSystem &system_;
    const StatusOptions &options_;
    StatusReport &report_;
    std::int64_t wallMs_;
    OwnerJudge judge_;
};

} // namespace

std::optional<std::int64_t> CountOfStateLeaf(const std::string &leaf) {
    const std::size_t end = leaf.find(kTaskNameSuffix);
    if (end == std::string::npos) return std::nullopt;
    const std::size_t base = end + kTaskNameSuffix.size();
    // What follows: nothing, or ".N" beside a name that was taken.
    if (base < leaf.size()) {
        if (leaf[base] != '.' || base + 1 == leaf.size()) return std::nullopt;
        for (std::size_t i = base + 1; i < leaf.size(); ++i)
            if (leaf[i] < '0' || leaf[i] > '9') return std::nullopt;
    }
    return CountOfTaskLeaf(std::string_view(leaf).substr(0, base));
}

StatusReport GatherStatus(FolderSystem &system, const StatusOptions &options) {
    StatusReport report;
    report.countNow = CountNow();
    Gatherer g(system, options, report);
    for (const std::string &folder : options.folders) {
        g.watched(folder);
        g.running(ClaimFolder(system, folder).running());
    }
    if (!options.claimDir.empty()) {
        const ClaimFolder layout(system, options.claimDir);
        g.running(layout.running());
        g.failed(layout.failed());
        report.abandoned = g.tasksIn(layout.abandoned());
        report.done = g.tasksIn(options.claimDir);
        g.claiming(options.claimDir);
    }
    if (!options.failedDir.empty()) g.failed(options.failedDir);
    return report;
}

std::vector<std::string> NeedsAttention(const StatusReport &report,
                                        const StatusOptions &options) {
    std::vector<std::string> lines;
    for (const auto &f : report.folders)
        if (!f.error.empty())
            lines.push_back("cannot read " + f.folder + ": " + f.error);
    lines.insert(lines.end(), report.errors.begin(), report.errors.end());
    if (!report.failed.empty())
        lines.push_back(std::to_string(report.failed.size()) +
                        (report.failed.size() == 1 ? " failed task" : " failed tasks"));
    if (!report.interruptedClaims.empty())
        lines.push_back(std::to_string(report.interruptedClaims.size()) +
                        (report.interruptedClaims.size() == 1 ? " interrupted claim"
                                                              : " interrupted claims"));
    for (const auto &o : report.owners)
        if (o.state == OwnerState::Dead && o.tasks > 0)
            lines.push_back(
                "owner " + o.id + " is dead (" + o.why + ") with " +
                std::to_string(o.tasks) +
                (o.tasks == 1 ? " task in progress" : " tasks in progress"));
    if (options.warnAgeMs && report.countNow) {
        for (const auto &f : report.folders)
            if (f.oldestCount &&
                AgeMs(*f.oldestCount, *report.countNow) > *options.warnAgeMs)
                lines.push_back("the oldest task waiting in " + f.folder +
                                " is older than "
                                "--warn-age");
    }
    return lines;
}

} // namespace taskdrop::tool
