#include "service/unit_settings.hpp"

#include <algorithm>

namespace taskdrop::tool {
namespace {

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

std::string UnitDropIn(const std::vector<ConfigEntry> &entries, const std::string &name,
                       std::vector<std::string> &warnings) {
    std::string unit, service;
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
            service += "ReadWritePaths=" + writable + "\n";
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
