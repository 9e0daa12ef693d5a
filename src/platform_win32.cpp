// Win32 implementation of the platform seam. Texts and names use the
// process's ANSI code page, read once when the library is loaded; names are
// handed to the wide-character file functions.
#include "platform.hpp"

#include "ansi_win32.hpp"

#include <windows.h>

namespace taskdrop {
namespace {

const UINT kCodePage = GetACP();
// Unrepresentable characters become the code page's default character, not
// a look-alike; UTF-8 takes no such flag.
const DWORD kEncodeFlags = kCodePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;

bool isDirectory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32Platform final : public Platform {
  public:
    bool localTime(LocalTime &out) override {
        SYSTEMTIME st;
        GetLocalTime(&st);
        out.year = st.wYear;
        out.month = st.wMonth;
        out.day = st.wDay;
        out.hour = st.wHour;
        out.minute = st.wMinute;
        out.second = st.wSecond;
        out.millisecond = st.wMilliseconds;
        return true;
    }

    bool decode(std::string_view bytes, std::u16string &out) override {
        return AppendUtf16(bytes, kCodePage, 0, out);
    }

    bool encode(std::u16string_view units, std::string &out) override {
        return FromUtf16(units, kCodePage, kEncodeFlags, out);
    }

    bool passesUnchanged(std::string_view) override {
        // Only ASCII is known to read the same in every ANSI code page.
        return false;
    }

    Entry queryEntry(const FileName &name) override {
        const DWORD attributes = GetFileAttributesW(WideChars(name.units));
        if (attributes != INVALID_FILE_ATTRIBUTES)
            return isDirectory(attributes) ? Entry::Directory : Entry::NotDirectory;
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE: return Entry::Missing;
        default: return Entry::Unknown;
        }
    }

    bool folderHoldsFile(const FileName &name) override {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(WideChars(name.units), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        FindClose(search);
        return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    bool createExclusive(const FileName &name, FileHandle &out) override {
        // Others may read the open file, but neither write nor delete it.
        const HANDLE file =
            CreateFileW(WideChars(name.units), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        out = reinterpret_cast<FileHandle>(file);
        return true;
    }

    bool writeAll(FileHandle file, const std::string_view *pieces,
                  std::size_t count) override {
        // One WriteFile for the whole content: the pieces are joined first.
        if (count == 1) return writeBytes(file, pieces[0].data(), pieces[0].size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i)
            total += pieces[i].size();
        std::string joined;
        joined.reserve(total);
        for (std::size_t i = 0; i < count; ++i)
            joined.append(pieces[i]);
        return writeBytes(file, joined.data(), joined.size());
    }

    static bool writeBytes(FileHandle file, const char *data, std::size_t size) {
        constexpr std::size_t kChunk = 1u << 30;
        while (size > 0) {
            const DWORD chunk = static_cast<DWORD>(size < kChunk ? size : kChunk);
            DWORD written = 0;
            if (!WriteFile(reinterpret_cast<HANDLE>(file), data, chunk, &written,
                           nullptr) ||
                written == 0)
                return false;
            data += written;
            size -= written;
        }
        return true;
    }

    bool close(FileHandle file) override {
        return CloseHandle(reinterpret_cast<HANDLE>(file)) != 0;
    }

    void pause(unsigned ms) override {
        // Sleep may end a little early; continue until the steady counter
        // shows the whole pause.
        LARGE_INTEGER frequency, start, now;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        const LONGLONG ticks = frequency.QuadPart * ms / 1000 + 1;
        DWORD wait = ms;
        for (;;) {
            Sleep(wait);
            QueryPerformanceCounter(&now);
            const LONGLONG left = ticks - (now.QuadPart - start.QuadPart);
            if (left <= 0) return;
            wait = static_cast<DWORD>(left * 1000 / frequency.QuadPart + 1);
        }
    }
};

Win32Platform platform;

} // namespace

Platform &SystemPlatform() {
    return platform;
}

// The x87 environment (control word, status flags) and MXCSR are saved and
// restored as they are: the CRT's helpers cannot give the flags back, nor
// keep the x87 and SSE settings apart.
namespace {
struct SavedFloat {
    unsigned char x87[28];
    unsigned mxcsr;
};
static_assert(sizeof(SavedFloat) <= 64, "saved state fits");
} // namespace

FloatDefaults::FloatDefaults() noexcept {
    auto *saved = reinterpret_cast<SavedFloat *>(saved_);
    const unsigned short x87Defaults = 0x027F; // masked, 53-bit, nearest
    const unsigned sseDefaults = 0x1F80;       // masked, nearest
    __asm__ volatile("fnstenv %0\n\tfnclex\n\tfldcw %1"
                     : "=m"(saved->x87)
                     : "m"(x87Defaults));
    __asm__ volatile("stmxcsr %0\n\tldmxcsr %1"
                     : "=m"(saved->mxcsr)
                     : "m"(sseDefaults));
}

FloatDefaults::~FloatDefaults() {
    const auto *saved = reinterpret_cast<const SavedFloat *>(saved_);
    __asm__ volatile("ldmxcsr %0\n\tfldenv %1" : : "m"(saved->mxcsr), "m"(saved->x87));
}

} // namespace taskdrop
