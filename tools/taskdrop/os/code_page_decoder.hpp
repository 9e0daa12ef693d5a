// The platform's decoders of code pages, for the texts of task files: which
// code page its writers use, which ones it knows, and a strict decoding into
// UTF-8 (a byte sequence the code page does not define fails, nothing is
// replaced). task/code_page.hpp names and chooses them.
#pragma once

#include <string>
#include <string_view>

namespace taskdrop::tool {

// The code page the library writes texts in here: 65001 (UTF-8) on POSIX,
// the ANSI code page (GetACP) on Windows.
unsigned WriterCodePage();

// Whether this machine can decode code page `number`.
bool CanDecodeCodePage(unsigned number);

// Replaces `out` with `bytes` decoded from code page `number` into UTF-8;
// false when any byte sequence does not decode.
bool DecodeCodePage(unsigned number, std::string_view bytes, std::string &out);

} // namespace taskdrop::tool
