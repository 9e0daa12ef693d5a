#include "text/duration.hpp"

#include <cstdio>

namespace taskdrop::tool {

std::string DurationText(std::int64_t ms) {
    if (ms < 0) ms = 0;
    if (ms < 10000) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
        return text;
    }
    const std::int64_t s = (ms + 500) / 1000;
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

} // namespace taskdrop::tool
