#include "consumer.hpp"

#include "failure_record.hpp"
#include "move_into.hpp"
#include "report_print.hpp"
#include "running_name.hpp"
#include "task_name.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <utility>

namespace taskdrop::tool {

namespace {

// Contents kept in memory before they are handed on: bounds memory when
// many large tasks arrive at once.
constexpr std::int64_t kPassBudget = 256LL * 1024 * 1024;

// Files ready at once, each held open until it is handed on.
constexpr std::size_t kMaxHeld = 256;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

} // namespace

bool Consumer::Batch::full() const {
    return kept >= kPassBudget || ready.size() >= kMaxHeld;
}

bool Consumer::Candidate::operator<(const Candidate &other) const {
    return std::tie(count, folder, leaf) <
           std::tie(other.count, other.folder, other.leaf);
}

Consumer::Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
                   std::function<void()> flush)
    : system_(system),
      options_(std::move(options)), rules_{options_.settleMs, options_.abandonMs,
                                           options_.once},
      sink_(std::move(sink)), flush_(std::move(flush)), lost_(options_.folders.size()),
      tracked_(options_.folders.size()) {
    std::random_device random;
    tag_ = std::to_string(random()) + std::to_string(random());
}

void Consumer::halt(std::string why) {
    if (halted_) return;
    halted_ = true;
    haltReason_ = std::move(why);
}

std::size_t Consumer::room() const {
    return companion_ != nullptr ? companion_->room()
                                 : std::numeric_limits<std::size_t>::max();
}

bool Consumer::start(std::string &error) {
    std::vector<bool> local;
    for (const auto &folder : options_.folders) {
        share_.push_back(system_.isShare(folder));
        local.push_back(!share_.back());
    }
    if (!options_.claimDir.empty()) {
        abandonedDir_ = system_.join(options_.claimDir, "abandoned");
        failedDir_ = system_.join(options_.claimDir, "failed");
        if (!system_.makeFolder(options_.claimDir, error) ||
            !system_.makeFolder(abandonedDir_, error) ||
            !system_.makeFolder(failedDir_, error))
            return false;
        // A claim is one rename: tried now, rather than at the first task.
        for (const auto &folder : options_.folders)
            if (!system_.testMove(folder, options_.claimDir, error)) {
                error = "cannot claim from " + folder + " into " + options_.claimDir +
                        ": " + error;
                return false;
            }
    }
    system_.watch(options_.folders, local);
    return true;
}

Consumer::Sighting Consumer::lookAt(const std::string &path, bool share,
                                    bool listedRegular, FileHistory &history) {
    LookOptions options;
    options.maxSize = options_.maxSize;
    // Asked exactly where the platform can tell that the writer closed the
    // file; on a share elsewhere, the file's settling tells.
    options.exact = !share || system_.exactOnShares();
    options.listedRegular = listedRegular;
    LookTime when;
    when.steadyMs = system_.steadyMs();
    Sighting s;
    s.look = system_.look(path, options);
    when.wallNs = system_.wallNs();
    s.assessment = AssessLook(path, s.look, when, rules_, history);
    inProgress_ = inProgress_ || s.assessment.inProgress;
    nextDue_ = std::min(nextDue_, s.assessment.dueMs);
    return s;
}

