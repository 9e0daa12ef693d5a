#include "watch/taker.hpp"

#include "exec/failure_record.hpp"
#include "exec/running_name.hpp"
#include "task/report_print.hpp"
#include "watch/claim.hpp"
#include "watch/claim_folder.hpp"
#include "watch/move_into.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace taskdrop::tool {

Taker::Taker(FolderSystem &system, const WatchedFolders &folders, TakerOptions options)
    : system_(&system), folders_(&folders), options_(std::move(options)) {
    if (!options_.claimDir.empty()) {
        const ClaimFolder layout(system, options_.claimDir);
        abandonedDir_ = layout.abandoned();
        failedDir_ = layout.failed();
    }
    std::random_device random;
    tag_ = std::to_string(random()) + std::to_string(random());
}

std::string Taker::ownLeaf(const LookRequest &request) const {
    return "." + request.leaf + "." + tag_ + "." + std::to_string(request.serial);
}

Taker::Destination Taker::destinationOf(const LookRequest &request) const {
    if (!options_.inProgressDirs.empty())
        return {options_.inProgressDirs[request.folder],
                FormatRunningName({request.leaf, 0, 0})};
    // Deleting claims too, under a name of this consumer's own, so that of
    // several consumers only one takes the file, and only the file read.
    if (options_.remove)
        return {folders_->path(request.folder), ownLeaf(request), true};
    return {options_.claimDir, request.leaf};
}

FileResult Taker::claim(const LookRequest &request, const Destination &into, Look &read,
                        std::string &to, bool &same, std::string &error) const {
    FolderSystem &system = *system_;
    const std::string &watched = folders_->path(request.folder);
    // Where inode numbers do not tell files apart, the file read need not
    // stay open, and must not: a FUSE file system such as sshfs removes an
    // open file's name by renaming it to a hidden one (with look-ups to
    // find a free one), several round trips more per claim.
    if (!system.identityHolds(watched)) read.held.reset();
    FileResult r;
    if (into.exact) {
        to = system.join(into.dir, into.leaf);
        r = RenameToOwn(system, watched, request.leaf, into.leaf, error);
    } else {
        // Where a claim goes through a name of its own: in the claim
        // folder's .claiming, under the task's name with this consumer's tag
        // and number (InterruptedClaims finds it there); without a claim
        // folder, beside the file.
        const std::string own =
            options_.claimDir.empty()
                ? system.join(watched, ownLeaf(request))
                : system.join(
                      ClaimFolder(system, options_.claimDir).claiming(request.serial),
                      request.leaf + "." + tag_ + "." + std::to_string(request.serial));
        r = ClaimInto(system, watched, request.leaf, own, into.dir, into.leaf, to,
                      error);
    }
    // Between the read and the claim, another consumer may have taken the
    // file read and a writer used the name again: the file moved is a newer
    // one, perhaps still being written. Or the file read has changed since
    // (a writer that had stalled went on). Either is ours now: it is looked
    // at where it is until it is complete (or a leftover).
    same = r == FileResult::Done &&
           IsFileRead(system, into.dir, to, read, folders_->rules().settleMs);
    return r;
}

std::string Taker::decodeProblem(const TaskReport &report) const {
    return options_.codePage ? ReportProblem(report, *options_.codePage) : "";
}

void Taker::takeReady(const LookRequest &request, Look &look, LookOutcome &o) const {
    using Step = LookOutcome::Step;
    TaskReport &report = o.assessment.report;
    // A task whose texts do not decode is never handed on.
    if (std::string why = decodeProblem(report); !why.empty()) {
        o.history.finished = true;
        report.problem = std::move(why);
        setAside(request, look, o, failedDir_, true);
        return;
    }
    if (options_.claimDir.empty() && !options_.remove) {
        o.history.finished = true;
        o.step = Step::Printed;
        return;
    }
    std::string to, error;
    bool same = false;
    const Destination into = destinationOf(request);
    const FileResult r = claim(request, into, look, to, same, error);
    if (r == FileResult::Gone) {
        // Another consumer has it; or the claim folder is gone, or the
        // folder of tasks in progress (which --exec makes again): then the
        // task waits where it is, taken once the folder is back.
        o.claimFolderGone =
            !options_.claimDir.empty() && !system_->exists(options_.claimDir);
        o.step =
            o.claimFolderGone || !system_->exists(into.dir) ? Step::Waits : Step::Lost;
        return;
    }
    if (r != FileResult::Done) {
        o.step = Step::Failed;
        o.error = "cannot claim " + folders_->join(request.folder, request.leaf) +
                  ": " + error;
        return;
    }
    o.to = to;
    if (!same) {
        o.step = Step::Adopted;
        return;
    }
    // Claimed under a second name of one file as well, by another consumer
    // whose name keeps it.
    if (into.exact &&
        SecondNameKeeps(*system_, into.dir, "." + request.leaf + ".", to)) {
        o.step = Step::Lost;
        return;
    }
    // Deleted here when no one is handed the task to finish it.
    if (options_.remove && options_.inProgressDirs.empty() && !handsOff_ &&
        system_->remove(to, error) == FileResult::Failed) {
        o.step = Step::Failed;
        o.error = "cannot delete " + to + ": " + error;
        return;
    }
    o.step = Step::Taken;
}

