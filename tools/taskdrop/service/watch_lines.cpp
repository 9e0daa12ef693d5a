#include "service/watch_lines.hpp"

#include "os/folder_system.hpp"
#include "text/duration.hpp"

#include <cstdio>

namespace taskdrop::tool {

std::string StartupLine(const ConsumerOptions &o, FolderSystem &system,
                        const std::string &command, std::size_t jobs) {
    std::string line = "watching ";
    for (std::size_t i = 0; i < o.folders.size(); ++i) {
        std::string rule = system.closeRule(o.folders[i]);
        if (rule.empty()) rule = "settling " + std::to_string(o.settleMs) + " ms";
        line += (i == 0 ? "" : ", ") + o.folders[i] + " (" + rule + ")";
    }
    const std::string running =
        "running " + command + " for each task (" + std::to_string(jobs) + " at once)";
    if (!command.empty() && !o.claimDir.empty())
        line += "; claiming into " + o.claimDir + " and " + running +
                ", done there once it succeeds";
    else if (!command.empty())
        line += "; " + running + ", deleting the task once it succeeds";
    else if (!o.claimDir.empty())
        line += "; claiming into " + o.claimDir;
    else if (o.remove)
        line += "; deleting each task once taken";
    else
        line += "; printing each task once, moving nothing";
    if (o.once) line += "; ending once what is there is taken";
    return line;
}

std::string StatusLine(const ConsumerStats &s,
                       std::optional<std::int64_t> oldestAgeMs) {
    std::string line =
        "taken " + std::to_string(s.taken) + ", waiting " + std::to_string(s.waiting);
    if (s.beingWritten > 0)
        line += " (" + std::to_string(s.beingWritten) + " being written)";
    if (oldestAgeMs) line += ", oldest " + DurationText(*oldestAgeMs);
    if (s.done > 0) line += ", done " + std::to_string(s.done);
    if (s.inProgress > 0)
        line += ", in progress " + std::to_string(s.inProgress) + " (" +
                std::to_string(s.running) + " running)";
    if (s.failed > 0) line += ", failed " + std::to_string(s.failed);
    if (s.abandoned > 0) line += ", abandoned " + std::to_string(s.abandoned);
    if (s.errors > 0) line += ", not tasks " + std::to_string(s.errors);
    return line;
}

} // namespace taskdrop::tool
