#include "consumer.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace taskdrop::tool {

namespace {

// Contents kept in memory within one pass before the rest waits for the
// next: bounds memory when many large tasks arrive at once.
constexpr std::int64_t kPassBudget = 256LL * 1024 * 1024;

// How soon a file that its writer holds open is looked at again.
constexpr std::int64_t kWritingPollMs = 20;

bool IsComplete(const TaskReport &report) {
    return report.problem.empty() && report.record.total > 0;
}

} // namespace

Consumer::Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
                   std::function<void()> flush)
    : system_(system), options_(std::move(options)), sink_(std::move(sink)),
      flush_(std::move(flush)), tracked_(options_.folders.size()) {}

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
    report.count = CountOfName(path.substr(path.find_last_of("/\\") + 1));
    report.problem = std::move(what);
    sink_(report);
}

void Consumer::consider(std::size_t folder, const std::string &leaf,
                        std::uint64_t listedId, std::vector<Ready> &ready,
                        std::int64_t &kept) {
    const std::string path = system_.join(options_.folders[folder], leaf);
    const std::int64_t now = system_.steadyMs();
    auto &names = tracked_[folder];
    auto found = names.find(leaf);
    if (found != names.end() && listedId != 0 && found->second.listedId != 0 &&
        found->second.listedId != listedId)
        names.erase(found); // another file under the name: a new task
    auto [it, fresh] = names.try_emplace(leaf);
    Tracked &t = it->second;
    if (fresh) {
        t.listedId = listedId;
        t.firstSeenMs = t.lastChangeMs = now;
    }
    // A name handed on stays handed on while the listing shows the same file.
    if (t.finished && !fresh && listedId != 0 && t.listedId == listedId) return;

    Look look = system_.look(path, options_.maxSize, !share_[folder]);
    if (look.kind == Look::Kind::Gone) {
        names.erase(it);
        return;
    }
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
    if (t.finished) return;

    const bool young = now - t.firstSeenMs < options_.abandonMs;
    switch (look.kind) {
    case Look::Kind::Gone: return;
    case Look::Kind::Symlink: t.finished = true; return problem(path, "symbolic link");
    case Look::Kind::NotRegular:
        t.finished = true;
        return problem(path, "not a regular file");
    case Look::Kind::TooLarge:
        t.finished = true;
        return problem(path, "larger than --max-size");
    case Look::Kind::Failed: t.finished = true; return problem(path, look.error);
    case Look::Kind::Writing:
        // Its writer is alive: never a leftover while it holds the file.
        t.lastChangeMs = now;
        if (young) inProgress_ = true;
        // Looked at again soon, where no event tells of the close.
        nextDue_ = std::min(nextDue_, now + kWritingPollMs);
        return;
    case Look::Kind::Content: break;
    }

    const auto length = static_cast<std::int64_t>(look.content.size());
    if (length != t.size || look.mtimeNs != t.mtimeNs) {
        if (t.size >= 0) t.lastChangeMs = now;
        t.size = length;
        t.mtimeNs = look.mtimeNs;
    }
    const std::int64_t still = now - t.lastChangeMs;
    TaskReport report = ReportContent(path, look.content);
    if (IsComplete(report)) {
        // Where the platform cannot tell that the writer closed the file, it
        // must have stayed as it is for the settle time first.
        if (look.closedKnown || still >= options_.settleMs) {
            kept += length;
            ready.push_back(
                {report.count.value_or(0), folder, leaf, std::move(report)});
        } else {
            inProgress_ = true;
            nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.settleMs);
        }
        return;
    }
    // Empty or incomplete: a call still writing, or one that failed.
    const std::int64_t ageNs = system_.wallNs() - look.mtimeNs;
    if (still >= options_.abandonMs ||
        (look.closedKnown && ageNs >= options_.abandonMs * 1000000)) {
        t.finished = true;
        abandon(folder, leaf, std::move(report));
        return;
    }
    if (!look.closedKnown && still < options_.settleMs && young) {
        inProgress_ = true;
        nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.settleMs);
    }
    nextDue_ = std::min(nextDue_, t.lastChangeMs + options_.abandonMs);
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

void Consumer::abandon(std::size_t folder, const std::string &leaf, TaskReport report) {
    const std::string path = system_.join(options_.folders[folder], leaf);
    std::string why = report.problem.empty() ? report.record.error : report.problem;
    report.record = ParsedRecord{};
    report.record.error = why;
    report.problem = "abandoned: " + (why.empty() ? std::string("incomplete") : why);
    if (!abandonedDir_.empty()) {
        std::string to, error;
        const MoveResult r = claimInto(path, abandonedDir_, leaf, to, error);
        if (r == MoveResult::Gone) return; // another consumer moved it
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
    if (!options_.claimDir.empty()) {
        std::string to;
        const MoveResult r = claimInto(path, options_.claimDir, item.leaf, to, error);
        if (r == MoveResult::Failed) {
            error = "cannot claim " + path + ": " + error;
            return false;
        }
        tracked_[item.folder].erase(item.leaf);
        if (r == MoveResult::Gone) return true; // another consumer has it
        item.report.file = to;
    } else if (options_.remove) {
        const MoveResult r = system_.remove(path, error);
        if (r == MoveResult::Failed) {
            error = "cannot delete " + path + ": " + error;
            return false;
        }
        tracked_[item.folder].erase(item.leaf);
        if (r == MoveResult::Gone) return true;
    } else {
        tracked_[item.folder][item.leaf].finished = true;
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
    };
    std::vector<Candidate> candidates;
    if (only != nullptr) {
        std::set<std::pair<std::size_t, std::string>> unique;
        for (const auto &c : *only) {
            const auto count = CountOfName(c.leaf);
            if (count && c.folder < tracked_.size() &&
                unique.emplace(c.folder, c.leaf).second)
                candidates.push_back({*count, c.folder, c.leaf, 0});
        }
        // Files still settling or being written are looked at again.
        for (std::size_t f = 0; f < tracked_.size(); ++f)
            for (const auto &[leaf, t] : tracked_[f])
                if (!t.finished && unique.emplace(f, leaf).second)
                    candidates.push_back({*CountOfName(leaf), f, leaf, t.listedId});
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
                const auto count = CountOfName(e.leaf);
                if (!count) continue;
                present.insert(e.leaf);
                candidates.push_back({*count, f, std::move(e.leaf), e.id});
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

    std::vector<Ready> ready;
    std::int64_t kept = 0;
    for (const auto &c : candidates) {
        if (kept >= kPassBudget) {
            inProgress_ = true; // the rest in the next pass, soon
            nextDue_ = 0;
            break;
        }
        consider(c.folder, c.leaf, c.id, ready, kept);
    }
    // Found together: handed on in count order (then folder and name).
    bool ok = true;
    for (auto &item : ready)
        if (!(ok = take(item, error))) break;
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
        if (options_.once && !inProgress_) return 0;
        changed.clear();
        const std::int64_t until = std::min(nextFull, nextDue_);
        const std::int64_t timeout =
            std::max<std::int64_t>(0, until - system_.steadyMs());
        full = !system_.wait(timeout, changed);
    }
}

} // namespace taskdrop::tool
