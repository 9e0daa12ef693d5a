// POSIX: vfork (a fork would copy the page tables of watch and its threads
// for every task, and serialize them), then in the child, which runs on
// watch's memory until it execs and so calls only what a signal handler
// may: a process group of its own, told to the
// keeper (which kills the groups left when watch ends, even killed, so that
// no command runs on while another consumer runs its task again; the shell
// itself dies with watch through PR_SET_PDEATHSIG on Linux), the pipes as
// descriptors 0, 1 and 2, default signals, and /bin/sh -c. The parent feeds
// the input and reads the output in one poll loop that also watches the
// process (a pidfd where the kernel has them), the time limit and the
// verdicts.
#include "os/command.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

extern char **environ;

namespace taskdrop::tool {

namespace {

// After a Stop, how long the group has after SIGTERM before SIGKILL.
constexpr std::int64_t kStopGraceMs = 10000;

// The keeper's pipe (watch's end), and its process.
int keeperFd = -1;
pid_t keeperPid = 0;

// Tells the keeper of a group that began (+) or ended (-): one write of a
// few bytes, whole (below PIPE_BUF), and safe between vfork and exec.
void TellKeeper(char op, pid_t group) {
    if (keeperFd < 0) return;
    char text[24];
    char digits[16];
    int n = 0;
    for (auto g = static_cast<unsigned long>(group); n == 0 || g != 0; g /= 10)
        digits[n++] = static_cast<char>('0' + g % 10);
    int at = 0;
    text[at++] = op;
    while (n > 0)
        text[at++] = digits[--n];
    text[at++] = '\n';
    [[maybe_unused]] const ssize_t w =
        write(keeperFd, text, static_cast<std::size_t>(at));
}

// The keeper: reads "+GROUP" and "-GROUP" lines until watch's end closes the
// pipe, then kills the groups still told of.
[[noreturn]] void Keep(int readEnd) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    dup2(readEnd, 3);
    const long open = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 4; fd < open; ++fd)
        close(fd);
    // A Ctrl+C reaches the whole foreground group: the keeper waits for
    // watch's end instead.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        std::signal(s, SIG_IGN);
    std::set<long> groups;
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(3, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t end; (end = partial.find('\n', from)) != std::string::npos;
             from = end + 1) {
            const long group = std::atol(partial.c_str() + from + 1);
            if (partial[from] == '+')
                groups.insert(group);
            else
                groups.erase(group);
        }
        partial.erase(0, from);
    }
    for (const long group : groups)
        kill(static_cast<pid_t>(-group), SIGKILL);
    _exit(0);
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// watch's environment without its own TASKDROP_ names, then the run's.
std::vector<std::string> Environment(const CommandRun &run) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, kEnvironmentPrefix.data(), kEnvironmentPrefix.size()) != 0)
            env.emplace_back(*e);
    for (const auto &[name, value] : run.environment)
        env.push_back(name + "=" + value);
    return env;
}

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The child, between vfork and exec: only async-signal-safe calls, nothing
// written but its own stack.
[[noreturn]] void StartChild(pid_t parent, const int in[2], const int out[2],
                             const int err[2], char *const argv[], char *const envp[]) {
    setpgid(0, 0);
    TellKeeper('+', getpid());
#ifdef PR_SET_PDEATHSIG
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127); // watch died before the line above
#else
    (void)parent;
#endif
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/bin/sh", argv, envp);
    static const char kFailed[] = "cannot run /bin/sh\n";
    [[maybe_unused]] const ssize_t n = write(2, kFailed, sizeof kFailed - 1);
    _exit(127);
}

// Reads what is there; false at the end (or an error).
bool Drain(int fd, CommandOutput &output, bool isOut) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::string_view bytes(buffer, static_cast<std::size_t>(n));
            if (isOut)
                output.out(bytes);
            else
                output.err(bytes);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

std::int64_t KeepCommandsWithWatch() {
    if (keeperFd >= 0) return keeperPid;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) Keep(ends[0]);
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        return 0;
    }
    keeperFd = ends[1];
    keeperPid = pid;
    return pid;
}

