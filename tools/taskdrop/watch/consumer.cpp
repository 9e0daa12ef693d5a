#include "watch/consumer.hpp"

#include "os/stop_signal.hpp"
#include "watch/adopted_files.hpp"
#include "watch/claim_folder_reach.hpp"
#include "watch/file_table.hpp"
#include "watch/folder_scan.hpp"
#include "watch/taker.hpp"
#include "watch/watched_folders.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace taskdrop::tool {

namespace {

// While many tasks are handed on, what was handed on reaches the output at
// least this often.
constexpr std::int64_t kFlushMs = 5;

// How long a round goes on applying the looks of local files done on
// workers before it ends (and events, ticks and the output have their turn).
constexpr std::int64_t kRoundMs = 20;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

} // namespace

Consumer::Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
                   std::function<void()> flush)
    : system_(system), options_(std::move(options)), sink_(std::move(sink)),
      flush_(std::move(flush)), stats_(std::make_unique<ConsumerStats>()),
      table_(std::make_unique<FileTable>(options_.folders.size())) {
    const ReadinessRules rules{options_.settleMs, options_.abandonMs, options_.once,
                               options_.intervalMs};
    folders_ = std::make_unique<WatchedFolders>(system, options_.folders,
                                                options_.maxSize, rules);
    const FolderReach reach(options_.notice, stats_->foldersLost);
    if (!options_.claimDir.empty())
        claimFolder_ = std::make_unique<ClaimFolderReach>(system, options_.claimDir,
                                                          options_.abandonMs, reach);
    taker_ = std::make_unique<Taker>(system, *folders_,
                                     TakerOptions{options_.claimDir, options_.remove,
                                                  options_.inProgressDirs,
                                                  options_.codePage});
    adopted_ = std::make_unique<AdoptedFiles>(system, *folders_, options_.remove);
    scan_ = std::make_unique<FolderScan>(system, *folders_, *table_, reach,
                                         options_.intervalMs);
    looks_ = std::make_unique<LookQueue>(system, *folders_, *table_, *taker_);
}

Consumer::Consumer(Consumer &&) noexcept = default;

Consumer::~Consumer() = default;

void Consumer::handOffTo(HandOff handOff) {
    handOff_ = std::move(handOff);
    taker_->handOff(static_cast<bool>(handOff_));
}

void Consumer::halt(std::string why) {
    if (halted_) return;
    halted_ = true;
    haltReason_ = std::move(why);
}

bool Consumer::stopRequested() const {
    return options_.stopRequested ? options_.stopRequested() : StopRequested();
}

std::size_t Consumer::companionRoom() const {
    return companion_ != nullptr ? companion_->room()
                                 : std::numeric_limits<std::size_t>::max();
}

std::size_t Consumer::room() {
    return halted_ || stopRequested() ? 0 : companionRoom();
}

int Consumer::end(int code) {
    if (companion_ != nullptr) companion_->finish();
    // The gauges as the end leaves them.
    noteWaiting();
    return code;
}

bool Consumer::start(std::string &error) {
    folders_->noteShares();
    std::vector<bool> local;
    for (std::size_t f = 0; f < folders_->size(); ++f)
        local.push_back(!folders_->isShare(f));
    if (claimFolder_) {
        // A claim is tried now, rather than at the first task, and before
        // anything is made in DIR: a DIR made here is removed again when
        // claims into it cannot work.
        bool made = false;
        if (!claimFolder_->makeDir(made, error)) return false;
        for (const auto &folder : options_.folders)
            if (!system_.testMove(folder, options_.claimDir, error)) {
                error = "cannot claim from " + folder + " into " + options_.claimDir +
                        ": " + error;
                std::string ignored;
                if (made) system_.removeFolder(options_.claimDir, ignored);
                return false;
            }
        if (!claimFolder_->makeAside(error)) return false;
    }
    // How files move on each file system is asked now, before any worker
    // moves one: where a rename that does not replace is refused, a claim
    // must go through a name of the consumer's own.
    if (claimFolder_ || options_.remove)
        for (const auto &folder : options_.folders)
            system_.movesByLink(folder);
    if (claimFolder_ && system_.movesByLink(options_.claimDir) &&
        !claimFolder_->makeClaiming(
            [this](const TaskReport &report) {
                ++stats_->errors;
                sink_(report);
            },
            error))
        return false;
    const bool shareWorkers = folders_->anyShare() && options_.shareWorkers > 0;
    bool anyLocal = false;
    for (std::size_t f = 0; f < folders_->size(); ++f)
        anyLocal = anyLocal || !folders_->isShare(f);
    const bool localWorkers = options_.localWorkers > 0 && anyLocal;
    if (shareWorkers || localWorkers)
        looks_->startWorkers(
            shareWorkers ? std::max(options_.shareWorkers, options_.localWorkers)
                         : options_.localWorkers,
            localWorkers);
    system_.watch(options_.folders, local);
    return true;
}

void Consumer::emit(const TaskReport &report) {
    sink_(report);
    if (system_.steadyMs() - lastFlushMs_ >= kFlushMs) flushNow();
}

