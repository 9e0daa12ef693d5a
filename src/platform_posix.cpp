// POSIX implementation of the platform seam. The code page is UTF-8; the
// backslash before "task" becomes "/", every other byte is used unchanged.
#include "platform_posix.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace taskdrop {
namespace {

// The steady clock and a relative sleep, by system call where the kernel
// has them, so that a shim preloaded into the host (a fake clock for its
// tests) can neither stop the pause nor make it endless. 32-bit Linux has
// the calls with 64-bit seconds under their own numbers; they take the
// kernel's 64-bit timespec, whatever size libc gives its own.
#if defined(SYS_clock_gettime64) && defined(SYS_clock_nanosleep_time64)
struct KernelTimespec {
    std::int64_t tv_sec;
    long long tv_nsec;
};
constexpr long kClockGettime = SYS_clock_gettime64;
constexpr long kClockNanosleep = SYS_clock_nanosleep_time64;
#define TASKDROP_RAW_CLOCK 1
#elif defined(SYS_clock_gettime) && defined(SYS_clock_nanosleep)
using KernelTimespec = timespec;
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the kernel's timespec");
constexpr long kClockGettime = SYS_clock_gettime;
constexpr long kClockNanosleep = SYS_clock_nanosleep;
#define TASKDROP_RAW_CLOCK 1
#endif

std::int64_t MonotonicNs() {
#ifdef TASKDROP_RAW_CLOCK
    KernelTimespec raw{};
    if (syscall(kClockGettime, CLOCK_MONOTONIC, &raw) == 0)
        return static_cast<std::int64_t>(raw.tv_sec) * 1000000000 + raw.tv_nsec;
    if (errno != ENOSYS) return -1;
#endif
    // A kernel without the call: the C library's clock.
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepNs(std::int64_t ns) {
#ifdef TASKDROP_RAW_CLOCK
    KernelTimespec raw{};
    raw.tv_sec = ns / 1000000000;
    raw.tv_nsec = ns % 1000000000;
    if (syscall(kClockNanosleep, CLOCK_MONOTONIC, 0, &raw, nullptr) == 0 ||
        errno != ENOSYS)
        return;
#endif
    timespec span{};
    span.tv_sec = static_cast<time_t>(ns / 1000000000);
    span.tv_nsec = static_cast<long>(ns % 1000000000);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
}

// The name the file system sees: the separator before "task_" as "/".
std::string NativeName(const FileName &name) {
    std::string path = name.bytes;
    const auto sep = path.rfind('\\');
    if (sep != std::string::npos) path[sep] = '/';
    return path;
}

class PosixPlatform final : public Platform {
  public:
    bool localTime(LocalTime &out) override {
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
        return LocalTimeAt(now.tv_sec, now.tv_nsec, out);
    }

    bool decode(std::string_view bytes, std::u16string &out) override {
        DecodeUtf8(bytes, out);
        return true;
    }

    bool encode(std::u16string_view units, std::string &out) override {
        EncodeUtf8(units, out);
        return true;
    }

    bool passesUnchanged(std::string_view bytes) override {
        return IsWellFormedUtf8(bytes);
    }

    Entry queryEntry(const FileName &name) override {
        struct stat st {};
        if (lstat(NativeName(name).c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) ? Entry::Directory : Entry::NotDirectory;
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG: return Entry::Missing;
        default: return Entry::Unknown;
        }
    }

    bool folderHoldsFile(const FileName &name) override {
        const std::string path = NativeName(name);
        const auto sep = path.rfind('/');
        const std::string folder = sep == 0 ? "/" : path.substr(0, sep);
        const std::string leaf = path.substr(sep + 1);
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) return false;
        bool found = false;
        while (const dirent *entry = readdir(dir)) {
            if (leaf == entry->d_name) {
                // An entry whose type is not reported is not known to be a
                // directory, so it keeps the name taken.
                found = entry->d_type != DT_DIR;
                break;
            }
        }
        closedir(dir);
        return found;
    }

    bool createExclusive(const FileName &name, FileHandle &out) override {
        const std::string path = NativeName(name);
        int fd;
        do {
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        out = fd;
        return true;
    }

    bool writeAll(FileHandle file, const std::string_view *pieces,
                  std::size_t count) override {
        // One gathering write for the whole content, continued after a
        // partial write; at most 1 GiB per call keeps the total in range.
        constexpr std::size_t kChunk = 1u << 30;
        std::size_t first = 0, skip = 0; // next byte: pieces[first][skip]
        while (first < count) {
            iovec parts[8];
            int n = 0;
            std::size_t total = 0;
            for (std::size_t i = first; i < count && n < 8 && total < kChunk; ++i) {
                const std::size_t from = i == first ? skip : 0;
                const std::size_t size =
                    std::min(pieces[i].size() - from, kChunk - total);
                parts[n].iov_base = const_cast<char *>(pieces[i].data() + from);
                parts[n].iov_len = size;
                total += size;
                ++n;
            }
            if (total == 0) { // only empty pieces are left
                first = count;
                break;
            }
            const ssize_t written = writev(static_cast<int>(file), parts, n);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            std::size_t done = static_cast<std::size_t>(written);
            while (first < count && done >= pieces[first].size() - skip) {
                done -= pieces[first].size() - skip;
                ++first;
                skip = 0;
            }
            skip += done;
        }
        return true;
    }

    bool close(FileHandle file) override {
        // The descriptor is released even when close reports an error, so it
        // is never closed twice.
        return ::close(static_cast<int>(file)) == 0;
    }

    void pause(unsigned ms) override {
        // Relative sleeps until the monotonic clock shows the whole pause: a
        // sleep may end early, and a preloaded time shim may rewrite absolute
        // deadlines or return at once.
        const std::int64_t pauseNs = static_cast<std::int64_t>(ms) * 1000000;
        const std::int64_t start = MonotonicNs();
        std::int64_t left = pauseNs;
        while (left > 0) {
            SleepNs(left);
            const std::int64_t now = MonotonicNs();
            if (now < 0 || start < 0) return; // no clock: the sleep is all there is
            left = pauseNs - (now - start);
        }
    }
};

} // namespace

// Readings after 2038 need 64-bit seconds everywhere, 32-bit Linux included.
static_assert(sizeof(time_t) == 8, "time_t holds years after 2038");

bool LocalTimeAt(std::int64_t seconds, long nanoseconds, LocalTime &out) {
    const time_t at = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&at, &local) == nullptr) return false;
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    out.millisecond = static_cast<int>(nanoseconds / 1000000);
    return true;
}

static_assert(sizeof(std::fenv_t) <= 64, "fenv_t fits the saved state");

FloatDefaults::FloatDefaults() noexcept {
    auto *saved = reinterpret_cast<std::fenv_t *>(saved_);
    std::feholdexcept(saved);
    std::fesetround(FE_TONEAREST);
}

FloatDefaults::~FloatDefaults() {
    std::fesetenv(reinterpret_cast<const std::fenv_t *>(saved_));
}

Platform &SystemPlatform() {
    static PosixPlatform platform;
    return platform;
}

} // namespace taskdrop
