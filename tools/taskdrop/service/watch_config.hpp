// A watch's settings file, as taskdrop-watch@NAME.service reads
// /etc/taskdrop/NAME.conf: one setting a line, `KEY = VALUE`, or `KEY` alone
// for a switch. The value is the rest of the line without the spaces around
// it, taken as it is: nothing is expanded, unquoted or split, so folders may
// hold spaces, quotes, `$` or `;`. A value wholly in double quotes loses
// them (for one that begins or ends with a space). Lines that begin with `#`
// and blank lines are skipped; a line may end in CR LF. A `#` after a space
// in an unquoted value is refused: it may be meant as a comment (`claim =
// /x # the claims`) or as part of a folder's name, and the file says which
// by quoting the value or putting the comment on a line of its own.
//
// Each key is a long option of `watch` (`folder`, given once a folder, is
// --folder), but `user`, `group` and `writable`, read only by the unit's
// generator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace taskdrop::tool {

struct ConfigEntry {
    std::size_t line = 0;
    std::string key;
    std::optional<std::string> value; // none: a switch
};

// The settings in `text`; false with `error` ("NAME:LINE: why") at the first
// line that is none.
bool ParseConfig(std::string_view text, const std::string &name,
                 std::vector<ConfigEntry> &out, std::string &error);
// The same from the file at `path`.
bool ReadConfigFile(const std::string &path, std::vector<ConfigEntry> &out,
                    std::string &error);

// Keys for the service unit alone, which `watch` passes over.
bool IsUnitKey(std::string_view key);

// The watch command line that `--config FILE` stands for: `args` (which
// begin with "watch") with each `--config FILE` (or `--config=FILE`)
// followed by FILE's settings as `--KEY=VALUE` and `--KEY`. Each key is
// checked against `watch`'s options. Other commands' arguments are
// returned unchanged. False with `error`.
bool WithWatchConfigRead(std::vector<std::string> &args, CLI::App &watch,
                         std::string &error);

} // namespace taskdrop::tool
