// Windows: cmd /d /s /c COMMAND, created suspended and put into a job object
// of its own before it runs, so that the time limit, a stop and watch's own
// end (the job is killed when its last handle closes, with watch killed
// too) end the command with all it started. Its pipes are made inheritable
// only while that one process is created, so that no other command's child
// holds them. Threads of their own feed its input and read its output.
#include "os/command.hpp"

#include "os/win32/error_text.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <vector>

namespace taskdrop::tool {

namespace {

std::mutex spawnLock;

std::wstring Wide(const std::string &text, UINT codePage) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                            &out[0], n);
    return out;
}

// The name of "NAME=value" (of "=C:=C:\\", the hidden per-drive ones, all).
std::wstring NameOf(const std::wstring &entry) {
    const std::size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
}

bool SameName(const std::wstring &a, const std::wstring &b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// watch's environment without its own TASKDROP_ names, then the run's (UTF-8),
// sorted by name without regard to case, as Windows keeps it.
std::wstring EnvironmentBlock(const CommandRun &run) {
    const std::wstring prefix = Wide(std::string(kEnvironmentPrefix), CP_UTF8);
    std::vector<std::wstring> entries;
    if (wchar_t *block = GetEnvironmentStringsW()) {
        for (const wchar_t *e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring entry = e;
            if (_wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) != 0)
                entries.push_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto &[name, value] : run.environment)
        entries.push_back(Wide(name, CP_UTF8) + L"=" + Wide(value, CP_UTF8));
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return _wcsicmp(NameOf(a).c_str(), NameOf(b).c_str()) < 0;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto &a, const auto &b) {
                                  return SameName(NameOf(a), NameOf(b));
                              }),
                  entries.end());
    std::wstring joined;
    for (const auto &entry : entries)
        joined.append(entry).push_back(L'\0');
    joined.push_back(L'\0');
    return joined;
}

// What one of the input and output threads works on.
struct Stream {
    HANDLE pipe = nullptr;
    CommandOutput *output = nullptr;
    bool isOut = false;
    const std::string *input = nullptr; // for the input
};

DWORD WINAPI Feed(void *arg) {
    auto *s = static_cast<Stream *>(arg);
    std::size_t fed = 0;
    while (fed < s->input->size()) {
        DWORD n = 0;
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(s->input->size() - fed, 1 << 20));
        // Fails once the command no longer reads it (it closed, or ended).
        if (!WriteFile(s->pipe, s->input->data() + fed, want, &n, nullptr) || n == 0)
            break;
        fed += n;
    }
    CloseHandle(s->pipe);
    s->pipe = nullptr;
    return 0;
}

DWORD WINAPI Read(void *arg) {
    auto *s = static_cast<Stream *>(arg);
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(s->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        const std::string_view bytes(buffer, n);
        if (s->isOut)
            s->output->out(bytes);
        else
            s->output->err(bytes);
    }
    return 0;
}

} // namespace

Keeper KeepCommandsWithWatch() {
    return {}; // each command's job object ends with watch
}

CommandEnd RunCommand(const CommandRun &run, const std::function<RunVerdict()> &check,
                      CommandOutput &output) {
    CommandEnd end;
    SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr,
           errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &plain, 0) ||
        !CreatePipe(&outRead, &outWrite, &plain, 0) ||
        !CreatePipe(&errRead, &errWrite, &plain, 0)) {
        end.error = "cannot make a pipe: " + ErrorText(GetLastError());
        for (HANDLE h : {inRead, inWrite, outRead, outWrite, errRead, errWrite})
            if (h != nullptr) CloseHandle(h);
        return end;
    }
    wchar_t shell[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH) == 0 ||
        GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH) >= MAX_PATH)
        std::wcscpy(shell, L"C:\\Windows\\System32\\cmd.exe");
    // /s: the quotes around the command are taken off and the rest is run
    // as it is.
    std::wstring line = L"cmd /d /s /c \"" + Wide(run.command, CP_ACP) + L"\"";
    std::wstring environment = EnvironmentBlock(run);
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    DWORD startError = 0;
    {
        const std::lock_guard<std::mutex> hold(spawnLock);
        for (HANDLE h : {inRead, outWrite, errWrite})
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        started = CreateProcessW(shell, &line[0], nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                     CREATE_NO_WINDOW,
                                 &environment[0], nullptr, &startup, &process);
        startError = GetLastError();
        // Closed before another command is created, which would inherit them.
        for (HANDLE h : {inRead, outWrite, errWrite})
            CloseHandle(h);
    }
    if (!started) {
        end.error = "cannot start cmd: " + ErrorText(startError);
        for (HANDLE h : {inWrite, outRead, errRead})
            CloseHandle(h);
        if (job != nullptr) CloseHandle(job);
        return end;
    }
    const bool inJob =
        job != nullptr && AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    Stream in{inWrite, &output, false, &run.input};
    Stream out{outRead, &output, true, nullptr};
    Stream err{errRead, &output, false, nullptr};
    HANDLE threads[3] = {CreateThread(nullptr, 0, Feed, &in, 0, nullptr),
                         CreateThread(nullptr, 0, Read, &out, 0, nullptr),
                         CreateThread(nullptr, 0, Read, &err, 0, nullptr)};
    // No gentle end for a console command: a Stop ends it at once (no grace).
    RunEnding ending(run.timeoutMs, static_cast<std::int64_t>(GetTickCount64()), 0);
    while (WaitForSingleObject(process.hProcess, static_cast<DWORD>(kRunTickMs)) ==
           WAIT_TIMEOUT) {
        const auto now = static_cast<std::int64_t>(GetTickCount64());
        if (ending.next(check, now) == RunEnding::Act::None) continue;
        if (inJob)
            TerminateJobObject(job, 1);
        else
            TerminateProcess(process.hProcess, 1);
    }
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    // What it left running ends with it (the job), and with it the output
    // it held; what is not in a job is waited for only briefly.
    if (WaitForMultipleObjects(3, threads, TRUE, static_cast<DWORD>(kRunDrainMs)) ==
            WAIT_TIMEOUT &&
        inJob)
        TerminateJobObject(job, 1);
    while (WaitForMultipleObjects(3, threads, TRUE, 50) == WAIT_TIMEOUT)
        for (HANDLE t : threads)
            CancelSynchronousIo(t);
    for (HANDLE t : threads)
        CloseHandle(t);
    for (HANDLE h : {in.pipe, outRead, errRead})
        if (h != nullptr) CloseHandle(h);
    CloseHandle(process.hProcess);
    if (job != nullptr) CloseHandle(job);
    CommandEnd exitedAs;
    exitedAs.how = CommandEnd::How::Exited;
    exitedAs.status = static_cast<int>(code);
    return ending.end(exitedAs);
}

} // namespace taskdrop::tool
