// What the unit taskdrop-watch@NAME.service must know of NAME's settings
// file, written by taskdrop-watch-generator as a drop-in each time systemd
// loads its units: the folders the sandbox lets watch write (the watched
// folders, the claim and failed folders, the metrics file's folder, and
// `writable` ones), the mounts to wait for, and the user and groups. The
// watched folders and the claim and failed folders, between which watch
// renames tasks, are made writable as one folder (the nearest holding
// them all), as a rename cannot cross the sandbox's mounts.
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

// The folders watch moves tasks between (the watched ones, the claim and
// the failed folder), which must be on one file system; empty when it
// moves none (no claim or failed folder).
std::vector<std::string> MovedBetween(const std::vector<ConfigEntry> &entries);

// True when `instance` may name the unit's instance as it is (letters,
// digits, "_", ".", ":" and "-": nothing that systemd escapes).
bool IsPlainInstance(const std::string &instance);

} // namespace taskdrop::tool
