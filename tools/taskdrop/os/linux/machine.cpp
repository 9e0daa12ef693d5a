// Linux: the host name, /etc/machine-id, the kernel's boot_id, the pid
// namespace, and the start time in /proc/PID/stat (field 22, clock ticks
// since boot).
#include "os/machine.hpp"

#include <climits>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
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

// The state and start time in a /proc/PID/stat; nothing when it is not
// there (the process is gone).
struct Stat {
    char state;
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
        return Stat{fields[0][0], std::stoull(fields[19])};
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

} // namespace taskdrop::tool
