// The record line read back: the inverse of the renderer, for consumers of
// task files. A line is accepted exactly when rendering what was read gives
// the line's bytes again.
#pragma once

#include "record_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taskdrop {

// One reading of a line as the nine fields. Texts are the line's own bytes,
// in the code page they were written in.
using ParsedFields = RecordFields<std::string>;

struct ParsedRecord {
    // The readings that fit the grammar, at most the limit asked for, in a
    // fixed order. More than one: a text holds ";" and the line is ambiguous.
    // Each holds the line's texts, so the list stops at four copies of the
    // line or 1 MiB, whichever is more (always at least one reading): a long
    // ambiguous line lists fewer.
    std::vector<ParsedFields> splits;
    // How many readings fit in all (may exceed splits.size()).
    std::size_t total = 0;
    // Why nothing fits, when total is 0: "empty", "no line end", or the
    // field that breaks the grammar.
    std::string error;
};

// Reads one line without its line end.
ParsedRecord ParseTaskRecord(std::string_view line, std::size_t maxSplits = 16);

// Reads a task file's whole content: one line followed by CR LF, nothing
// after it.
ParsedRecord ParseTaskFile(std::string_view content, std::size_t maxSplits = 16);

} // namespace taskdrop