void Consumer::visit(const Candidate &c, Batch &batch) {
    auto &names = tracked_[c.folder];
    auto found = names.find(c.leaf);
    if (found != names.end() && c.listedId != 0 && found->second.listedId != 0 &&
        found->second.listedId != c.listedId)
        names.erase(found); // another file under the name: a new task
    auto [it, fresh] = names.try_emplace(c.leaf);
    FileHistory &history = it->second;
    if (fresh) history.listedId = c.listedId;
    // A name handed on stays handed on while the listing shows the same file.
    if (history.finished && !fresh && c.listedId != 0 && history.listedId == c.listedId)
        return;

    Sighting s = lookAt(system_.join(options_.folders[c.folder], c.leaf),
                        share_[c.folder], c.listedRegular, history);
    Assessment &a = s.assessment;
    switch (a.readiness) {
    case Readiness::Gone: names.erase(it); return;
    case Readiness::Finished: return;
    case Readiness::NoTask:
        history.finished = true;
        ++stats_.errors;
        sink_(a.report);
        return;
    case Readiness::Wait: return;
    case Readiness::Ready:
        if (options_.codePage) {
            std::string why = ReportProblem(a.report, *options_.codePage);
            if (!why.empty()) {
                history.finished = true;
                fail(c.folder, c.leaf, s.look.device, s.look.inode, std::move(a.report),
                     std::move(why));
                return;
            }
        }
        // Each reading of an ambiguous line holds its own copies of the texts.
        batch.kept += static_cast<std::int64_t>(
            s.look.content.size() *
            std::max<std::size_t>(1, a.report.record.splits.size()));
        batch.ready.push_back({c.folder, c.leaf, s.look.device, s.look.inode,
                               std::move(a.report), std::move(s.look.held)});
        return;
    case Readiness::Abandon:
        history.finished = true;
        abandon(c.folder, c.leaf, s.look.device, s.look.inode, std::move(a.report));
        return;
    }
}

void Consumer::visitAdopted() {
    for (auto it = adopted_.begin(); it != adopted_.end();) {
        Adopted &adopted = it->second;
        const std::string path = it->first;
        Sighting s = lookAt(path, share_[adopted.folder], false, adopted.history);
        TaskReport &report = s.assessment.report;
        switch (s.assessment.readiness) {
        case Readiness::Wait: ++it; continue;
        case Readiness::Gone:
        case Readiness::Finished: break;
        case Readiness::NoTask:
            ++stats_.errors;
            sink_(report);
            break;
        case Readiness::Ready: {
            // Handed on as the task its leaf names, wherever it is now.
            report.count = CountOfTaskLeaf(adopted.leaf);
            const std::string why =
                options_.codePage ? ReportProblem(report, *options_.codePage) : "";
            if (!why.empty()) {
                report.problem = why;
                setAsideAdopted(path, adopted.leaf, failedDir_, std::move(report),
                                stats_.errors);
                break;
            }
            std::string error;
            if (handOff_) {
                handOn(std::move(report), adopted.folder, adopted.leaf, path, error);
                break;
            }
            if (options_.remove && system_.remove(path, error) == MoveResult::Failed)
                report.problem = "cannot delete: " + error;
            if (options_.remove)
                report.file =
                    system_.join(options_.folders[adopted.folder], adopted.leaf);
            ++stats_.taken;
            sink_(report);
            break;
        }
        case Readiness::Abandon:
            report.count = CountOfTaskLeaf(adopted.leaf);
            setAsideAdopted(path, adopted.leaf, abandonedDir_,
                            AbandonedReport(std::move(report)), stats_.abandoned);
            break;
        }
        it = adopted_.erase(it);
    }
}

void Consumer::setAsideAdopted(const std::string &path, const std::string &leaf,
                               const std::string &dir, TaskReport report,
                               std::uint64_t &counter) {
    std::string to, error;
    if (!dir.empty() &&
        MoveInto(system_, path, dir, leaf, to, error) == MoveResult::Moved) {
        if (dir == failedDir_) writeWhy(to, report);
        report.file = to;
    }
    ++counter;
    sink_(report);
}

void Consumer::writeWhy(const std::string &to, TaskReport &report) {
    FailureRecord record;
    record.file = to;
    record.count = report.count;
    record.error = report.problem;
    record.failedNs = system_.wallNs();
    std::string error;
    if (!system_.writeFile(FailureRecordPath(to), FailureRecordJson(record), error))
        report.problem += "; its .error.json not written: " + error;
}

