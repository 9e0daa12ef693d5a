// Linux: the host name, /etc/machine-id, the kernel's boot_id, the pid
// namespace, and from /proc/PID/stat the state, parent, process group and
// start time (field 22, clock ticks since boot).
#include "os/machine.hpp"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace taskdrop::tool {

namespace {

std::string FirstLine(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// What a /proc/PID/stat says; nothing when it is not there (the process
// is gone).
struct Stat {
    char state;
    std::int64_t parent, group;
    std::uint64_t start;
};

std::optional<Stat> ReadStat(const std::string &path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    // The name in field 2 may hold spaces and ")": the fields go on after
    // the last ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields; // from field 3 on
    for (std::string f; fields.size() < 20 && rest >> f;)
        fields.push_back(f);
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    try {
        return Stat{fields[0][0], std::stoll(fields[1]), std::stoll(fields[2]),
                    std::stoull(fields[19])};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

ProcessIdentity ThisProcess() {
    ProcessIdentity me;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) me.host = host;
    me.machine = FirstLine("/etc/machine-id");
    if (me.machine.empty()) me.machine = FirstLine("/var/lib/dbus/machine-id");
    me.boot = FirstLine("/proc/sys/kernel/random/boot_id");
    char ns[128] = {};
    const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n > 0) me.processes.assign(ns, static_cast<std::size_t>(n));
    me.pid = getpid();
    if (const auto stat = ReadStat("/proc/self/stat")) me.start = stat->start;
    return me;
}

std::uint64_t ProcessStart(std::int64_t pid) {
    if (pid <= 0) return 0;
    const auto stat = ReadStat("/proc/" + std::to_string(pid) + "/stat");
    // A zombie has ended; only its parent has not been told yet.
    return stat && stat->state != 'Z' && stat->state != 'X' ? stat->start : 0;
}

bool ProcessRuns(std::int64_t pid, std::uint64_t start) {
    return start != 0 && ProcessStart(pid) == start;
}

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> all;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return all;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const auto stat = ReadStat(std::string("/proc/") + entry->d_name + "/stat");
        if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
        all.push_back({pid, stat->parent, stat->group, stat->start});
    }
    closedir(proc);
    return all;
}

bool EndProcessGroup(std::int64_t group, std::uint64_t leaderStart) {
    if (group <= 1) return true;
    // A process id is not given again while a process of its group lives:
    // a process under the group's id that started at another time leads a
    // newer group, and nothing of the old one is left.
    const auto left = [&] {
        bool any = false;
        for (const ProcessEntry &p : ListProcesses()) {
            if (p.pid == group && p.start != leaderStart) return false;
            any = any || p.group == group;
        }
        return any;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (left()) {
        kill(static_cast<pid_t>(-group), SIGKILL);
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace taskdrop::tool
