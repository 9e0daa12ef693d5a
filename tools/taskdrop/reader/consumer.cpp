#include "consumer.hpp"

#include "task_name.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <utility>

namespace taskdrop::tool {

namespace {

// Contents kept in memory before they are handed on: bounds memory when
// many large tasks arrive at once.
constexpr std::int64_t kPassBudget = 256LL * 1024 * 1024;

// Files ready at once, each held open until it is handed on.
constexpr std::size_t kMaxHeld = 256;

// How soon a file that its writer holds open is looked at again.
constexpr std::int64_t kWritingPollMs = 20;

bool IsComplete(const TaskReport &report) {
    return report.problem.empty() && report.record.total > 0;
}

} // namespace

Consumer::Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
                   std::function<void()> flush)
    : system_(system), options_(std::move(options)), sink_(std::move(sink)),
      flush_(std::move(flush)), tracked_(options_.folders.size()) {
    std::random_device random;
    tag_ = std::to_string(random()) + std::to_string(random());
}

bool Consumer::start(std::string &error) {
    std::vector<bool> local;
    for (const auto &folder : options_.folders) {
        share_.push_back(system_.isShare(folder));
        local.push_back(!share_.back());
    }
    if (!options_.claimDir.empty()) {
        abandonedDir_ = system_.join(options_.claimDir, "abandoned");
        if (!system_.makeFolder(options_.claimDir, error) ||
            !system_.makeFolder(abandonedDir_, error))
            return false;
    }
    system_.watch(options_.folders, local);
    return true;
}

void Consumer::problem(const std::string &path, std::string what) {
    TaskReport report;
    report.file = path;
    report.count = CountOfTaskLeaf(LeafOfPath(path));
    report.problem = std::move(what);
    sink_(report);
}

Consumer::Verdict Consumer::judge(const std::string &path, bool share, Tracked &t,
                                  bool fresh, bool listedRegular, Look &look,
                                  TaskReport &report, HeldFile &held) {
    const std::int64_t now = system_.steadyMs();
    if (fresh) t.firstSeenMs = t.lastChangeMs = now;
    // Asked exactly where the platform can tell that the writer closed the
    // file; on a share elsewhere, the file's settling tells.
    look = system_.look(path, options_.maxSize, !share || system_.exactOnShares(),
                        listedRegular);
    held = HeldFile(system_, look.held);
    if (look.kind == Look::Kind::Gone) return Verdict::Gone;
    if (!fresh && (look.device != t.device || look.inode != t.inode ||
                   (look.kind == Look::Kind::Content && t.finished &&
                    look.changeNs != t.changeNs))) {
        // Deleted and written again under the same name: a new task.
        const std::uint64_t id = t.listedId;
        t = Tracked{};
        t.listedId = id;
        t.firstSeenMs = t.lastChangeMs = now;
    }
    t.device = look.device;
    t.inode = look.inode;
    t.changeNs = look.changeNs;
    if (t.finished) return Verdict::Done;

    const bool young = now - t.firstSeenMs < options_.abandonMs;
    switch (look.kind) {
    case Look::Kind::Gone: return Verdict::Gone;
    case Look::Kind::Symlink:
    case Look::Kind::NotRegular:
    case Look::Kind::TooLarge:
    case Look::Kind::Failed: problem(path, LookProblem(look)); return Verdict::Done;
    case Look::Kind::Writing:
        // Its writer is alive: never a leftover while it holds the file.
        t.lastChangeMs = now;
        if (young) inProgress_ = true;
        // Looked at again soon, where no event tells of the close.
        nextDue_ = std::min(nextDue_, now + kWritingPollMs);
        return Verdict::Wait;
    case Look::Kind::Content: break;
    }

    const auto length = static_cast<std::int64_t>(look.content.size());
    if (length != t.size || look.mtimeNs != t.mtimeNs) {
        if (t.size >= 0) t.lastChangeMs = now;
        t.size = length;
        t.mtimeNs = look.mtimeNs;
    }
    const std::int64_t still = now - t.lastChangeMs;
    report = ReportContent(path, look.content);
    if (IsComplete(report)) {
        // Where the platform cannot tell that the writer closed the file, it
        // must have stayed as it is for the settle time first.
        if (look.closedKnown || still >= options_.settleMs) return Verdict::Ready;
        inProgress_ = true;
        nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.settleMs);
        return Verdict::Wait;
    }
    // Empty or incomplete: a call still writing, or one that failed.
    const std::int64_t ageNs = system_.wallNs() - look.mtimeNs;
    if (still >= options_.abandonMs ||
        (look.closedKnown && ageNs >= options_.abandonMs * 1000000))
        return Verdict::Abandon;
    if (!look.closedKnown && still < options_.settleMs && young) {
        inProgress_ = true;
        nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.settleMs);
    }
    nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.abandonMs);
    return Verdict::Wait;
}