void Consumer::flushNow() {
    if (flush_) flush_();
    lastFlushMs_ = system_.steadyMs();
}

void Consumer::reportError(const TaskReport &report) {
    ++stats_->errors;
    emit(report);
}

void Consumer::apply(KnownFile &file, LookOutcome &o) {
    using Step = LookOutcome::Step;
    ConsumerStats &stats = *stats_;
    Assessment &a = o.assessment;
    // A file forgotten now needs no history.
    if (o.step != Step::Taken && o.step != Step::Lost && o.step != Step::Adopted)
        file.setHistory(o.history);
    const bool again = std::exchange(file.lookAgain, false);
    // A finished file is looked at again when an event names it, and at
    // every rescan where no listed id tells a new file under its name.
    const auto finished = [&] {
        file.onRescan = file.listedId() == 0;
        table_->schedule(file, again ? 0 : FileTable::kNotDue, false);
    };
    if (o.claimFolderGone) {
        claimFolder_->gone();
    } else if (claimFolder_ && claimFolder_->lost() &&
               (o.step == Step::Taken || !o.to.empty())) {
        // Says it is back.
        claimFolder_->there([this](const TaskReport &report) {
            ++stats_->errors;
            sink_(report);
        });
    }
    // Tasks settled one way or another count toward the progress of a drain.
    if (o.step != Step::Looked || a.readiness == Readiness::NoTask) {
        ++stats.progressDone;
        stats.progressTotal = std::max(stats.progressTotal, stats.progressDone);
    }
    switch (o.step) {
    case Step::Looked:
        switch (a.readiness) {
        case Readiness::Gone: scan_->forget(file); return;
        case Readiness::NoTask:
            reportError(a.report);
            finished();
            return;
        case Readiness::Wait:
            file.onRescan = a.onRescan;
            table_->schedule(file, again ? 0 : a.dueMs, a.inProgress);
            return;
        default: finished(); return;
        }
    case Step::Printed:
        noteTaken(o.closedNs);
        emit(a.report);
        finished();
        return;
    case Step::Taken: {
        const std::size_t folder = file.folder;
        const std::string leaf = file.leaf();
        scan_->forget(file);
        handOn(std::move(a.report), folder, leaf, o.to, o.closedNs);
        return;
    }
    case Step::Lost:
        scan_->forget(file);
        if (!o.claimFolderGone) ++stats.claimsLost;
        return;
    case Step::Adopted:
        adopted_->adopt(o.to, file.folder, file.leaf());
        scan_->forget(file);
        return;
    case Step::SetAside:
        ++(o.abandoned ? stats.abandoned : stats.errors);
        emit(a.report);
        if (o.to.empty())
            finished();
        else
            scan_->forget(file);
        return;
    case Step::Waits:
    case Step::Failed: scan_->forget(file); return;
    }
}

bool Consumer::ended(AdoptedEnd &&end) {
    switch (end.kind) {
    case AdoptedEnd::Kind::Error: reportError(end.report); break;
    case AdoptedEnd::Kind::Abandoned:
        ++stats_->abandoned;
        emit(end.report);
        break;
    case AdoptedEnd::Kind::Printed:
        noteTaken(end.closedNs);
        emit(end.report);
        break;
    case AdoptedEnd::Kind::Taken:
        handOn(std::move(end.report), end.folder, end.leaf, end.path, end.closedNs);
        break;
    }
    return !halted_;
}

void Consumer::handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                      const std::string &at, std::int64_t closedNs) {
    const std::string home = folders_->join(folder, leaf);
    // Deleted, a task is named as it was found; else where it is now.
    const bool deleting = options_.remove && options_.inProgressDirs.empty();
    report.file = deleting ? home : at;
    noteTaken(closedNs);
    if (handOff_) {
        handOff_(std::move(report), Taken{at, home, leaf});
        if (system_.steadyMs() - lastFlushMs_ >= kFlushMs) flushNow();
        return;
    }
    emit(report);
}

void Consumer::noteTaken(std::int64_t closedNs) {
    ++stats_->taken;
    stats_->closeToEmit.observe(static_cast<double>(system_.wallNs() - closedNs) / 1e9);
}

void Consumer::tick() {
    if (tick_ && system_.steadyMs() >= nextTick_) nextTick_ = tick_();
}

void Consumer::noteWaiting() {
    ConsumerStats &stats = *stats_;
    stats.beingWritten = table_->inProgress();
    stats.waiting = 0;
    stats.oldestWaitingCount.reset();
    for (std::size_t f = 0; f < folders_->size(); ++f)
        table_->forEach(f, [&stats](KnownFile &file) {
            if (file.finished()) return;
            ++stats.waiting;
            if (!stats.oldestWaitingCount || file.count < *stats.oldestWaitingCount)
                stats.oldestWaitingCount = file.count;
        });
    // A drain's progress: what is settled of it, and what waits besides.
    stats.progressTotal = stats.progressDone + stats.waiting;
}

