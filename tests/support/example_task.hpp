// The example task used throughout the tests, and clock readings.
#pragma once

#include "platform.hpp"
#include "record.hpp"

#include <cstdint>
#include <limits>

namespace testsupport {

inline taskdrop::TaskFields ExampleFields() {
    taskdrop::TaskFields f;
    f.field1 = 42;
    f.field2 = "alpha";
    f.field3 = "beta";
    f.field4 = 1.5;
    f.field5 = -0.000001;
    f.field6 = 1.015625;
    f.field7 = 0.0625;
    f.field8 = std::numeric_limits<std::int32_t>::min();
    f.field9 = "note";
    return f;
}

// Its file content, and its count at 2025-06-01 12:00:00.000.
constexpr char kExampleLine[] =
    "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n";
constexpr std::int64_t kExampleCount = 581169600000;

inline taskdrop::LocalTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                              int ms = 0) {
    taskdrop::LocalTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return t;
}

} // namespace testsupport
