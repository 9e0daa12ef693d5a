// Windows: the DNS host name, the installation's MachineGuid, the boot
// counter where the system keeps one (BootId), and a process's creation
// time, which no later process shares.
#include "os/machine.hpp"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace taskdrop::tool {

namespace {

std::string Utf8(const wchar_t *text, int units) {
    if (units <= 0) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, units, &out[0], n, nullptr, nullptr);
    return out;
}

// A value under HKEY_LOCAL_MACHINE as text (a string, or a number in
// decimal); empty when it is not there.
std::string MachineValue(const wchar_t *key, const wchar_t *name) {
    wchar_t text[256] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name,
                     RRF_RT_REG_SZ | RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, &type,
                     text, &size) != ERROR_SUCCESS)
        return {};
    if (type == REG_DWORD) {
        DWORD number = 0;
        std::memcpy(&number, text, sizeof number);
        return std::to_string(number);
    }
    return Utf8(text, static_cast<int>(wcslen(text)));
}

std::uint64_t Ticks(const FILETIME &t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

ProcessIdentity ThisProcess() {
    ProcessIdentity me;
    wchar_t host[256] = {};
    DWORD units = 255;
    if (GetComputerNameExW(ComputerNameDnsHostname, host, &units))
        me.host = Utf8(host, static_cast<int>(units));
    me.machine = MachineValue(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    me.boot =
        MachineValue(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
                     L"Management\\PrefetchParameters",
                     L"BootId");
    me.pid = static_cast<std::int64_t>(GetCurrentProcessId());
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        me.start = Ticks(created);
    return me;
}

std::uint64_t ProcessStart(std::int64_t pid) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return 0;
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    const bool runs = GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                      GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return runs ? Ticks(created) : 0;
}

bool ProcessRuns(std::int64_t pid, std::uint64_t start) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // One that runs but is not ours to open is not ours to take for dead.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(process);
    return start != 0 && ProcessStart(pid) == start;
}

std::vector<ProcessEntry> ListProcesses() {
    return {}; // a command's processes are its job object's
}

bool EndProcessGroup(std::int64_t, std::uint64_t) {
    return true; // a command's job object ends with its watch
}

} // namespace taskdrop::tool
