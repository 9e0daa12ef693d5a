#include "service/unit_settings.hpp"

#include <algorithm>
#include <set>

namespace taskdrop::tool {
namespace {

// A path's names ("/a//b/./c/" gives a, b, c).
std::vector<std::string> Names(const std::string &path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        at = slash + 1;
    }
    return names;
}

// The nearest folder that holds every one of `paths` (absolute), "/" at
// worst.
std::string NearestCommonFolder(const std::vector<std::string> &paths) {
    std::vector<std::string> common = Names(paths.front());
    for (const std::string &p : paths) {
        const std::vector<std::string> names = Names(p);
        std::size_t n = 0;
        while (n < common.size() && n < names.size() && common[n] == names[n])
            ++n;
        common.resize(n);
    }
    std::string out;
    for (const std::string &name : common)
        out += "/" + name;
    return out.empty() ? "/" : out;
}

// Folders of the system that a unit must not make writable as a whole.
bool IsSystemFolder(const std::string &path) {
    static const std::set<std::string> kSystem = {
        "/",          "/bin",       "/boot",      "/dev",
        "/etc",       "/home",      "/lib",       "/lib32",
        "/lib64",     "/libx32",    "/opt",       "/proc",
        "/root",      "/run",       "/sbin",      "/sys",
        "/tmp",       "/usr",       "/usr/lib",   "/usr/local",
        "/usr/share", "/var",       "/var/cache", "/var/lib",
        "/var/log",   "/var/spool", "/var/tmp",   "/var/lib/private"};
    return kSystem.count(path) > 0;
}

// The folder of a file's path ("/a/b.prom" gives "/a").
std::string FolderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` quoted for a unit file's list of paths, "%" doubled (systemd
// expands specifiers there); empty when a unit file cannot say it.
std::string Quoted(const std::string &path, const std::string &prefix) {
    if (path.empty() || path[0] != '/') return {};
    for (const char c : path)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return {};
    std::string out = "\"" + prefix;
    for (const char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

bool IsPlainInstance(const std::string &instance) {
    return !instance.empty() &&
           std::all_of(instance.begin(), instance.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' ||
                      c == '-';
           });
}

std::vector<std::string> MovedBetween(const std::vector<ConfigEntry> &entries) {
    std::vector<std::string> folders, targets;
    for (const ConfigEntry &e : entries) {
        if (!e.value || Quoted(*e.value, "").empty()) continue;
        if (e.key == "folder") folders.push_back(*e.value);
        if (e.key == "claim" || e.key == "failed") targets.push_back(*e.value);
    }
    if (targets.empty()) return {};
    folders.insert(folders.end(), targets.begin(), targets.end());
    return folders;
}

std::string UnitDropIn(const std::vector<ConfigEntry> &entries, const std::string &name,
                       std::vector<std::string> &warnings) {
    std::string unit, service;
    // With ProtectSystem=strict each ReadWritePaths= is a mount of its own,
    // and a rename between two mounts fails: the folders watch moves tasks
    // between are made writable as one, the nearest folder holding them.
    const std::vector<std::string> moved = MovedBetween(entries);
    std::string together = moved.size() > 1 ? NearestCommonFolder(moved) : "";
    if (!together.empty() && IsSystemFolder(together)) {
        warnings.push_back(name +
                           ": the folders and the claim (and failed) folder have "
                           "no folder in common but " +
                           together +
                           ", which the unit does not make writable: watch cannot "
                           "move tasks between them in its sandbox; put them in one "
                           "folder (such as /srv/tasks/in and /srv/tasks/taken)");
        together.clear();
    }
    if (!together.empty()) service += "ReadWritePaths=" + Quoted(together, "-") + "\n";
    for (const ConfigEntry &e : entries) {
        if (!e.value) continue;
        const std::string &v = *e.value;
        const auto path = [&](const std::string &p, bool mounted) {
            // "-": a folder that does not exist yet does not stop the
            // service from starting; watch says what is missing.
            const std::string writable = Quoted(p, "-");
            if (writable.empty()) {
                warnings.push_back(name + ":" + std::to_string(e.line) + ": " + e.key +
                                   " cannot be named in a unit file (it must be "
                                   "absolute, without quotes, backslashes or control "
                                   "characters): add it with systemctl edit");
                return;
            }
            const bool inTogether =
                !together.empty() && mounted &&
                std::find(moved.begin(), moved.end(), p) != moved.end();
            if (!inTogether) service += "ReadWritePaths=" + writable + "\n";
            if (mounted) unit += "RequiresMountsFor=" + Quoted(p, "") + "\n";
        };
        if (e.key == "folder" || e.key == "claim" || e.key == "failed")
            path(v, true);
        else if (e.key == "writable")
            path(v, false);
        else if (e.key == "metrics")
            path(FolderOf(v), false);
        else if (e.key == "user")
            service += "DynamicUser=no\nUser=" + v + "\n";
        else if (e.key == "group")
            service += "SupplementaryGroups=" + v + "\n";
    }
    std::string text = "# Made by taskdrop-watch-generator from " + name +
                       " when systemd loaded its units:\n"
                       "# what the sandbox lets watch write, and who it runs as.\n";
    if (!unit.empty()) text += "[Unit]\n" + unit;
    text += "[Service]\n" + service;
    return text;
}

} // namespace taskdrop::tool