Consumer::Destination Consumer::destinationOf(std::size_t folder,
                                              const std::string &leaf) {
    if (!options_.inProgressDirs.empty())
        return {options_.inProgressDirs[folder], FormatRunningName({leaf, 0, 0})};
    // Deleting claims too, under a name of this consumer's own, so that of
    // several consumers only one takes the file, and only the file read.
    if (options_.remove)
        return {options_.folders[folder],
                "." + leaf + "." + tag_ + "." + std::to_string(++claims_), true};
    return {options_.claimDir, leaf};
}

MoveResult Consumer::claim(std::size_t folder, const std::string &leaf,
                           const Destination &into, std::uint64_t device,
                           std::uint64_t inode, std::string &to, std::string &error) {
    const std::string path = system_.join(options_.folders[folder], leaf);
    MoveResult r;
    if (!into.exact) {
        r = MoveInto(system_, path, into.dir, into.leaf, to, error);
    } else {
        to = system_.join(into.dir, into.leaf);
        r = system_.moveNoReplace(path, to, error);
    }
    if (r != MoveResult::Moved) return r;
    // Between the read and the rename, another consumer may have taken the
    // file read and a writer used the name again: the file moved is a newer
    // one, perhaps still being written. It is ours now: it is looked at
    // where it is until it is complete (or a leftover).
    std::uint64_t d = 0, i = 0;
    if (system_.identity(to, d, i) && d == device && i == inode) return r;
    Adopted &a = adopted_[to];
    a.folder = folder;
    a.leaf = leaf;
    return MoveResult::Gone;
}

void Consumer::abandon(std::size_t folder, const std::string &leaf,
                       std::uint64_t device, std::uint64_t inode, TaskReport content) {
    setAside(folder, leaf, device, inode, abandonedDir_, false,
             AbandonedReport(std::move(content)), stats_.abandoned);
}

void Consumer::fail(std::size_t folder, const std::string &leaf, std::uint64_t device,
                    std::uint64_t inode, TaskReport report, std::string why) {
    report.problem = std::move(why);
    setAside(folder, leaf, device, inode, failedDir_, true, std::move(report),
             stats_.errors);
}

void Consumer::setAside(std::size_t folder, const std::string &leaf,
                        std::uint64_t device, std::uint64_t inode,
                        const std::string &dir, bool withWhy, TaskReport report,
                        std::uint64_t &counter) {
    if (!dir.empty()) {
        if (!claimFolderThere()) { // waits for it, as tasks do
            tracked_[folder].erase(leaf);
            return;
        }
        std::string to, error;
        const MoveResult r = claim(folder, leaf, {dir, leaf}, device, inode, to, error);
        if (r == MoveResult::Gone) {
            // Another consumer moved it, or (Windows) held it open just then,
            // or the folder went: forgotten, so that the next scan looks
            // again if it is there.
            tracked_[folder].erase(leaf);
            system_.makeFolder(dir, error);
            return;
        }
        if (r == MoveResult::Moved) {
            if (withWhy) writeWhy(to, report);
            report.file = to;
            tracked_[folder].erase(leaf);
        } else {
            report.problem += "; not moved: " + error;
        }
    }
    ++counter;
    sink_(report);
}

void Consumer::noteReach(const std::string &path, bool reachable, bool &lost,
                         const std::string &why) {
    if (reachable == !lost) return;
    lost = !reachable;
    if (lost) ++stats_.foldersLost;
    if (options_.notice)
        options_.notice({path, lost ? why : "the folder is back", lost});
}

bool Consumer::claimFolderThere() {
    std::uint64_t device = 0, inode = 0;
    const bool there = system_.identity(options_.claimDir, device, inode);
    const bool wasLost = claimLost_;
    noteReach(options_.claimDir, there, claimLost_,
              "the claim folder is gone: tasks wait in their folders until it is back");
    std::string error;
    if (there && wasLost) // made again: with the folders it holds
        for (const std::string &dir : {abandonedDir_, failedDir_})
            system_.makeFolder(dir, error);
    return there;
}

