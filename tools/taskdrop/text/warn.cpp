#include "text/warn.hpp"

#include "os/standard_streams.hpp"

#include <string>

namespace taskdrop::tool {

void Warn(std::string_view command, std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line;
    line.reserve(command.size() + text.size() + 12);
    line.append("taskdrop ").append(command).append(": ").append(text).append("\n");
    WriteError(line);
}

} // namespace taskdrop::tool
