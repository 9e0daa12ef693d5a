// systemd: each notification is one datagram of `NAME=VALUE` lines to the
// AF_UNIX socket in $NOTIFY_SOCKET (a leading "@" names one in the abstract
// namespace). The kernel gives systemd the sender's credentials, so that
// NotifyAccess=main knows the message for the main process's.
#include "os/service_manager.hpp"
#include "text/warn.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace taskdrop::tool {
namespace {

class Systemd final : public ServiceManager {
  public:
    Systemd(int fd, const sockaddr_un &address, socklen_t length,
            std::int64_t watchdogMs)
        : fd_(fd), address_(address), length_(length), watchdogMs_(watchdogMs) {}
    ~Systemd() override { close(fd_); }

    void ready() override { send("READY=1\nSTATUS=watching"); }
    void status(const std::string &line) override { send("STATUS=" + line); }
    std::int64_t watchdogIntervalMs() const override { return watchdogMs_; }
    void watchdog() override { send("WATCHDOG=1"); }
    void reloading() override {
        // The monotonic time lets a newer systemd (Type=notify-reload) tell
        // this reload from an earlier one.
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const long long us =
            static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
        send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(us));
    }
    void stopping() override { send("STOPPING=1"); }

  private:
    void send(const std::string &message) {
        // Never waits: a manager that does not read its queue (it holds a
        // few datagrams) must not stop the loop; that message is dropped.
        const ssize_t n =
            sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&address_), length_);
        if (n < 0 && errno != EAGAIN && !warned_) {
            // Once: the manager, if it still waits for READY, says the rest.
            warned_ = true;
            Warn("watch", std::string("cannot notify the service manager: ") +
                              std::strerror(errno));
        }
    }

    int fd_;
    sockaddr_un address_;
    socklen_t length_;
    std::int64_t watchdogMs_;
    bool warned_ = false;
};

// Half of $WATCHDOG_USEC in milliseconds (at least 1), when the watchdog is
// this process's ($WATCHDOG_PID, where set, names it); else 0.
std::int64_t WatchdogIntervalMs() {
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    if (errno != 0 || end == usec || *end != '\0' || value == 0) return 0;
    if (const char *pid = std::getenv("WATCHDOG_PID")) {
        if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(getpid()))
            return 0;
    }
    const auto ms = static_cast<std::int64_t>(value / 2000);
    return ms > 0 ? ms : 1;
}

} // namespace

std::unique_ptr<ServiceManager> ConnectServiceManager() {
    const char *socketName = std::getenv("NOTIFY_SOCKET");
    const std::int64_t watchdogMs = WatchdogIntervalMs();
    const std::string name = socketName != nullptr ? socketName : "";
    for (const char *variable : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        unsetenv(variable);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path, or "@" and a name in the abstract namespace; other kinds
    // (a newer systemd's vsock:) are not this process's to serve.
    if ((name.size() < 2 || (name[0] != '/' && name[0] != '@')) ||
        name.size() > sizeof address.sun_path)
        return NoServiceManager();
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path is terminated (when it fits); an abstract name is its bytes.
    const auto length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + name.size() +
        (name[0] == '/' && name.size() < sizeof address.sun_path ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Warn("watch",
             std::string("cannot notify the service manager: ") + std::strerror(errno));
        return NoServiceManager();
    }
    return std::make_unique<Systemd>(fd, address, length, watchdogMs);
}

bool RunAsService(const std::function<int(ServiceManager &)> &,
                  const std::function<void()> &, int &, std::string &error) {
    error = "--service is for Windows' service control manager; under systemd, "
            "the unit taskdrop-watch@.service runs watch (Type=notify)";
    return false;
}

} // namespace taskdrop::tool
