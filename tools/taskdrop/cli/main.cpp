// taskdrop: writes task files from a shell and reads them back.
#include "cli/commands.hpp"
#include "os/library_version.hpp"
#include "os/standard_streams.hpp"
#include "taskdrop.h"
#include "text/warn.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace tool = taskdrop::tool;

// The command's version, as built, and the library's, as loaded.
std::string VersionText() {
    return "taskdrop " + std::to_string(TASKDROP_VERSION_MAJOR) + "." +
           std::to_string(TASKDROP_VERSION_MINOR) + "." +
           std::to_string(TASKDROP_VERSION_PATCH) + "\nlibrary " +
           tool::LoadedLibraryVersion();
}

// The subcommand the user named, or nothing.
CLI::App *ChosenCommand(CLI::App &app, const std::vector<std::string> &args) {
    if (args.empty()) return nullptr;
    for (CLI::App *command : app.get_subcommands({}))
        if (command->get_name() == args[0]) return command;
    return nullptr;
}

// What CLI11 left over, in the order the user wrote it (without the mark
// that makes save's fields positional).
std::vector<std::string> LeftOver(const CLI::App &app, const CLI::App *command) {
    std::vector<std::string> left = (command ? *command : app).remaining();
    left.erase(std::remove(left.begin(), left.end(), "--"), left.end());
    return left;
}

// A usage error in words that name the argument as the user wrote it.
std::string UsageMessage(const CLI::ParseError &e, const CLI::App &app,
                         const CLI::App *command,
                         const std::vector<std::string> &args) {
    std::string what = e.what();
    if (command == nullptr) {
        if (args.empty())
            return "a subcommand is required: save, read, watch, status or version";
        if (args[0].size() > 1 && args[0][0] == '-')
            return "unknown option '" + args[0] + "'";
        return "unknown subcommand '" + args[0] +
               "' (save, read, watch, status or version)";
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        const std::vector<std::string> left = LeftOver(app, command);
        const std::string first = left.empty() ? std::string() : left.front();
        if (command->get_name() == "save" && !first.empty() &&
            std::find(args.begin(), args.end(), "--") <
                std::find(args.begin(), args.end(), first))
            return tool::SaveExtraMessage(args, first);
        if (first.size() > 1 && first[0] == '-')
            return "unknown option '" + first + "'";
        return "unexpected argument '" + first + "'";
    }
    // "--interval: must be ..." reads "--interval must be ...".
    if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr) {
        const auto colon = what.find(": ");
        if (colon != std::string::npos) what.erase(colon, 1);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        const auto colon = what.find(':');
        if (colon != std::string::npos && what.compare(0, 2, "--") == 0)
            return what.substr(0, colon) + " needs a value";
    }
    return what;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app("Writes task files with the taskdrop library and reads them back",
                 "taskdrop");
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText,
                         "Print the command's version and the library's, and exit");
    std::vector<std::pair<CLI::App *, std::function<int()>>> commands;
    for (auto add : {tool::AddSaveCommand, tool::AddReadCommand, tool::AddWatchCommand,
                     tool::AddStatusCommand}) {
        std::function<int()> run = add(app);
        commands.emplace_back(app.get_subcommands({}).back(), std::move(run));
    }
    CLI::App *version =
        app.add_subcommand("version", "Print the command's version and the library's");
    commands.emplace_back(version, [] {
        std::cout << VersionText() << '\n';
        return 0;
    });
    std::function<int()> completion = tool::AddCompletionCommand(app);
    commands.emplace_back(app.get_subcommands({}).back(), std::move(completion));
    std::vector<std::string> args =
        tool::WithSaveFieldsMarked(std::vector<std::string>(argv + 1, argv + argc));
    std::string error;
    if (!tool::ExpandWatchSettings(args, app, error)) {
        tool::Warn("watch", error);
        return tool::kUsageError;
    }
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError &e) {
        // Every usage error exits 64, its message naming the argument.
        const CLI::App *command = ChosenCommand(app, args);
        const std::string message = UsageMessage(e, app, command, args);
        if (command != nullptr)
            tool::Warn(command->get_name(), message);
        else
            tool::WriteError("taskdrop: " + message + "\n");
        return tool::kUsageError;
    }
    for (auto &[command, run] : commands)
        if (command->parsed()) return run();
    return tool::kUsageError;
}
