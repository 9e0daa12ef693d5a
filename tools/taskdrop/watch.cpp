// taskdrop watch: not built yet in this branch.
#include "commands.hpp"

#include <iostream>

namespace taskdrop::tool {

std::function<int()> AddWatchCommand(CLI::App &app) {
    CLI::App *watch = app.add_subcommand("watch", "Emit each complete task once");
    watch->allow_extras();
    return [] {
        std::cerr << "taskdrop watch: not built yet\n";
        return 70;
    };
}

} // namespace taskdrop::tool
