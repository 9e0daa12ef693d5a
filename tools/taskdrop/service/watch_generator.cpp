// taskdrop-watch-generator: a systemd generator. For each settings file
// /etc/taskdrop/NAME.conf it writes the drop-in
// taskdrop-watch@NAME.service.d/50-settings.conf into the folder systemd
// gives it (the first argument), so that the sandbox of the unit follows
// the folders of the file. A fourth argument names another folder of
// settings files (for the tests). It never fails the boot: what it cannot
// do is said in the journal (and on standard error), and it goes on.
#include "service/unit_settings.hpp"
#include "service/watch_config.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One line for the journal: systemd gives a generator's standard error to
// no journal, so it goes to journald's syslog socket (there at a
// daemon-reload), or, early in the boot before journald runs, to the
// kernel's log, which journald reads when it starts; and to standard error.
// A run of the tests, on settings files of their own, says it there alone.
bool sayToJournal = true;

void Say(const std::string &line) {
    const std::string text = "taskdrop-watch-generator: " + line;
    std::cerr << text << "\n";
    if (!sayToJournal) return;
    const std::string syslog = "<28>" + text; // daemon, warning
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const char path[] = "/dev/log";
        std::copy(path, path + sizeof path, address.sun_path);
        const bool sent = sendto(fd, syslog.data(), syslog.size(), 0,
                                 reinterpret_cast<const sockaddr *>(&address),
                                 sizeof address) == static_cast<ssize_t>(syslog.size());
        close(fd);
        if (sent) return;
    }
    const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (kmsg < 0) return;
    const std::string kernel = "<4>" + text + "\n";
    if (write(kmsg, kernel.data(), kernel.size()) < 0) {
        // Nowhere else to say it: standard error has it.
    }
    close(kmsg);
}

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
            Say(name + ": " + path + " and " + first +
                " are on different file systems: watch moves each task between them in "
                "one rename, which cannot cross file systems, so it will not start; "
                "put "
                "them on one");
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
    sayToJournal = argc < 5;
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
            Say(name + ": the name may hold only letters, digits, _, ., : and -");
            continue;
        }
        std::vector<ConfigEntry> entries;
        std::string error;
        if (!ReadConfigFile(name, entries, error)) {
            // The service says the same when it starts.
            Say(error);
            continue;
        }
        std::vector<std::string> warnings;
        const std::string text = UnitDropIn(entries, name, warnings);
        for (const auto &w : warnings)
            Say(w);
        CheckOneFileSystem(entries, name);
        const fs::path dir = out / ("taskdrop-watch@" + instance + ".service.d");
        fs::create_directories(dir, ec);
        std::ofstream dropIn(dir / "50-settings.conf",
                             std::ios::binary | std::ios::trunc);
        dropIn << text;
        dropIn.close();
        if (ec || !dropIn) Say("cannot write into " + dir.string());
    }
    return 0;
}
