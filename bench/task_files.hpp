// The task files the drain benchmarks use: the names and the record line a
// writer makes, as the library writes them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline std::string TaskName(long count) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "task_%014ld.dat", count);
    return buf;
}

inline std::string TaskLine(long id) {
    return std::to_string(id) +
           ";alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n";
}

// Ends the program with the system's reason for `what`.
[[noreturn]] inline void Fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

} // namespace bench