void Taker::setAside(const LookRequest &request, Look &look, LookOutcome &o,
                     const std::string &dir, bool withWhy) const {
    using Step = LookOutcome::Step;
    TaskReport &report = o.assessment.report;
    o.step = Step::SetAside;
    if (dir.empty()) return;
    if (!system_->exists(options_.claimDir)) {
        // Waits for it, as tasks do.
        o.step = Step::Waits;
        o.claimFolderGone = true;
        return;
    }
    std::string to, error;
    bool same = false;
    const FileResult r = claim(request, {dir, request.leaf}, look, to, same, error);
    if (r == FileResult::Gone) {
        // Another consumer moved it, or (Windows) held it open just then,
        // or the folder went: forgotten, so that the next scan looks again
        // if it is there.
        o.step = Step::Waits;
        system_->makeFolder(dir, error);
    } else if (r == FileResult::Done) {
        o.to = to;
        if (!same) {
            o.step = Step::Adopted;
            return;
        }
        if (withWhy) writeWhy(to, report);
        report.file = to;
    } else {
        report.problem += "; not moved: " + error;
    }
}

void Taker::setAsideClaimed(const std::string &path, const std::string &leaf,
                            bool failed, TaskReport &report) const {
    const std::string &dir = failed ? failedDir_ : abandonedDir_;
    std::string to, error;
    if (!dir.empty() &&
        MoveInto(*system_, path, dir, leaf, to, error) == FileResult::Done) {
        if (failed) writeWhy(to, report);
        report.file = to;
    }
}

void Taker::writeWhy(const std::string &to, TaskReport &report) const {
    FailureRecord record;
    record.file = to;
    record.count = report.count;
    record.error = report.problem;
    record.failedNs = system_->wallNs();
    std::string error;
    if (!system_->writeFile(FailureRecordPath(to), FailureRecordJson(record), error))
        report.problem += "; its .error.json not written: " + error;
}

LookOutcome Taker::work(const LookRequest &request) const {
    LookOutcome o;
    o.history = request.history;
    const std::string path = folders_->join(request.folder, request.leaf);
    const LookOptions options = folders_->lookOptions(
        request.folder, request.listedRegular, request.history.seen,
        !request.history.steady && request.history.size > 0);
    LookTime when;
    when.steadyMs = system_->steadyMs();
    Look look = system_->look(path, options);
    when.wallNs = system_->wallNs();
    o.assessment = AssessLook(path, look, when, folders_->rules(), o.history);
    o.closedNs = look.attributes.mtimeNs;
    switch (o.assessment.readiness) {
    case Readiness::NoTask: o.history.finished = true; break;
    case Readiness::Ready:
        // Each reading of an ambiguous line holds its own copies of the texts.
        o.kept = static_cast<std::int64_t>(
            look.content.size() *
            std::max<std::size_t>(1, o.assessment.report.record.splits.size()));
        takeReady(request, look, o);
        break;
    case Readiness::Abandon:
        o.history.finished = true;
        o.abandoned = true;
        o.assessment.report = AbandonedReport(std::move(o.assessment.report));
        setAside(request, look, o, abandonedDir_, false);
        break;
    case Readiness::Gone:
    case Readiness::Finished:
    case Readiness::Wait: break;
    }
    // The file read is closed here, after the claim and the check.
    return o;
}

} // namespace taskdrop::tool
