// The service manager that started this process, told how watch is doing:
// systemd through its notification socket (the datagram protocol of
// sd_notify(3): $NOTIFY_SOCKET, $WATCHDOG_USEC), Windows' service control
// manager under `watch --service`. Where none did, every call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace taskdrop::tool {

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // The folders are watched (again, after a reload).
    virtual void ready() = 0;
    // One line for people (`systemctl status`).
    virtual void status(const std::string &line) = 0;
    // How often the main loop is to show that it is alive (half the
    // watchdog's time); 0 without a watchdog.
    virtual std::int64_t watchdogIntervalMs() const = 0;
    virtual void watchdog() = 0;
    // The settings are read again; stopping.
    virtual void reloading() = 0;
    virtual void stopping() = 0;
};

// The service manager named by this process's environment (systemd's
// variables are then removed, so that the programs watch starts do not
// take them for theirs), or one that does nothing.
std::unique_ptr<ServiceManager> ConnectServiceManager();
// One that does nothing.
inline std::unique_ptr<ServiceManager> NoServiceManager() {
    class Nobody final : public ServiceManager {
      public:
        void ready() override {}
        void status(const std::string &) override {}
        std::int64_t watchdogIntervalMs() const override { return 0; }
        void watchdog() override {}
        void reloading() override {}
        void stopping() override {}
    };
    return std::make_unique<Nobody>();
}

// Runs `run` as the service that Windows' service control manager started
// (`watch --service`): `run` gets the manager and returns the exit code, and
// `stop` is called when the manager asks the service to stop. False with
// `error` where there is no such manager (other systems, or a process that
// the service control manager did not start).
bool RunAsService(const std::function<int(ServiceManager &)> &run,
                  const std::function<void()> &stop, int &code, std::string &error);

} // namespace taskdrop::tool
