// POSIX: vfork (a fork would copy the page tables of watch and its threads
// for every task, and serialize them), then in the child, which runs on
// watch's memory until it execs and so calls only what a signal handler
// may: a process group of its own, told to the keeper (which kills the
// groups left when watch ends, even killed, so that no command runs on
// while another consumer runs its task again; the shell itself dies with
// watch through PR_SET_PDEATHSIG on Linux), a child subreaper (so that what
// the command starts stays below its shell, even a process that leaves the
// group or whose parent ends), the pipes as descriptors 0, 1 and 2, default
// signals, and /bin/sh -c. The parent feeds the input and reads the output
// in one poll loop that also watches the process (a pidfd where the kernel
// has them), the time limit and the verdicts; an end it asks for reaches
// the group and every process below the shell.
#include "os/command.hpp"

#include "os/machine.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

extern char **environ;

namespace taskdrop::tool {

namespace {

// After a Stop, how long the group has after SIGTERM before SIGKILL.
constexpr std::int64_t kStopGraceMs = 10000;

// The most groups a keeper holds (watch runs at most --jobs at once).
constexpr std::size_t kKeptGroups = 4096;

// The keeper: its socket (watch's end; once made, the number stays, and a
// new keeper's socket takes it over, so that a child between vfork and exec
// never writes to another file under it), its process, and the groups of
// the commands running, told again to a keeper started anew.
std::mutex keeperLock;
std::atomic<int> keeperFd{-1};
pid_t keeperPid = 0;
std::uint64_t keeperStart = 0;
std::set<pid_t> keptGroups;

// Tells the keeper at `fd` of a group that began (+) or ended (-): one
// message of a few bytes, whole, and safe between vfork and exec. A keeper
// that has ended makes it fail, never with a signal.
void TellKeeper(int fd, char op, pid_t group) {
    if (fd < 0) return;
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
        send(fd, text, static_cast<std::size_t>(at), MSG_NOSIGNAL);
}

// Closes every descriptor from `first` on, with calls a forked child of a
// process with threads may make.
void CloseFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    rlimit limit{};
    const rlim_t open = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
    for (int fd = first; fd < static_cast<int>(std::min<rlim_t>(open, 65536)); ++fd)
        close(fd);
}

// The keeper, forked from watch, which has threads: only calls that a
// signal handler may make, nothing allocated. In a session of its own, out
// of watch's process group, so that a kill of that group does not reach it.
// Reads "+GROUP" and "-GROUP" messages until watch's end closes the socket,
// then kills the groups still told of.
[[noreturn]] void Keep(int socket) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    if (socket != 3) dup2(socket, 3);
    CloseFrom(4);
    // A Ctrl+C or a hang-up waits for watch's end instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaction(s, &ignore, nullptr);
    pid_t groups[kKeptGroups];
    std::size_t held = 0;
    char message[32];
    for (;;) {
        const ssize_t n = recv(3, message, sizeof message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pid_t group = 0;
        for (ssize_t i = 1; i < n && message[i] >= '0' && message[i] <= '9'; ++i)
            group = group * 10 + (message[i] - '0');
        std::size_t at = 0;
        while (at < held && groups[at] != group)
            ++at;
        if (message[0] == '+' && at == held && held < kKeptGroups)
            groups[held++] = group;
        else if (message[0] == '-' && at < held)
            groups[at] = groups[--held];
    }
    for (std::size_t i = 0; i < held; ++i)
        kill(-groups[i], SIGKILL);
    _exit(0);
}

// A group that began or ended, noted for a keeper started anew and told to
// the keeper now.
void KeepGroup(char op, pid_t group) {
    const std::lock_guard<std::mutex> hold(keeperLock);
    if (op == '+')
        keptGroups.insert(group);
    else
        keptGroups.erase(group);
    TellKeeper(keeperFd.load(), op, group);
}

// The processes below `shell` (its descendants, by their parents), in or
// out of its group.
std::vector<ProcessEntry> Below(pid_t shell) {
    const std::vector<ProcessEntry> all = ListProcesses();
    std::multimap<std::int64_t, const ProcessEntry *> children;
    for (const ProcessEntry &p : all)
        children.emplace(p.parent, &p);
    std::vector<ProcessEntry> below;
    std::vector<std::int64_t> next{shell};
    while (!next.empty()) {
        const std::int64_t parent = next.back();
        next.pop_back();
        const auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            below.push_back(*it->second);
            next.push_back(it->second->pid);
        }
    }
    return below;
}

