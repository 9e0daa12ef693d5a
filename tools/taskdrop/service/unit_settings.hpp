// What the unit taskdrop-watch@NAME.service must know of NAME's settings
// file, written by taskdrop-watch-generator as a drop-in each time systemd
// loads its units: the folders the sandbox lets watch write (the watched
// folders, the claim and failed folders, the metrics file's folder, and
// `writable` ones), the mounts to wait for, and the user and groups.
#pragma once

#include "service/watch_config.hpp"

#include <string>
#include <vector>

namespace taskdrop::tool {

// The drop-in for the settings `entries` of `name` (for its comment);
// `warnings` gets a line for each setting that a unit file cannot say
// (a relative path, or one with quotes, backslashes or control characters).
std::string UnitDropIn(const std::vector<ConfigEntry> &entries, const std::string &name,
                       std::vector<std::string> &warnings);

// True when `instance` may name the unit's instance as it is (letters,
// digits, "_", ".", ":" and "-": nothing that systemd escapes).
bool IsPlainInstance(const std::string &instance);

} // namespace taskdrop::tool
