// The code page that texts of task files are decoded from, into UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taskdrop::tool {

class CodePage {
  public:
    // "utf-8" (or "utf8", "65001"), or a Windows code page number such as
    // "1252", "1251" or "932" (also "cp1252", "windows-1252"); nothing when
    // the name is none of these or this machine cannot decode it.
    static std::optional<CodePage> Named(std::string_view name);
    // The writer's code page on this platform: UTF-8 on POSIX, the ANSI code
    // page (GetACP) on Windows.
    static CodePage Default();

    // Replaces `out` with `bytes` decoded into UTF-8. False, and `out`
    // unspecified, when any byte sequence does not decode: nothing is
    // replaced or dropped.
    bool ToUtf8(std::string_view bytes, std::string &out) const;

    unsigned number() const { return number_; } // 65001 for UTF-8
    std::string name() const;                   // "UTF-8", "1252", ...

  private:
    static constexpr unsigned kUtf8 = 65001;

    explicit CodePage(unsigned number) : number_(number) {}

    unsigned number_;
};

} // namespace taskdrop::tool
