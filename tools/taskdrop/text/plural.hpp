// A count and its noun, "1 task", "2 tasks".
#pragma once

#include <cstddef>
#include <string>

namespace taskdrop::tool {

inline std::string Plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace taskdrop::tool
