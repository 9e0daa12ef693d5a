// The tool's commands; main() registers each and runs the one chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace taskdrop::tool {

// Exit code for a usage error (as in sysexits.h).
constexpr int kUsageError = 64;

// Each adds its subcommand to `app` and returns what runs it once the
// command line has been parsed; the function's result is the exit code.
std::function<int()> AddSaveCommand(CLI::App &app);
std::function<int()> AddReadCommand(CLI::App &app);
std::function<int()> AddWatchCommand(CLI::App &app);

// The command line (without the program name) as it is to be parsed: after
// `save` and its options, a "--" is put before FOLDER so that fields that
// begin with "-" (negative numbers, -inf) are read as fields, not options.
std::vector<std::string> WithSaveFieldsMarked(std::vector<std::string> args);

} // namespace taskdrop::tool
