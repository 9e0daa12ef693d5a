// UTF-8 <-> UTF-16, the code page of the POSIX build.
#pragma once

#include <string>
#include <string_view>

namespace taskdrop {

// Appends `bytes` to `out`; each ill-formed sequence (maximal subpart)
// becomes U+FFFD.
void DecodeUtf8(std::string_view bytes, std::u16string &out);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF), so that decoding and encoding give it back.
bool IsWellFormedUtf8(std::string_view bytes);

// Replaces `out` with `units` in UTF-8; an unpaired surrogate becomes U+FFFD.
void EncodeUtf8(std::u16string_view units, std::string &out);

} // namespace taskdrop
