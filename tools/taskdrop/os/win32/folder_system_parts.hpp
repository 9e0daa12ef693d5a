// The parts of the Windows folder system (folder_system.cpp puts them
// together behind FolderSystem): looks at files under share modes
// (file_look.cpp), renames through a handle that never replace
// (no_replace_move.cpp), and the change notifications of watched folders
// (folder_events.cpp). Internal to os/win32/.
#pragma once

#include "os/folder_system.hpp"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace taskdrop::tool {

// A path in the ANSI code page, for the wide functions; empty, a name every
// call refuses, when it does not convert.
std::u16string WidePath(const std::string &path);
// Windows file times: 100 ns since 1601; Unix nanoseconds.
std::int64_t Ns(const FILETIME &t);
// True when the error says that there is no entry under the path.
bool Missing(DWORD e);

// The file at `path`, looked at as FolderSystem::look says.
Look LookAt(const std::string &path, const LookOptions &options);
// The entry's attributes (a reparse point's own); false when there is none.
bool AttributesOf(const std::string &path, Attributes &out);

// As FolderSystem::moveNoReplace and testMove (`system` names the test
// file's paths).
FileResult MoveNoReplace(const std::string &from, const std::string &to,
                         std::string &error);
bool TestMove(FolderSystem &system, const std::string &from, const std::string &to,
              std::string &error);

// The change notifications of the watched folders and the event that wakes
// the wait for them (which a stop sets too).
class FolderEvents {
  public:
    FolderEvents();
    ~FolderEvents();
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;

    // As FolderSystem::watch, wait and wake.
    void watch(const std::vector<std::string> &folders, const std::vector<bool> &local);
    bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed);
    void wake();

  private:
    HANDLE wake_;
    std::vector<HANDLE> changes_;
};

} // namespace taskdrop::tool
