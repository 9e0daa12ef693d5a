#include "task/readiness.hpp"

#include "task/look_problem.hpp"

#include <algorithm>

namespace taskdrop::tool {
namespace {

// How soon a file that its writer holds open is looked at again at first;
// the wait grows with the time it has been held, up to the rules' longest.
constexpr std::int64_t kWritingPollMs = 20;

// How soon an incomplete file on a share is looked at again at first (a
// writer caught between its create and its write); the wait grows with the
// time it has stayed as it is, up to the settle time.
constexpr std::int64_t kRelookMs = 50;

// A share may change a file's attributes after its writer closed it: an
// SMB client closes its handle on the server up to a second after the
// program's close, and the server dates the file then. So a file seen
// changed is looked at again this soon (its attributes alone), not only a
// settle time later: a late change then restarts the settle time within
// seconds, instead of a settle time after the first one ended.
constexpr std::int64_t kSteadyMs = 3000;

std::int64_t Clamp(std::int64_t v, std::int64_t low, std::int64_t high) {
    return std::max(low, std::min(v, std::max(low, high)));
}

bool IsComplete(const TaskReport &report) {
    return report.problem.empty() && report.record.total > 0;
}

// Notes the file's identity; a file deleted and written again under the
// same name is a new task, with a history of its own.
void NoteIdentity(const Look &look, std::int64_t nowMs, FileHistory &history) {
    const bool fresh = !history.seen;
    if (fresh) history.firstSeenMs = history.lastChangeMs = nowMs;
    if (!fresh && (!SameIdentity(look.attributes.device, look.attributes.inode,
                                 history.device, history.inode) ||
                   (look.kind == Look::Kind::Content && history.finished &&
                    look.attributes.changeNs != history.changeNs))) {
        const std::uint64_t id = history.listedId;
        history = FileHistory{};
        history.listedId = id;
        history.firstSeenMs = history.lastChangeMs = nowMs;
    }
    history.seen = true;
    history.device = look.attributes.device;
    history.inode = look.attributes.inode;
    history.changeNs = look.attributes.changeNs;
}

// When a file whose length and time were just compared is looked at again
// for its settling: soon after a change (see kSteadyMs), then once the
// settle time may have passed.
std::int64_t SettleDue(FileHistory &history, bool changed, std::int64_t nowMs,
                       const ReadinessRules &rules) {
    if (changed) history.steady = false;
    if (rules.settleMs <= kSteadyMs || nowMs - history.lastChangeMs >= kSteadyMs)
        history.steady = true;
    return history.lastChangeMs + (history.steady ? rules.settleMs : kSteadyMs);
}

// A file on a share seen for the first time, not read: its length and
// modification time start the settle time, which the next look (that reads)
// ends. An empty one is a writer between its create and its write, most
// likely: looked at again soon.
Assessment AssessSeen(const Look &look, const LookTime &when,
                      const ReadinessRules &rules, FileHistory &history) {
    Assessment a;
    const bool changed = look.attributes.size != history.size ||
                         look.attributes.mtimeNs != history.mtimeNs;
    if (changed) {
        if (history.size >= 0) history.lastChangeMs = when.steadyMs;
        history.size = look.attributes.size;
        history.mtimeNs = look.attributes.mtimeNs;
    }
    a.readiness = Readiness::Wait;
    a.inProgress = when.steadyMs - history.firstSeenMs < rules.abandonMs;
    a.dueMs = look.attributes.size == 0
                  ? when.steadyMs + kRelookMs
                  : SettleDue(history, changed, when.steadyMs, rules);
    return a;
}

// A file whose content was read: ready once complete and closed (or settled
// where a close is not known), a leftover once incomplete for too long.
Assessment AssessContent(const std::string &path, const Look &look,
                         const LookTime &when, const ReadinessRules &rules,
                         FileHistory &history) {
    Assessment a;
    const auto length = static_cast<std::int64_t>(look.content.size());
    const bool changed =
        length != history.size || look.attributes.mtimeNs != history.mtimeNs;
    if (changed) {
        if (history.size >= 0) history.lastChangeMs = when.steadyMs;
        history.size = length;
        history.mtimeNs = look.attributes.mtimeNs;
    }
    const std::int64_t still = when.steadyMs - history.lastChangeMs;
    const bool young = when.steadyMs - history.firstSeenMs < rules.abandonMs;
    a.report = ReportContent(path, look.content);
    a.readiness = Readiness::Wait;
    if (IsComplete(a.report)) {
        // Where the platform cannot tell that the writer closed the file, it
        // must have stayed as it is for the settle time first.
        if (look.closedKnown || still >= rules.settleMs) {
            a.readiness = Readiness::Ready;
            a.report.complete = !look.closedKnown ? Completeness::Settled
                                : look.closedBy == ClosedBy::ShareMode
                                    ? Completeness::ShareMode
                                    : Completeness::Lease;
        } else {
            a.inProgress = true;
            a.dueMs = SettleDue(history, changed, when.steadyMs, rules);
        }
        return a;
    }
    // Empty or incomplete: a call still writing, or one that failed.
    const std::int64_t ageNs = when.wallNs - look.attributes.mtimeNs;
    if (still >= rules.abandonMs ||
        (look.closedKnown &&
         (rules.closedIsFinal || ageNs >= rules.abandonMs * 1000000))) {
        a.readiness = Readiness::Abandon;
        return a;
    }
    if (!look.closedKnown) {
        a.inProgress = still < rules.settleMs && young;
        // Soon after a change (a writer between its create and its write),
        // then less often.
        a.dueMs = when.steadyMs + Clamp(still / 2, kRelookMs, rules.settleMs);
    } else {
        a.onRescan = true;
    }
    a.dueMs = std::min(a.dueMs, history.lastChangeMs + rules.abandonMs);
    return a;
}

} // namespace

Assessment AssessLook(const std::string &path, const Look &look, const LookTime &when,
                      const ReadinessRules &rules, FileHistory &history) {
    Assessment a;
    if (look.kind == Look::Kind::Gone) return a;
    NoteIdentity(look, when.steadyMs, history);
    if (history.finished) {
        a.readiness = Readiness::Finished;
        return a;
    }
    switch (look.kind) {
    case Look::Kind::Gone: break;
    case Look::Kind::Symlink:
    case Look::Kind::NotRegular:
    case Look::Kind::TooLarge:
    case Look::Kind::Failed:
        a.readiness = Readiness::NoTask;
        a.report = ProblemReport(path, LookProblem(look));
        break;
    case Look::Kind::Writing:
        // Its writer is alive: never a leftover while it holds the file.
        history.lastChangeMs = when.steadyMs;
        a.readiness = Readiness::Wait;
        a.inProgress = when.steadyMs - history.firstSeenMs < rules.abandonMs;
        // Looked at again where no event tells of the close: soon, then less
        // often the longer it is held (hundreds of files held open must not
        // keep a consumer busy).
        a.dueMs = when.steadyMs + Clamp(when.steadyMs - history.firstSeenMs,
                                        kWritingPollMs, rules.writingRecheckMs);
        break;
    case Look::Kind::Seen: return AssessSeen(look, when, rules, history);
    case Look::Kind::Content: return AssessContent(path, look, when, rules, history);
    }
    return a;
}

} // namespace taskdrop::tool
