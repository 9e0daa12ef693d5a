// The times of a failure record.
#include "exec/failure_record.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(FailureRecord, TimesAreUtc) {
    EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(UtcText(1767225599999000000LL), "2025-12-31T23:59:59.999Z");
    EXPECT_EQ(UtcText(951782400123456789LL), "2000-02-29T00:00:00.123Z");
    EXPECT_EQ(UtcText(-1000000LL), "1969-12-31T23:59:59.999Z");
}

} // namespace
} // namespace taskdrop::tool