bool Consumer::inProgress() const {
    return table_->inProgress() > 0 || adopted_->inProgress();
}

std::int64_t Consumer::nextDue() const {
    return std::min(table_->nextDueMs(), adopted_->nextDueMs());
}

std::int64_t Consumer::wakeAt() const {
    // With every worker busy, or no room, a file due waits (a worker done
    // wakes the consumer, and the companion says when it has room), and so
    // does a listing being read.
    std::int64_t at = std::min(looks_->full(companionRoom()) ? kNever : nextDue(),
                               scan_->nextScanMs());
    if (companion_ != nullptr) at = std::min(at, companion_->nextDue());
    if (tick_) at = std::min(at, nextTick_);
    return at;
}

bool Consumer::round(const std::vector<Changed> &changed, bool whole, bool &scanned,
                     std::string &error) {
    if (!changed.empty()) scan_->noteChanged(changed);
    bool ok = true;
    scanned = scan_->listed();
    if (scanned) {
        ok = scan_->merge([this](const TaskReport &report) { reportError(report); },
                          error);
        // What the scan found is the drain's total before any is taken.
        noteWaiting();
    }
    if (ok) {
        const std::int64_t now = system_.steadyMs();
        std::size_t before = 0;
        const std::int64_t until = now > kNever - kRoundMs ? kNever : now + kRoundMs;
        do {
            before = table_->size() + looks_->inFlight();
            looks_->dispatch(*this);
            ok = looks_->collect(whole || halted_, *this, error);
            // Looks at local files on workers are done in moments: waited
            // for, and more begun, for a while.
            while (!whole && ok && !halted_ && looks_->localFront() &&
                   system_.steadyMs() < until) {
                looks_->waitFront(until);
                looks_->dispatch(*this);
                ok = looks_->collect(false, *this, error);
            }
            // Due files that the companion has no room for wait.
        } while (whole && ok && !halted_ && table_->nextDueMs() <= now &&
                 companionRoom() > 0 && before != 0);
    } else {
        // What is claimed already is handed on before the end.
        looks_->collect(true, *this, error);
    }
    if (ok && !halted_)
        adopted_->visit(scanned, static_cast<bool>(handOff_), *taker_,
                        [this](AdoptedEnd &&end) { return ended(std::move(end)); });
    if (scanned) noteWaiting();
    return ok;
}

bool Consumer::pass(const std::vector<Changed> *only, std::string &error) {
    // Read here: a pass has no thread for listings.
    if (only == nullptr) scan_->begin(false);
    bool scanned = false;
    const bool ok =
        round(only != nullptr ? *only : std::vector<Changed>{}, true, scanned, error);
    noteWaiting();
    flushNow();
    if (halted_) {
        error = haltReason_;
        return false;
    }
    return ok;
}

int Consumer::run(std::string &error) {
    if (!start(error)) return 1;
    // Listings of shares on a thread of their own (they may take seconds).
    // Local folders are listed from this thread (read beside it, merged on
    // it as they are read): nothing is taken while they are, so that a file
    // written meanwhile does not come before those listed.
    if (looks_->hasWorkers() && folders_->anyShare()) scan_->listOnThread();
    // The companion's first turn comes first (tasks to take back, say).
    if (companion_ != nullptr && !companion_->serve(error)) return end(1);
    if (tick_) nextTick_ = tick_();
    std::vector<Changed> changed;
    bool merged = false;
    for (;;) {
        scan_->beginIfDue();
        bool scanned = false;
        const bool ok = round(changed, false, scanned, error);
        merged = merged || scanned;
        if (!ok || halted_) {
            // What is claimed already is handed on before the end.
            std::string more;
            looks_->collect(true, *this, more);
            flushNow();
            if (ok) error = haltReason_;
            return end(1);
        }
        if (companion_ != nullptr && !companion_->serve(error)) return end(1);
        tick();
        // What the round handed on, said (a folder lost) or finished (the
        // companion's) goes out now.
        flushNow();
        if (stopRequested()) {
            const bool collected = looks_->collect(true, *this, error);
            flushNow();
            return end(collected ? 0 : 1);
        }
        const bool done = options_.once && merged && !scan_->reading() &&
                          !inProgress() && looks_->inFlight() == 0 &&
                          table_->nextDueMs() != 0 &&
                          (companion_ == nullptr || companion_->idle());
        // The end of --once: 1 when it reported errors. What waits is
        // counted as the table holds it now (rounds between listings do not
        // count it).
        if (done) {
            noteWaiting();
            return end(stats_->errors + stats_->foldersLost > 0 ? 1 : 0);
        }
        changed.clear();
        // A look done meanwhile wakes the wait only once it is announced.
        const bool sleep = looks_->sleep();
        const std::int64_t timeout =
            sleep ? std::max<std::int64_t>(0, wakeAt() - system_.steadyMs()) : 0;
        if (!system_.wait(timeout, changed)) scan_->eventsLost();
        looks_->awake();
    }
}

} // namespace taskdrop::tool
