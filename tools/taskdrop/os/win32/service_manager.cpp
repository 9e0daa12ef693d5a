// Windows: under `watch --service` the service control manager started this
// process. StartServiceCtrlDispatcherW gives it the main thread and runs
// ServiceMain on another, where watch runs; the manager's stop request
// reaches the consumer through `stop`. Outside a service there is nothing
// to tell: systemd's notifications have no peer here.
#include "os/service_manager.hpp"

#include <windows.h>

#include <mutex>

namespace taskdrop::tool {
namespace {

// The state the manager is told, kept for every report.
class ControlManager final : public ServiceManager {
  public:
    void attach(SERVICE_STATUS_HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        handle_ = handle;
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    }
    void ready() override {
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    }
    void status(const std::string &) override {}
    std::int64_t watchdogIntervalMs() const override { return 0; }
    void watchdog() override {}
    void reloading() override {}
    void stopping() override { report(SERVICE_STOP_PENDING, 0); }
    void starting() { report(SERVICE_START_PENDING, 0); }
    void stopped(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        status_.dwServiceSpecificExitCode = static_cast<DWORD>(code);
        set(SERVICE_STOPPED, 0);
    }

  private:
    void report(DWORD state, DWORD accepted) {
        std::lock_guard<std::mutex> lock(mutex_);
        set(state, accepted);
    }
    void set(DWORD state, DWORD accepted) {
        status_.dwCurrentState = state;
        status_.dwControlsAccepted = accepted;
        const bool pending =
            state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        // A pending state tells the manager how long to wait for the next.
        status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
        status_.dwWaitHint = pending ? 30000 : 0;
        if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
    }

    std::mutex mutex_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    SERVICE_STATUS status_{};
    DWORD checkPoint_ = 0;
};

// What ServiceMain runs; the dispatcher passes no context to it.
struct ServiceRun {
    const std::function<int(ServiceManager &)> *run = nullptr;
    const std::function<void()> *stop = nullptr;
    ControlManager manager;
    int code = 0;
} *current = nullptr;

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        current->manager.stopping();
        (*current->stop)();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR *) {
    // A service of its own process: the name is not looked at.
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(L"", Control, nullptr);
    if (handle == nullptr) return;
    current->manager.attach(handle);
    current->manager.starting();
    current->code = (*current->run)(current->manager);
    current->manager.stopped(current->code);
}

} // namespace

std::unique_ptr<ServiceManager> ConnectServiceManager() {
    return NoServiceManager();
}

bool RunAsService(const std::function<int(ServiceManager &)> &run,
                  const std::function<void()> &stop, int &code, std::string &error) {
    ServiceRun state;
    state.run = &run;
    state.stop = &stop;
    current = &state;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), ServiceMain},
                                    {nullptr, nullptr}};
    const BOOL dispatched = StartServiceCtrlDispatcherW(table);
    const DWORD e = GetLastError();
    current = nullptr;
    if (!dispatched) {
        error = e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "--service: this process was not started by the service control "
                      "manager (sc.exe create NAME binPath= \"...\\taskdrop.exe watch "
                      "--service ...\", then sc.exe start NAME)"
                    : "--service: cannot reach the service control manager (error " +
                          std::to_string(e) + ")";
        return false;
    }
    code = state.code;
    return true;
}

} // namespace taskdrop::tool