bool Consumer::take(Ready &item, std::string &error) {
    const std::string path = system_.join(options_.folders[item.folder], item.leaf);
    if (options_.claimDir.empty() && !options_.remove) {
        tracked_[item.folder][item.leaf].finished = true;
        ++stats_.taken;
        sink_(item.report);
        return true;
    }
    std::string to;
    const MoveResult r =
        claim(item.folder, item.leaf, destinationOf(item.folder, item.leaf),
              item.device, item.inode, to, error);
    tracked_[item.folder].erase(item.leaf);
    if (r == MoveResult::Gone) {
        // Another consumer has it, or the claim folder is gone: then the
        // task waits where it is, taken once the folder is back.
        if (options_.claimDir.empty() || !options_.inProgressDirs.empty() ||
            claimFolderThere())
            ++stats_.claimsLost;
        return true;
    }
    if (claimLost_) claimFolderThere(); // says it is back
    if (r != MoveResult::Moved) {
        error = "cannot claim " + path + ": " + error;
        return false;
    }
    return handOn(std::move(item.report), item.folder, item.leaf, to, error);
}

bool Consumer::handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                      const std::string &at, std::string &error) {
    const std::string home = system_.join(options_.folders[folder], leaf);
    // Deleted, a task is named as it was found; else where it is now.
    const bool deleting = options_.remove && options_.inProgressDirs.empty();
    report.file = deleting ? home : at;
    if (handOff_) {
        ++stats_.taken;
        handOff_(std::move(report), Taken{at, home, leaf});
        return true;
    }
    if (deleting && system_.remove(at, error) == MoveResult::Failed) {
        error = "cannot delete " + at + ": " + error;
        return false;
    }
    ++stats_.taken;
    sink_(report);
    return true;
}

std::vector<Consumer::Candidate>
Consumer::changedCandidates(const std::vector<Changed> &changed) const {
    std::vector<Candidate> candidates;
    std::set<std::pair<std::size_t, std::string>> unique;
    for (const auto &c : changed) {
        const auto count = CountOfTaskLeaf(c.leaf);
        if (count && c.folder < tracked_.size() &&
            unique.emplace(c.folder, c.leaf).second)
            candidates.push_back({*count, c.folder, c.leaf, 0, false});
    }
    // Files still settling or being written are looked at again.
    for (std::size_t f = 0; f < tracked_.size(); ++f)
        for (const auto &[leaf, history] : tracked_[f])
            if (!history.finished && unique.emplace(f, leaf).second)
                candidates.push_back(
                    {*CountOfTaskLeaf(leaf), f, leaf, history.listedId, false});
    return candidates;
}

bool Consumer::listedCandidates(std::vector<Candidate> &out, std::string &error) {
    std::vector<ListedEntry> entries;
    std::size_t readable = 0;
    std::string why;
    for (std::size_t f = 0; f < options_.folders.size(); ++f) {
        entries.clear();
        bool lost = lost_[f];
        const bool listed = system_.list(options_.folders[f], entries, why);
        // A folder that went away is said once; the others go on, and it is
        // taken up again when it can be read.
        noteReach(options_.folders[f], listed, lost, "cannot read the folder: " + why);
        lost_[f] = lost;
        if (!listed) continue;
        ++readable;
        std::set<std::string> present;
        for (auto &e : entries) {
            const auto count = CountOfTaskLeaf(e.leaf);
            if (!count) continue;
            present.insert(e.leaf);
            out.push_back({*count, f, std::move(e.leaf), e.id, e.regular});
        }
        // Names that disappeared are forgotten: written again, they are new
        // tasks.
        auto &names = tracked_[f];
        for (auto it = names.begin(); it != names.end();)
            it = present.count(it->first) ? std::next(it) : names.erase(it);
    }
    if (readable == 0) {
        error =
            "no folder is left to watch (" + options_.folders.back() + ": " + why + ")";
        return false;
    }
    return true;
}