// The processes that an end of a command reached outside its group, by
// process id and start time, so that none is taken for a newer process.
using Strays = std::set<std::pair<pid_t, std::uint64_t>>;

// Ends the command of `shell`: its group and every process below its shell.
// With SIGKILL they are all stopped first, and looked for again until no
// new one is found, so that none forks away meanwhile. Those outside the
// group are noted in `strays`.
void EndCommand(pid_t shell, int signal, Strays &strays) {
    if (signal == SIGKILL) kill(-shell, SIGSTOP);
    for (int round = 0; round < 8; ++round) {
        bool fresh = false;
        for (const ProcessEntry &p : Below(shell)) {
            if (p.group == shell) continue;
            if (strays.emplace(static_cast<pid_t>(p.pid), p.start).second) fresh = true;
            kill(static_cast<pid_t>(p.pid), signal == SIGKILL ? SIGSTOP : signal);
        }
        if (!fresh || signal != SIGKILL) break;
    }
    if (signal == SIGKILL)
        for (const auto &[pid, start] : strays)
            if (ProcessRuns(pid, start)) kill(pid, SIGKILL);
    kill(-shell, signal);
}

// True while a process of `strays` still runs.
bool StraysRun(const Strays &strays) {
    return std::any_of(strays.begin(), strays.end(),
                       [](const auto &s) { return ProcessRuns(s.first, s.second); });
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
[[noreturn]] void StartChild(pid_t parent, int keeper, const int in[2],
                             const int out[2], const int err[2], char *const argv[],
                             char *const envp[]) {
    setpgid(0, 0);
    TellKeeper(keeper, '+', getpid());
#ifdef PR_SET_CHILD_SUBREAPER
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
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

Keeper KeepCommandsWithWatch() {
    const std::lock_guard<std::mutex> hold(keeperLock);
    Keeper keeper;
    if (keeperPid > 0) {
        int status = 0;
        if (waitpid(keeperPid, &status, WNOHANG) == 0) {
            keeper.pid = keeperPid;
            keeper.start = keeperStart;
            return keeper;
        }
        keeper.again = true; // ended, killed: another
        keeperPid = 0;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return keeper;
    const pid_t pid = fork();
    if (pid == 0) Keep(ends[0]);
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        return keeper;
    }
    if (keeperFd < 0) {
        keeperFd.store(ends[1]);
    } else {
        dup3(ends[1], keeperFd.load(), O_CLOEXEC);
        close(ends[1]);
    }
    keeperPid = pid;
    keeperStart = ProcessStart(pid);
    for (const pid_t group : keptGroups)
        TellKeeper(keeperFd.load(), '+', group);
    keeper.pid = pid;
    keeper.start = keeperStart;
    return keeper;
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
    const int keeper = keeperFd.load(); // read once: the child must not take the lock
    const pid_t pid = vfork();
    if (pid == 0) StartChild(parent, keeper, in, out, err, argv, envp.data());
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
    // Told again here: the keeper may have been started anew since the
    // child read its socket.
    KeepGroup('+', pid);
    if (run.started) run.started(pid, ProcessStart(pid));
    for (int fd : {in[1], out[0], err[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int pidFd = OpenPidFd(pid);
    int toIn = in[1], fromOut = out[0], fromErr = err[0];
    std::size_t fed = 0;
    if (run.input.empty()) CloseFd(toIn);

    RunEnding ending(run.timeoutMs, SteadyMs(), kStopGraceMs);
    Strays strays;
    std::int64_t askedAt = 0;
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
            KeepGroup('-', pid);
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
        case RunEnding::Act::Terminate:
            askedAt = now;
            EndCommand(pid, SIGTERM, strays);
            break;
        case RunEnding::Act::Kill: EndCommand(pid, SIGKILL, strays); break;
        }
    }
    // Asked to end gently, what is left of it once the shell is gone (in its
    // group, or reached outside it) has the rest of the grace, then is
    // killed; a Kill asked meanwhile ends the wait.
    const auto left = [&] { return kill(-pid, 0) == 0 || StraysRun(strays); };
    if (askedAt != 0) {
        while (left() && SteadyMs() - askedAt < kStopGraceMs &&
               check() != RunVerdict::Kill)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRunTickMs / 4));
        kill(-pid, SIGKILL);
    }
    for (const auto &[stray, start] : strays)
        if (ProcessRuns(stray, start)) kill(stray, SIGKILL);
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
