// The one path of every message a command gives its user on standard error:
// "taskdrop COMMAND: TEXT", one line, written in one piece so that the
// lines of several threads never mix. Parts that find a problem return its
// text (or hand it to a notice callback); the command that runs them says
// it here, so that the command's name is added in one place.
#pragma once

#include <string_view>

namespace taskdrop::tool {

// Writes "taskdrop COMMAND: TEXT\n" to standard error (`command` "watch",
// "save", ...; a line end already ending `text` is not doubled).
void Warn(std::string_view command, std::string_view text);

} // namespace taskdrop::tool