void Consumer::consider(std::size_t folder, const std::string &leaf,
                        std::uint64_t listedId, bool listedRegular,
                        std::vector<Ready> &ready, std::int64_t &kept) {
    auto &names = tracked_[folder];
    auto found = names.find(leaf);
    if (found != names.end() && listedId != 0 && found->second.listedId != 0 &&
        found->second.listedId != listedId)
        names.erase(found); // another file under the name: a new task
    auto [it, fresh] = names.try_emplace(leaf);
    Tracked &t = it->second;
    if (fresh) t.listedId = listedId;
    // A name handed on stays handed on while the listing shows the same file.
    if (t.finished && !fresh && listedId != 0 && t.listedId == listedId) return;

    Look look;
    TaskReport report;
    HeldFile held;
    switch (judge(system_.join(options_.folders[folder], leaf), share_[folder], t,
                  fresh, listedRegular, look, report, held)) {
    case Verdict::Gone: names.erase(it); return;
    case Verdict::Done: t.finished = true; return;
    case Verdict::Wait: return;
    case Verdict::Ready:
        // Each reading of an ambiguous line holds its own copies of the texts.
        kept += static_cast<std::int64_t>(
            look.content.size() *
            std::max<std::size_t>(1, report.record.splits.size()));
        ready.push_back({report.count.value_or(0), folder, leaf, look.device,
                         look.inode, std::move(report), std::move(held)});
        return;
    case Verdict::Abandon:
        t.finished = true;
        abandon(folder, leaf, look.device, look.inode, std::move(report));
        return;
    }
}

void Consumer::lookAtAdopted() {
    for (auto it = adopted_.begin(); it != adopted_.end();) {
        Adopted &a = it->second;
        const std::string path = it->first;
        Look look;
        TaskReport report;
        const bool fresh = !a.seen;
        a.seen = true;
        HeldFile held;
        const Verdict v =
            judge(path, share_[a.folder], a.t, fresh, false, look, report, held);
        report.count = CountOfTaskLeaf(a.leaf);
        if (v == Verdict::Wait) {
            ++it;
            continue;
        }
        if (v == Verdict::Ready) {
            std::string error;
            if (options_.remove && system_.remove(path, error) == MoveResult::Failed)
                report.problem = "cannot delete: " + error;
            if (options_.remove)
                report.file = system_.join(options_.folders[a.folder], a.leaf);
            sink_(report);
        } else if (v == Verdict::Abandon) {
            std::string why =
                report.problem.empty() ? report.record.error : report.problem;
            report.record = ParsedRecord{};
            report.problem =
                "abandoned: " + (why.empty() ? std::string("incomplete") : why);
            std::string to, error;
            if (!abandonedDir_.empty() &&
                claimInto(path, abandonedDir_, a.leaf, to, error) == MoveResult::Moved)
                report.file = to;
            sink_(report);
        }
        it = adopted_.erase(it);
    }
}

MoveResult Consumer::claimInto(const std::string &from, const std::string &dir,
                               const std::string &leaf, std::string &to,
                               std::string &error) {
    for (unsigned n = 0;; ++n) {
        to = system_.join(dir, n == 0 ? leaf : leaf + "." + std::to_string(n));
        const MoveResult r = system_.moveNoReplace(from, to, error);
        if (r != MoveResult::Exists) return r;
        if (n == std::numeric_limits<unsigned>::max()) {
            error = "no free name in " + dir;
            return MoveResult::Failed;
        }
    }
}

