// The tool's commands; main() registers each and runs the one chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace taskdrop::tool {

// Exit code for a usage error (as in sysexits.h).
constexpr int kUsageError = 64;

// What --code-page accepts, for read's and watch's help.
constexpr const char *kCodePageHelp =
    "The code page texts are decoded from: utf-8 (65001), or a Windows code page "
    "number that this machine decodes, such as 1252, 1251 or 932 (also cp1252, "
    "windows-1252); default: UTF-8 on POSIX, the ANSI code page on Windows";

// The usage error for a --code-page this machine does not decode.
std::string UnknownCodePageMessage(const std::string &name);

// Each adds its subcommand to `app` and returns what runs it once the
// command line has been parsed; the function's result is the exit code.
std::function<int()> AddSaveCommand(CLI::App &app);
std::function<int()> AddReadCommand(CLI::App &app);
std::function<int()> AddWatchCommand(CLI::App &app);
std::function<int()> AddStatusCommand(CLI::App &app);
// `completion bash|zsh`, left out of the help: the completion scripts, made
// from the subcommands and options `app` holds when it runs.
std::function<int()> AddCompletionCommand(CLI::App &app);

// The command line (without the program name) as it is to be parsed: after
// `save` and its options, a "--" is put before FOLDER so that fields that
// begin with "-" (negative numbers, -inf) are read as fields, not options.
std::vector<std::string> WithSaveFieldsMarked(std::vector<std::string> args);

// The usage error for `first`, an argument after save's nine fields, in the
// marked command line `args`.
std::string SaveExtraMessage(const std::vector<std::string> &args,
                             const std::string &first);

// The command line as it is to be parsed: for `watch`, each `--config FILE`
// stands for the settings in FILE (watch_config.hpp). False with `error`
// when the file cannot be read or holds what watch does not take.
bool ExpandWatchSettings(std::vector<std::string> &args, CLI::App &app,
                         std::string &error);

} // namespace taskdrop::tool
