// The nine fields of a task record, described once: their names, kinds and
// how reals are rendered. The renderer, the parser, the command and the tests
// iterate over this table instead of spelling the fields out again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taskdrop {

enum class FieldKind { Integer, Text, Real };

struct FieldSpec {
    int number;            // 1..9, the field's place in the line
    std::string_view name; // "Field1" .. "Field9"
    FieldKind kind;
    int decimals;       // reals: digits after "."
    int exponentDigits; // reals: at least this many digits after "E"
};

// The separator between fields; no rendered number holds one.
constexpr char kFieldSeparator = ';';

inline constexpr std::array<FieldSpec, 9> kRecordFields{{
    {1, "Field1", FieldKind::Integer, 0, 0},
    {2, "Field2", FieldKind::Text, 0, 0},
    {3, "Field3", FieldKind::Text, 0, 0},
    {4, "Field4", FieldKind::Real, 5, 1},
    {5, "Field5", FieldKind::Real, 5, 1},
    {6, "Field6", FieldKind::Real, 5, 1},
    {7, "Field7", FieldKind::Real, 3, 3},
    {8, "Field8", FieldKind::Integer, 0, 0},
    {9, "Field9", FieldKind::Text, 0, 0},
}};

// The nine values of one record. `Text` is how texts are held: the host's
// zero-terminated pointers when a line is written (TaskFields), the line's
// own bytes when it is read back (ParsedFields).
template <class Text> struct RecordFields {
    std::int32_t field1 = 0;
    Text field2{};
    Text field3{};
    double field4 = 0;
    double field5 = 0;
    double field6 = 0;
    double field7 = 0;
    std::int32_t field8 = 0;
    Text field9{};
};

// Calls visit(spec, value) for each field in record order, `value` being a
// reference to the member: std::int32_t for integers, double for reals,
// Text for texts (const when `fields` is).
template <class Fields, class Visit> void ForEachField(Fields &fields, Visit &&visit) {
    visit(kRecordFields[0], fields.field1);
    visit(kRecordFields[1], fields.field2);
    visit(kRecordFields[2], fields.field3);
    visit(kRecordFields[3], fields.field4);
    visit(kRecordFields[4], fields.field5);
    visit(kRecordFields[5], fields.field6);
    visit(kRecordFields[6], fields.field7);
    visit(kRecordFields[7], fields.field8);
    visit(kRecordFields[8], fields.field9);
}

} // namespace taskdrop
