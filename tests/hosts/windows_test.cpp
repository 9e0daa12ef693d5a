// What only Windows has: file attributes, code pages of the process, and
// file functions switched to the OEM code page by the host.
#include "host.hpp"
#include "library_fixture.hpp"
#include "task_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

using testsupport::TaskLeaf;

namespace {

std::wstring Wide(const std::string &ansi) {
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(),
                                      static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &out[0],
                        n);
    return out;
}

// One character of the code page in force, more than one byte where the
// code page has double-byte characters.
std::string OneCharacter() {
    switch (GetACP()) {
    case 932: return "\x93\xFA"; // 日
    case 1251: return "\xC6";    // Ж
    default: return "\xE9";      // é
    }
}

std::vector<std::wstring> WideList(const std::wstring &folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

class Windows : public testsupport::LibraryTest {
  protected:
    std::int32_t Call(const std::string &folderPath) {
        return save(1, "a", "b", 0, 0, 0, 0, 2, folderPath.c_str(), "c");
    }

    testsupport::TempFolder folder;
};

TEST_F(Windows, CodePageIsTheOneTheEnvironmentChose) {
    const char *expected = std::getenv("TASKDROP_EXPECTED_ACP");
    if (expected == nullptr) GTEST_SKIP() << "no code page expected";
    EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)));
}

TEST(WindowsCodePages, AsciiReadsTheSameInEveryAnsiCodePageAndUtf8) {
    // Why ASCII texts go into the line without conversion.
    std::string ascii;
    for (int b = 1; b < 0x80; ++b)
        ascii += static_cast<char>(b);
    const int size = static_cast<int>(ascii.size());
    for (const UINT cp : {1252u, 1251u, 932u, 65001u}) {
        std::wstring wide(ascii.size(), L'\0');
        ASSERT_EQ(MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, ascii.data(), size,
                                      &wide[0], size),
                  size)
            << cp;
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<int>(wide[i]), i + 1) << cp;
        std::string back(ascii.size(), '\0');
        const DWORD flags = cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
        ASSERT_EQ(WideCharToMultiByte(cp, flags, wide.data(), size, &back[0], size,
                                      nullptr, nullptr),
                  size)
            << cp;
        EXPECT_EQ(back, ascii) << cp;
    }
}

TEST_F(Windows, HiddenReadOnlyFileOfThatNameIsTakenAndUntouched) {
    // Hidden read-only files take the names of a stretch of coming
    // milliseconds, far enough ahead for this machine to make them; then the
    // call is made once the clock is inside the stretch.
    constexpr std::int64_t kStretch = 300;
    auto count = [] { return taskdrop::MillisecondCount(testsupport::Now()); };
    for (std::int64_t lead = 100; lead <= 30000; lead *= 3) {
        const std::int64_t from = count() + lead;
        for (std::int64_t c = from; c < from + kStretch; ++c) {
            const std::string path = folder / TaskLeaf(c);
            testsupport::WriteBytes(path, "old");
            SetFileAttributesA(path.c_str(),
                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
        }
        while (count() < from)
            Sleep(1);
        const std::size_t files = testsupport::List(folder.path()).size();
        const std::int64_t before = count();
        const std::int32_t result = Call(folder.path());
        const std::int64_t after = count();
        if (before < from || after >= from + kStretch) continue; // too late: again
        EXPECT_EQ(result, 1);
        EXPECT_EQ(testsupport::List(folder.path()).size(), files);
        EXPECT_EQ(testsupport::ReadBytes(folder / TaskLeaf(before)), "old");
        return;
    }
    GTEST_SKIP() << "machine too slow to take names ahead of the clock";
}

TEST_F(Windows, OpenTaskFileMayBeReadButNotWrittenOrDeleted) {
    taskdrop::Platform &platform = taskdrop::SystemPlatform();
    taskdrop::FileName name;
    ASSERT_TRUE(taskdrop::FormTaskFileName(platform, folder.path(), 1, name));
    taskdrop::FileHandle file{};
    ASSERT_TRUE(platform.createExclusive(name, file));
    const std::wstring path = Wide(name.bytes);
    const HANDLE reader =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    const HANDLE writer =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_TRUE(platform.close(file));
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(Windows, NonAsciiFolderNamesAreDecodedFromTheCodePage) {
    const std::string sub = folder / (OneCharacter() + "x" + OneCharacter());
    ASSERT_TRUE(CreateDirectoryW(Wide(sub).c_str(), nullptr));
    // A host that switched the file functions to OEM changes nothing.
    SetFileApisToOEM();
    const std::int32_t result = Call(sub);
    SetFileApisToANSI();
    EXPECT_EQ(result, 0);
    const auto names = WideList(Wide(sub));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 5), L"task_");
}

TEST_F(Windows, NameLimitCountsCharactersNotBytes) {
    // Folders of non-ASCII characters, nested in short levels (the file
    // system underneath may store each character in several bytes).
    const std::string c = OneCharacter();
    auto makeFolder = [&](std::size_t total) {
        std::string path = folder.path();
        std::size_t units = Wide(path).size() + 24;
        while (units < total) {
            std::string level = "\\";
            ++units;
            for (int i = 0; i < 40 && units < total; ++i, ++units)
                level += c;
            path += level;
            EXPECT_TRUE(CreateDirectoryW(Wide(path).c_str(), nullptr) ||
                        GetLastError() == ERROR_ALREADY_EXISTS)
                << GetLastError();
        }
        EXPECT_EQ(Wide(path).size() + 24, total);
        return path;
    };
    const std::string fits = makeFolder(259);
    EXPECT_EQ(Call(fits), 0);
    EXPECT_EQ(WideList(Wide(fits)).size(), 1u);
    const std::string tooLong = makeFolder(260);
    EXPECT_EQ(Call(tooLong), 2);
    EXPECT_EQ(WideList(Wide(tooLong)).size(), 0u);
}

TEST_F(Windows, CharactersTheCodePageLacksBecomeItsDefaultCharacter) {
    // Bytes that are not well-formed in a double-byte code page, or that
    // the code page leaves undefined, never crash and always give a line.
    std::string bytes;
    for (int b = 1; b < 256; ++b)
        bytes += static_cast<char>(b);
    EXPECT_EQ(save(0, bytes.c_str(), "", 0, 0, 0, 0, 0, folder.path().c_str(), ""), 0);
    const auto names = testsupport::List(folder.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string line = testsupport::ReadBytes(folder / names[0]);
    EXPECT_EQ(line.substr(0, 2), "0;");
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

} // namespace
