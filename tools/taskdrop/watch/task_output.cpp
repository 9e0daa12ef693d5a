#include "watch/task_output.hpp"

#include <utility>

namespace taskdrop::tool {

TaskOutput::TaskOutput(FolderSystem &system, Write write, bool removeWritten)
    : system_(system), write_(std::move(write)), removeWritten_(removeWritten) {}

void TaskOutput::add(std::string_view line) {
    text_.append(line);
    lines_.push_back({text_.size(), {}, false});
}

void TaskOutput::add(std::string_view line, const Taken &taken) {
    text_.append(line);
    lines_.push_back({text_.size(), taken, true});
}

bool TaskOutput::flush(std::string &error) {
    // Once the output failed, nothing more is written: what was added since
    // goes back as well.
    const bool before = failed_;
    std::size_t written = 0;
    std::string why = "it failed before";
    const bool ok = !before && (text_.empty() || write_(text_, written, why));
    std::string deleteError;
    std::size_t putBack = 0;
    std::vector<std::string> left;
    for (const Line &line : lines_) {
        if (!line.task) continue;
        if (line.end <= written) {
            // The reader's now.
            std::string e;
            if (removeWritten_ &&
                system_.remove(line.taken.path, e) == FileResult::Failed &&
                deleteError.empty())
                deleteError = "cannot delete " + line.taken.path + ": " + e;
            continue;
        }
        // Not handed on: back where it was found, never over another file.
        std::string e;
        const FileResult r = system_.moveNoReplace(line.taken.path, line.taken.home, e);
        if (r == FileResult::Done)
            ++putBack;
        else if (r != FileResult::Gone)
            left.push_back(line.taken.path);
    }
    text_.clear();
    lines_.clear();
    if (!ok) {
        failed_ = true;
        error = "cannot write to standard output (" + why +
                "); stopped: " + std::to_string(putBack) +
                (putBack == 1 ? " task" : " tasks") +
                " taken but not printed put back into " +
                (putBack == 1 ? "its folder" : "their folders");
        if (!left.empty()) {
            error += "; left where they are, their names taken by now:";
            for (const auto &path : left)
                error += " " + path;
        }
        return false;
    }
    if (!deleteError.empty()) {
        failed_ = true;
        error = deleteError;
        return false;
    }
    return true;
}

} // namespace taskdrop::tool