bool Consumer::takeBatch(Batch &batch, std::string &error) {
    bool ok = true;
    const bool any = !batch.ready.empty();
    for (auto &item : batch.ready)
        if (halted_ || !(ok = take(item, error))) break;
    batch.ready.clear();
    batch.kept = 0;
    // Each batch's lines go out before the next batch is claimed.
    if (ok && any && flush_) flush_();
    return ok;
}

bool Consumer::handOnInOrder(std::string &error) {
    Batch batch;
    while (!held_.empty() && !halted_ && batch.ready.size() < room()) {
        const Candidate c = std::move(held_.extract(held_.begin()).value());
        visit(c, batch);
        if (batch.full() && !takeBatch(batch, error)) return false;
    }
    return takeBatch(batch, error);
}

bool Consumer::pass(const std::vector<Changed> *only, std::string &error) {
    inProgress_ = false;
    nextDue_ = kNever;
    // Found together: handed on in count order (then folder and name), in
    // batches that bound the memory and the files held open; what there is
    // no room for now is held for a later pass.
    if (only != nullptr) {
        for (auto &c : changedCandidates(*only))
            held_.insert(std::move(c));
    } else {
        std::vector<Candidate> listed;
        if (!listedCandidates(listed, error)) return false;
        std::sort(listed.begin(), listed.end());
        held_.clear();
        for (auto &c : listed)
            held_.insert(held_.end(), std::move(c));
    }
    const bool ok = handOnInOrder(error);
    if (ok && !halted_) visitAdopted();
    noteWaiting();
    if (flush_) flush_();
    if (halted_) {
        error = haltReason_;
        return false;
    }
    return ok;
}

void Consumer::noteWaiting() {
    // Names held for want of room wait too.
    stats_.waiting = held_.size();
    stats_.oldestWaitingCount.reset();
    if (!held_.empty()) stats_.oldestWaitingCount = held_.begin()->count;
    for (const auto &names : tracked_)
        for (const auto &[leaf, history] : names) {
            if (history.finished) continue;
            ++stats_.waiting;
            const auto count = CountOfTaskLeaf(leaf);
            if (count &&
                (!stats_.oldestWaitingCount || *count < *stats_.oldestWaitingCount))
                stats_.oldestWaitingCount = count;
        }
}

int Consumer::end(int code) {
    if (companion_ != nullptr) companion_->finish();
    return code;
}

int Consumer::run(std::string &error) {
    if (!start(error)) return 1;
    // The companion's first turn comes first (tasks to take back, say).
    if (companion_ != nullptr && !companion_->serve(error)) return end(1);
    std::int64_t nextFull = 0;
    std::vector<Changed> changed;
    bool full = true;
    for (;;) {
        const std::int64_t now = system_.steadyMs();
        if (full || now >= nextFull) {
            if (!pass(nullptr, error)) return end(1);
            nextFull = system_.steadyMs() + options_.intervalMs;
        } else if (!changed.empty() || now >= nextDue_ || backlogReady()) {
            if (!pass(&changed, error)) return end(1);
        }
        if (companion_ != nullptr && !companion_->serve(error)) return end(1);
        if (halted_) {
            error = haltReason_;
            return end(1);
        }
        const bool done = options_.once && !inProgress_ && held_.empty() &&
                          (companion_ == nullptr || companion_->idle());
        // The end of --once: 1 when it reported errors.
        if (done) return end(stats_.errors + stats_.foldersLost > 0 ? 1 : 0);
        if (system_.stopRequested()) return end(0);
        changed.clear();
        std::int64_t until = std::min(nextFull, nextDue_);
        if (companion_ != nullptr) until = std::min(until, companion_->nextDue());
        // Room again for names held: at once.
        if (backlogReady()) until = 0;
        const std::int64_t timeout =
            std::max<std::int64_t>(0, until - system_.steadyMs());
        full = !system_.wait(timeout, changed);
    }
}

} // namespace taskdrop::tool
