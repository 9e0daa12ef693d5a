// watch's standard output: one line per report, gathered and written after
// each batch, every write checked. A task handed on by a line (claimed into
// DIR, or under a private name to be deleted) is the reader's once its
// whole line is written: only then is a task of --delete deleted. When the
// output fails, every task whose line was not written is put back under its
// own name in its folder, and nothing more is written.
#pragma once

#include "os/folder_system.hpp"
#include "watch/consumer.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace taskdrop::tool {

class TaskOutput {
  public:
    // Writes what it can of the bytes; `written` says how many went out,
    // false (with the reason) when a write failed.
    using Write = std::function<bool(std::string_view data, std::size_t &written,
                                     std::string &error)>;

    // With `removeWritten`, a task whose line was written is deleted then.
    TaskOutput(FolderSystem &system, Write write, bool removeWritten);

    // A line that hands on nothing (a report of a file that is no task).
    void add(std::string_view line);
    // A line that hands on the task `taken`.
    void add(std::string_view line, const Taken &taken);
    // The bytes gathered and not yet written.
    std::size_t pending() const { return text_.size(); }
    // Writes what was gathered. False when the output failed (now or
    // before) or a written task could not be deleted, with `error`: what
    // failed and what became of the tasks not handed on.
    bool flush(std::string &error);

  private:
    struct Line {
        std::size_t end; // offset just past the line in text_
        Taken taken;
        bool task;
    };

    FolderSystem &system_;
    Write write_;
    bool removeWritten_;
    bool failed_ = false;
    std::string text_;
    std::vector<Line> lines_;
};

} // namespace taskdrop::tool
