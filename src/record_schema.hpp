// The nine fields of a task record, described once: their names, kinds and
// how reals are rendered. The renderer, the parser, the command and the tests
// iterate over this table instead of spelling the fields out again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace taskdrop {

enum class FieldKind { Integer, Text, Real };

struct FieldDescription {
    int number;            // 1..9, the field's place in the line
    std::string_view name; // "Field1" .. "Field9"
    FieldKind kind;
    int decimals;       // reals: digits after "."
    int exponentDigits; // reals: at least this many digits after "E"
};

// The separator between fields; no rendered number holds one.
constexpr char kFieldSeparator = ';';

inline constexpr std::array<FieldDescription, 9> kRecordFields{{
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

// True when two fields are written alike (the same kind, decimals and
// exponent digits), so that a text reads the same in either.
constexpr bool WrittenAlike(const FieldDescription &a, const FieldDescription &b) {
    return a.kind == b.kind && a.decimals == b.decimals &&
           a.exponentDigits == b.exponentDigits;
}

// True when no field before this one is written alike: the table filtered
// by it shows each way of writing a field once.
constexpr bool FirstWrittenSo(const FieldDescription &entry) {
    for (const FieldDescription &earlier : kRecordFields) {
        if (earlier.number == entry.number) return true;
        if (WrittenAlike(earlier, entry)) return false;
    }
    return true;
}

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

// The members of `fields` in record order, as a tuple of references.
template <class Fields> constexpr auto MembersOf(Fields &fields) {
    return std::tie(fields.field1, fields.field2, fields.field3, fields.field4,
                    fields.field5, fields.field6, fields.field7, fields.field8,
                    fields.field9);
}

namespace detail {

// True when member I holds what the table says field I + 1 is.
template <std::size_t I> constexpr bool MemberFitsKind() {
    using Member = std::remove_reference_t<decltype(std::get<I>(
        MembersOf(std::declval<RecordFields<const char *> &>())))>;
    switch (kRecordFields[I].kind) {
    case FieldKind::Integer: return std::is_same_v<Member, std::int32_t>;
    case FieldKind::Real: return std::is_same_v<Member, double>;
    case FieldKind::Text: return std::is_same_v<Member, const char *>;
    }
    return false;
}

template <std::size_t... I> constexpr bool MembersFitKinds(std::index_sequence<I...>) {
    return (
        (kRecordFields[I].number == static_cast<int>(I) + 1 && MemberFitsKind<I>()) &&
        ...);
}

template <std::size_t I, class Visit, class... Records>
void VisitField(Visit &visit, Records &...records) {
    visit(kRecordFields[I], std::get<I>(MembersOf(records))...);
}

template <class Visit, std::size_t... I, class... Records>
void VisitFields(std::index_sequence<I...>, Visit &visit, Records &...records) {
    (VisitField<I>(visit, records...), ...);
}

} // namespace detail

static_assert(detail::MembersFitKinds(std::make_index_sequence<kRecordFields.size()>{}),
              "RecordFields holds the table's fields in order, of the table's kinds");

// Calls visit(entry, value) for each field in record order, `value` being a
// reference to the member: std::int32_t for integers, double for reals,
// Text for texts (const when `fields` is).
template <class Fields, class Visit> void ForEachField(Fields &fields, Visit &&visit) {
    detail::VisitFields(std::make_index_sequence<kRecordFields.size()>{}, visit,
                        fields);
}

// The same over two records at once, visit(entry, a's value, b's value): to
// copy or compare a record of one kind with one of another.
template <class A, class B, class Visit> void ForEachField(A &a, B &b, Visit &&visit) {
    detail::VisitFields(std::make_index_sequence<kRecordFields.size()>{}, visit, a, b);
}

} // namespace taskdrop