CommandEnd RunCommand(const CommandRun &run, const std::function<RunVerdict()> &check,
                      CommandOutput &output) {
    CommandEnd end;
    // No signal for this thread: the stops of watch go to its main thread, a
    // command that does not read its input makes a write fail with EPIPE,
    // and no handler may run in the child while it shares watch's memory
    // (it restores the defaults before it unblocks them).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);

    std::vector<std::string> env = Environment(run);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "sh", dashC = "-c", command = run.command;
    char *argv[] = {sh.data(), dashC.data(), command.data(), nullptr};

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0) {
        end.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int *p : {in, out, err}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
        }
        return end;
    }
    const pid_t parent = getpid();
    const pid_t pid = vfork();
    if (pid == 0) StartChild(parent, in, out, err, argv, envp.data());
    const int forkErrno = errno;
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    if (pid < 0) {
        end.error = std::string("cannot start a process: ") + std::strerror(forkErrno);
        CloseFd(in[1]);
        CloseFd(out[0]);
        CloseFd(err[0]);
        return end;
    }
    setpgid(pid, pid); // also here, so that a kill below always finds the group
    for (int fd : {in[1], out[0], err[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int pidFd = OpenPidFd(pid);
    int toIn = in[1], fromOut = out[0], fromErr = err[0];
    std::size_t fed = 0;
    if (run.input.empty()) CloseFd(toIn);

    RunEnding ending(run.timeoutMs, SteadyMs(), kStopGraceMs);
    std::int64_t exitedAt = 0;
    bool exited = false;
    int status = 0;
    for (;;) {
        pollfd fds[4];
        nfds_t n = 0;
        if (toIn >= 0) fds[n++] = {toIn, POLLOUT, 0};
        if (fromOut >= 0) fds[n++] = {fromOut, POLLIN, 0};
        if (fromErr >= 0) fds[n++] = {fromErr, POLLIN, 0};
        if (pidFd >= 0 && !exited) fds[n++] = {pidFd, POLLIN, 0};
        // Without a pidfd, the end of the process is looked for often.
        poll(fds, n, !exited && pidFd < 0 ? 10 : static_cast<int>(kRunTickMs));
        if (toIn >= 0) {
            const ssize_t w =
                write(toIn, run.input.data() + fed, run.input.size() - fed);
            if (w > 0) fed += static_cast<std::size_t>(w);
            // Written whole, or the command does not read it (EPIPE).
            if (fed == run.input.size() ||
                (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                CloseFd(toIn);
        }
        if (fromOut >= 0 && !Drain(fromOut, output, true)) CloseFd(fromOut);
        if (fromErr >= 0 && !Drain(fromErr, output, false)) CloseFd(fromErr);
        const std::int64_t now = SteadyMs();
        siginfo_t info{};
        // Ended: the keeper is told while the process is not yet reaped, so
        // that its group id cannot have passed to another.
        if (!exited &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == pid) {
            TellKeeper('-', pid);
            waitpid(pid, &status, 0);
            exited = true;
            exitedAt = now;
            CloseFd(toIn);
        }
        if (exited) {
            // Output still held by what it left behind is not waited for long.
            if ((fromOut < 0 && fromErr < 0) || now - exitedAt >= kRunDrainMs) break;
            continue;
        }
        switch (ending.next(check, now)) {
        case RunEnding::Act::None: break;
        case RunEnding::Act::Terminate: kill(-pid, SIGTERM); break;
        case RunEnding::Act::Kill: kill(-pid, SIGKILL); break;
        }
    }
    CloseFd(toIn);
    CloseFd(fromOut);
    CloseFd(fromErr);
    CloseFd(pidFd);
    CommandEnd exitedAs;
    if (WIFEXITED(status)) {
        exitedAs.how = CommandEnd::How::Exited;
        exitedAs.status = WEXITSTATUS(status);
    } else {
        exitedAs.how = CommandEnd::How::Signaled;
        exitedAs.status = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return ending.end(exitedAs);
}

} // namespace taskdrop::tool
