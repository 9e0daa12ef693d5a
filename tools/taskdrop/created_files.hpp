// The files made in a folder while save's call runs, as the system tells
// them: which name the call gave its file, even when a consumer has taken
// the file since.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taskdrop::tool {

class CreatedFiles {
  public:
    // Starts listening to `folder` (where the platform tells of creations
    // at once and in full: Linux's inotify; elsewhere nothing is known).
    explicit CreatedFiles(const std::string &folder);
    ~CreatedFiles();
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;

    // The leaves made in the folder since, by anyone; nothing when that is
    // not known (no listening, or events lost).
    std::optional<std::vector<std::string>> leaves();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace taskdrop::tool
