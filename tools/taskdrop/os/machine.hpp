// Who this process is, on which machine, in which boot, and whether a
// process of this machine still runs: what tells whether the owner of tasks
// in progress is alive; the processes of this machine, and the end of a
// process group that a dead owner's command left. os/linux/machine.cpp and
// os/win32/machine.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taskdrop::tool {

struct ProcessIdentity {
    std::string host;      // the machine's name
    std::string machine;   // its installation's id (machine-id, MachineGuid), or empty
    std::string boot;      // this boot of it (Linux boot_id), or empty where unknown
    std::string processes; // the namespace its process ids belong to (Linux), or empty
    std::int64_t pid = 0;
    // When the process started, as the platform counts it (Linux: clock
    // ticks since boot; Windows: its creation time), so that a process id
    // given again to a newer process is told apart.
    std::uint64_t start = 0;
};

ProcessIdentity ThisProcess();

// When the process `pid` of this machine started, as ProcessIdentity counts
// it; 0 when it does not run.
std::uint64_t ProcessStart(std::int64_t pid);

// True while the process `pid` that started at `start` runs on this machine
// (in this boot and process namespace); also when it runs but cannot be
// asked (it is not ours to know it gone).
bool ProcessRuns(std::int64_t pid, std::uint64_t start);

// A process of this machine, as far as it can be seen.
struct ProcessEntry {
    std::int64_t pid = 0;
    std::int64_t parent = 0;
    std::int64_t group = 0; // its process group
    std::uint64_t start = 0;
};

// The processes of this machine (Linux: /proc; zombies left out). Windows:
// none (a command's processes are its job object's).
std::vector<ProcessEntry> ListProcesses();

// Ends what still runs of the process group `group` whose first process
// (the group's leader, the command's shell) started at `leaderStart`: its
// processes are killed, and waited for a moment. A group whose id now
// belongs to a newer leader is not touched. True when none of it is left.
// Windows: true (a command's job object ends with its watch).
bool EndProcessGroup(std::int64_t group, std::uint64_t leaderStart);

} // namespace taskdrop::tool
