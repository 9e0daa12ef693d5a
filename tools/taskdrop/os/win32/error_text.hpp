// Windows: the system's text for an error code, for messages.
#pragma once

#include <string>

namespace taskdrop::tool {

// FormatMessage's text for `code` without its line end, or "error N".
std::string ErrorText(unsigned long code);

} // namespace taskdrop::tool
