// POSIX: code pages decoded by iconv; the writer's is UTF-8.
#include "os/code_page_decoder.hpp"

#include <iconv.h>

namespace taskdrop::tool {
namespace {

std::string IconvName(unsigned number) {
    return "CP" + std::to_string(number);
}

} // namespace

unsigned WriterCodePage() {
    return 65001;
}

bool CanDecodeCodePage(unsigned number) {
    const iconv_t cd = iconv_open("UTF-8", IconvName(number).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// Strict: without //IGNORE or //TRANSLIT, iconv stops at the first sequence
// that does not decode (EILSEQ) or is cut off at the end (EINVAL).
bool DecodeCodePage(unsigned number, std::string_view bytes, std::string &out) {
    const iconv_t cd = iconv_open("UTF-8", IconvName(number).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(bytes.size() * 4 + 16, '\0'); // a byte gives at most 4 in UTF-8
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    char *to = out.data();
    std::size_t toLeft = out.size();
    bool ok = iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1) &&
              inLeft == 0 &&
              iconv(cd, nullptr, nullptr, &to, &toLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    out.resize(out.size() - toLeft);
    return ok;
}

} // namespace taskdrop::tool
