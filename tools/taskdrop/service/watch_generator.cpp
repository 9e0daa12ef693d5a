// taskdrop-watch-generator: a systemd generator. For each settings file
// /etc/taskdrop/NAME.conf it writes the drop-in
// taskdrop-watch@NAME.service.d/50-settings.conf into the folder systemd
// gives it (the first argument), so that the sandbox of the unit follows
// the folders of the file. A fourth argument names another folder of
// settings files (for the tests). It never fails the boot: what it cannot
// do is said on standard error (the journal), and it goes on.
#include "unit_settings.hpp"
#include "watch_config.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Says where the folders that watch renames tasks between are on
// different file systems (those that exist now: a share mounted later is
// seen at the next daemon-reload): watch would refuse to start.
void CheckOneFileSystem(const std::vector<taskdrop::tool::ConfigEntry> &entries,
                        const std::string &name) {
    const std::vector<std::string> moved = taskdrop::tool::MovedBetween(entries);
    std::string first;
    dev_t device = 0;
    for (const std::string &path : moved) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (first.empty()) {
            first = path;
            device = st.st_dev;
        } else if (st.st_dev != device) {
            std::cerr << "taskdrop-watch-generator: " << name << ": " << path << " and "
                      << first << " are on different file systems: watch moves each "
                      << "task between them in one rename, which cannot cross file "
                      << "systems, so it will not start; put them on one\n";
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    using namespace taskdrop::tool;
    if (argc < 2) {
        std::cerr << "usage: taskdrop-watch-generator NORMAL-DIR [EARLY-DIR LATE-DIR "
                     "[SETTINGS-DIR]]\n";
        return 1;
    }
    const fs::path out = argv[1];
    const fs::path settings = argc >= 5 ? argv[4] : "/etc/taskdrop";
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(settings, ec))
        if (entry.path().extension() == ".conf") files.push_back(entry.path());
    // No folder of settings: no instance to configure.
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        const std::string instance = file.stem().string();
        const std::string name = file.string();
        if (!IsPlainInstance(instance)) {
            std::cerr << "taskdrop-watch-generator: " << name
                      << ": the name may hold only letters, digits, _, ., : and -\n";
            continue;
        }
        std::vector<ConfigEntry> entries;
        std::string error;
        if (!ReadConfigFile(name, entries, error)) {
            // The service says the same when it starts.
            std::cerr << "taskdrop-watch-generator: " << error << "\n";
            continue;
        }
        std::vector<std::string> warnings;
        const std::string text = UnitDropIn(entries, name, warnings);
        for (const auto &w : warnings)
            std::cerr << "taskdrop-watch-generator: " << w << "\n";
        CheckOneFileSystem(entries, name);
        const fs::path dir = out / ("taskdrop-watch@" + instance + ".service.d");
        fs::create_directories(dir, ec);
        std::ofstream dropIn(dir / "50-settings.conf",
                             std::ios::binary | std::ios::trunc);
        dropIn << text;
        dropIn.close();
        if (ec || !dropIn)
            std::cerr << "taskdrop-watch-generator: cannot write into " << dir.string()
                      << "\n";
    }
    return 0;
}
