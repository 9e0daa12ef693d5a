// The files made in a folder while save's call runs, as the system tells
// them: which name the call gave its file, even when a consumer has taken
// the file since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskdrop::tool {

// A listening to one folder's creations: the platform's handle, or
// kNoCreationWatch where nothing is known.
using CreationWatch = std::intptr_t;
constexpr CreationWatch kNoCreationWatch = -1;

// Starts listening to `folder` (where the platform tells of creations at
// once and in full: Linux's inotify; elsewhere nothing is known).
CreationWatch WatchCreations(const std::string &folder);
// The leaves made in the folder since, by anyone; nothing when that is not
// known (no listening, or events lost).
std::optional<std::vector<std::string>> CreatedLeaves(CreationWatch watch);
void EndCreationWatch(CreationWatch watch);

// A listening for the length of a scope.
class CreatedFiles {
  public:
    explicit CreatedFiles(const std::string &folder) : watch_(WatchCreations(folder)) {}
    ~CreatedFiles() { EndCreationWatch(watch_); }
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;

    std::optional<std::vector<std::string>> leaves() { return CreatedLeaves(watch_); }

  private:
    CreationWatch watch_;
};

} // namespace taskdrop::tool