MoveResult Consumer::claim(std::size_t folder, const std::string &leaf,
                           const std::string &dir, const std::string &privateLeaf,
                           std::uint64_t device, std::uint64_t inode, std::string &to,
                           std::string &error) {
    const std::string path = system_.join(options_.folders[folder], leaf);
    MoveResult r;
    if (privateLeaf.empty()) {
        r = claimInto(path, dir, leaf, to, error);
    } else {
        to = system_.join(dir, privateLeaf);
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
                       std::uint64_t device, std::uint64_t inode, TaskReport report) {
    std::string why = report.problem.empty() ? report.record.error : report.problem;
    report.record = ParsedRecord{};
    report.record.error = why;
    report.problem = "abandoned: " + (why.empty() ? std::string("incomplete") : why);
    if (!abandonedDir_.empty()) {
        std::string to, error;
        const MoveResult r =
            claim(folder, leaf, abandonedDir_, {}, device, inode, to, error);
        if (r == MoveResult::Gone) {
            // Another consumer moved it, or (Windows) held it open just then:
            // forgotten, so that the next scan looks again if it is there.
            tracked_[folder].erase(leaf);
            return;
        }
        if (r == MoveResult::Moved) {
            report.file = to;
            tracked_[folder].erase(leaf);
        } else {
            report.problem += "; not moved: " + error;
        }
    }
    sink_(report);
}

bool Consumer::take(Ready &item, std::string &error) {
    const std::string path = system_.join(options_.folders[item.folder], item.leaf);
    if (options_.claimDir.empty() && !options_.remove) {
        tracked_[item.folder][item.leaf].finished = true;
        sink_(item.report);
        return true;
    }
    // Deleting claims too, under a name of this consumer's own, so that of
    // several consumers only one takes the file, and only the file read.
    std::string to;
    const MoveResult r =
        options_.remove
            ? claim(item.folder, item.leaf, options_.folders[item.folder],
                    "." + item.leaf + "." + tag_ + "." + std::to_string(++claims_),
                    item.device, item.inode, to, error)
            : claim(item.folder, item.leaf, options_.claimDir, {}, item.device,
                    item.inode, to, error);
    tracked_[item.folder].erase(item.leaf);
    if (r == MoveResult::Gone) return true; // another consumer has it
    if (r != MoveResult::Moved) {
        error = "cannot claim " + path + ": " + error;
        return false;
    }
    if (options_.remove) {
        if (system_.remove(to, error) == MoveResult::Failed) {
            error = "cannot delete " + to + ": " + error;
            return false;
        }
    } else {
        item.report.file = to;
    }
    sink_(item.report);
    return true;
}

bool Consumer::pass(const std::vector<Changed> *only, std::string &error) {
    inProgress_ = false;
    nextDue_ = std::numeric_limits<std::int64_t>::max();
    struct Candidate {
        std::int64_t count;
        std::size_t folder;
        std::string leaf;
        std::uint64_t id;
        bool regular;
    };
    std::vector<Candidate> candidates;
    if (only != nullptr) {
        std::set<std::pair<std::size_t, std::string>> unique;
        for (const auto &c : *only) {
            const auto count = CountOfTaskLeaf(c.leaf);
            if (count && c.folder < tracked_.size() &&
                unique.emplace(c.folder, c.leaf).second)
                candidates.push_back({*count, c.folder, c.leaf, 0, false});
        }
        // Files still settling or being written are looked at again.
        for (std::size_t f = 0; f < tracked_.size(); ++f)
            for (const auto &[leaf, t] : tracked_[f])
                if (!t.finished && unique.emplace(f, leaf).second)
                    candidates.push_back(
                        {*CountOfTaskLeaf(leaf), f, leaf, t.listedId, false});
    } else {
        std::vector<ListedEntry> entries;
        for (std::size_t f = 0; f < options_.folders.size(); ++f) {
            entries.clear();
            if (!system_.list(options_.folders[f], entries, error)) {
                error = "cannot read " + options_.folders[f] + ": " + error;
                return false;
            }
            std::set<std::string> present;
            for (auto &e : entries) {
                const auto count = CountOfTaskLeaf(e.leaf);
                if (!count) continue;
                present.insert(e.leaf);
                candidates.push_back({*count, f, std::move(e.leaf), e.id, e.regular});
            }
            // Names that disappeared are forgotten: written again, they are
            // new tasks.
            auto &names = tracked_[f];
            for (auto it = names.begin(); it != names.end();)
                it = present.count(it->first) ? std::next(it) : names.erase(it);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.count != b.count
                   ? a.count < b.count
                   : std::tie(a.folder, a.leaf) < std::tie(b.folder, b.leaf);
    });

    // Found together: handed on in count order (then folder and name), in
    // batches that bound the memory and the files held open.
    std::vector<Ready> ready;
    std::int64_t kept = 0;
    bool ok = true;
    const auto handOn = [&] {
        for (auto &item : ready)
            if (ok && !(ok = take(item, error))) break;
        ready.clear();
        kept = 0;
    };
    for (const auto &c : candidates) {
        consider(c.folder, c.leaf, c.id, c.regular, ready, kept);
        if (kept >= kPassBudget || ready.size() >= kMaxHeld) handOn();
        if (!ok) break;
    }
    handOn();
    if (ok) lookAtAdopted();
    if (flush_) flush_();
    return ok;
}

int Consumer::run(std::string &error) {
    if (!start(error)) return 1;
    std::int64_t nextFull = 0;
    std::vector<Changed> changed;
    bool full = true;
    for (;;) {
        const std::int64_t now = system_.steadyMs();
        if (full || now >= nextFull) {
            if (!pass(nullptr, error)) return 1;
            nextFull = system_.steadyMs() + options_.intervalMs;
        } else if (!changed.empty() || now >= nextDue_) {
            if (!pass(&changed, error)) return 1;
        }
        if ((options_.once && !inProgress_) || system_.stopRequested()) return 0;
        changed.clear();
        const std::int64_t until = std::min(nextFull, nextDue_);
        const std::int64_t timeout =
            std::max<std::int64_t>(0, until - system_.steadyMs());
        full = !system_.wait(timeout, changed);
    }
}

} // namespace taskdrop::tool
