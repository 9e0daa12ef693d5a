// taskdrop: writes task files from a shell and reads them back.
#include "commands.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char **argv) {
    namespace tool = taskdrop::tool;
    CLI::App app("Writes task files with the taskdrop library and reads them back",
                 "taskdrop");
    app.require_subcommand(1);
    std::vector<std::pair<CLI::App *, std::function<int()>>> commands;
    for (auto add :
         {tool::AddSaveCommand, tool::AddReadCommand, tool::AddWatchCommand}) {
        std::function<int()> run = add(app);
        commands.emplace_back(app.get_subcommands({}).back(), std::move(run));
    }
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> args =
            tool::WithSaveFieldsMarked(std::vector<std::string>(argv + 1, argv + argc));
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // CLI11 names the argument; every usage error exits 64.
        std::cerr << "taskdrop: " << e.what() << '\n';
        return tool::kUsageError;
    }
    for (auto &[command, run] : commands)
        if (command->parsed()) return run();
    return tool::kUsageError;
}
