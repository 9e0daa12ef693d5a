// Standard input read whole as bytes, for `read -`.
#pragma once

#include <cstdint>
#include <string>

namespace taskdrop::tool {

// Reads standard input to its end, unchanged (no line-end translation).
// Keeps at most `maxSize` bytes in `content`; `size` is the whole length.
// False with `error` when reading fails.
bool ReadStandardInput(std::int64_t maxSize, std::string &content, std::int64_t &size,
                       std::string &error);

} // namespace taskdrop::tool
