// The tool's commands; main() registers each and runs the one chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace taskdrop::tool {

// Exit code for a usage error (as in sysexits.h).
constexpr int kUsageError = 64;

// Each adds its subcommand to `app` and returns what runs it once the
// command line has been parsed; the function's result is the exit code.
std::function<int()> AddSaveCommand(CLI::App &app);
std::function<int()> AddReadCommand(CLI::App &app);
std::function<int()> AddWatchCommand(CLI::App &app);

} // namespace taskdrop::tool
