// libFuzzer target: the first eight bytes are a double, rendered in both
// kinds of real field and compared with the exact big-integer reference;
// the rest is a text that must survive the code-page round trip.
#include "record.hpp"
#include "reference_real.hpp"
#include "utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < sizeof(double)) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    for (const taskdrop::FieldDescription &entry : taskdrop::kRecordFields) {
        if (entry.kind != taskdrop::FieldKind::Real || !taskdrop::FirstWrittenSo(entry))
            continue;
        char buf[taskdrop::kRealBufferSize];
        const std::string got(
            buf, taskdrop::FormatReal(x, entry.decimals, entry.exponentDigits, buf));
        const std::string want =
            testsupport::ReferenceReal(x, entry.decimals, entry.exponentDigits);
        if (got != want) {
            std::fprintf(stderr, "%a with %d decimals: got %s, want %s\n", x,
                         entry.decimals, got.c_str(), want.c_str());
            std::abort();
        }
    }

    // Decoding then encoding gives well-formed text, which passes unchanged.
    const std::string text(reinterpret_cast<const char *>(data) + sizeof x,
                           size - sizeof x);
    std::u16string units;
    taskdrop::DecodeUtf8(text, units);
    std::string once;
    taskdrop::EncodeUtf8(units, once);
    std::u16string again;
    taskdrop::DecodeUtf8(once, again);
    std::string twice;
    taskdrop::EncodeUtf8(again, twice);
    if (once != twice || (units.size() > text.size())) std::abort();
    return 0;
}
