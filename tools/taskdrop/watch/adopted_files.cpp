#include "watch/adopted_files.hpp"

#include "task_name.hpp"
#include "watch/file_table.hpp"

#include <algorithm>

namespace taskdrop::tool {

void AdoptedFiles::adopt(const std::string &path, std::size_t folder,
                         const std::string &leaf) {
    Adopted &adopted = adopted_[path];
    adopted.folder = folder;
    adopted.leaf = leaf;
}

bool AdoptedFiles::inProgress() const {
    return std::any_of(adopted_.begin(), adopted_.end(),
                       [](const auto &a) { return a.second.inProgress; });
}

std::int64_t AdoptedFiles::nextDueMs() const {
    std::int64_t due = FileTable::kNotDue;
    for (const auto &[path, adopted] : adopted_)
        due = std::min(due, adopted.dueMs);
    return due;
}

void AdoptedFiles::visit(bool all, bool handsOff, const Taker &taker,
                         const std::function<bool(AdoptedEnd &&)> &ended) {
    const std::int64_t now = system_->steadyMs();
    for (auto it = adopted_.begin(); it != adopted_.end();) {
        Adopted &adopted = it->second;
        if (!all && adopted.dueMs > now) {
            ++it;
            continue;
        }
        const std::string path = it->first;
        // Read at once: it was a task's when it was claimed.
        const LookOptions options = folders_->lookOptions(adopted.folder, false, true);
        LookTime when;
        when.steadyMs = system_->steadyMs();
        Look look = system_->look(path, options);
        when.wallNs = system_->wallNs();
        Assessment s = AssessLook(path, look, when, folders_->rules(), adopted.history);
        AdoptedEnd end;
        end.folder = adopted.folder;
        end.leaf = adopted.leaf;
        end.path = path;
        end.closedNs = look.attributes.mtimeNs;
        TaskReport &report = s.report;
        bool done = true;
        switch (s.readiness) {
        case Readiness::Wait:
            adopted.dueMs = s.dueMs;
            adopted.inProgress = s.inProgress;
            ++it;
            continue;
        case Readiness::Gone:
        case Readiness::Finished: done = false; break;
        case Readiness::NoTask: end.kind = AdoptedEnd::Kind::Error; break;
        case Readiness::Ready: {
            // Handed on as the task its leaf names, wherever it is now.
            report.count = CountOfTaskLeaf(adopted.leaf);
            const std::string why = taker.decodeProblem(report);
            if (!why.empty()) {
                report.problem = why;
                taker.setAsideClaimed(path, adopted.leaf, true, report);
                end.kind = AdoptedEnd::Kind::Error;
                break;
            }
            if (handsOff) {
                end.kind = AdoptedEnd::Kind::Taken;
                break;
            }
            std::string error;
            if (remove_ && system_->remove(path, error) == FileResult::Failed)
                report.problem = "cannot delete " + path + ": " + error;
            if (remove_) report.file = folders_->join(adopted.folder, adopted.leaf);
            end.kind = AdoptedEnd::Kind::Printed;
            break;
        }
        case Readiness::Abandon:
            report.count = CountOfTaskLeaf(adopted.leaf);
            report = AbandonedReport(std::move(report));
            taker.setAsideClaimed(path, adopted.leaf, false, report);
            end.kind = AdoptedEnd::Kind::Abandoned;
            break;
        }
        it = adopted_.erase(it);
        if (!done) continue;
        end.report = std::move(report);
        if (!ended(std::move(end))) return;
    }
}

} // namespace taskdrop::tool
