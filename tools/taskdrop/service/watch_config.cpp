#include "service/watch_config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace taskdrop::tool {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Keys are a long option's name; "_" is taken here so that a key written
// with it is told its name with "-" (retry_delay: retry-delay).
bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A value whose " #" may be meant as a comment after it: unquoted, "#"
// after a space or tab.
bool HoldsComment(std::string_view value) {
    for (std::size_t i = 1; i < value.size(); ++i)
        if (value[i] == '#' && IsSpace(value[i - 1])) return true;
    return false;
}

// One line that is neither blank nor a comment; false with `why`.
bool ParseLine(std::string_view line, ConfigEntry &entry, std::string &why) {
    if (line.find('\0') != std::string_view::npos) {
        why = "a NUL byte";
        return false;
    }
    line = Trimmed(line);
    std::size_t end = 0;
    while (end < line.size() && IsKeyChar(line[end]))
        ++end;
    std::size_t word = 0; // the key as written, up to a space or "="
    while (word < line.size() && !IsSpace(line[word]) && line[word] != '=')
        ++word;
    if (end == 0 || end < word || !(line[0] >= 'a' && line[0] <= 'z')) {
        why = "expected KEY = VALUE or KEY (lower-case letters, digits and -)";
        if (word > 0) why += ", not " + std::string(line.substr(0, word));
        return false;
    }
    entry.key = std::string(line.substr(0, end));
    std::string_view rest = Trimmed(line.substr(end));
    if (rest.empty()) return true; // a switch
    if (rest.front() != '=') {
        why = "expected = after " + entry.key;
        return false;
    }
    std::string_view value = Trimmed(rest.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    } else if (HoldsComment(value)) {
        why = entry.key + "'s value holds \" #\": a comment goes on a line of its " +
              "own (to keep the # in the value, write it in double quotes)";
        return false;
    }
    if (value.empty()) {
        why = entry.key + " has an empty value";
        return false;
    }
    entry.value = std::string(value);
    return true;
}

// The argument for one entry of `name`, if any; false with `error`.
bool EntryArgument(const ConfigEntry &e, const std::string &name, CLI::App &watch,
                   std::vector<std::string> &out, std::string &error) {
    const std::string where = name + ":" + std::to_string(e.line) + ": ";
    if (IsUnitKey(e.key)) return true;
    CLI::Option *option = watch.get_option_no_throw("--" + e.key);
    if (e.key == "config" || option == nullptr) {
        error = where + "watch has no setting " + e.key;
        std::string dashed = e.key;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        if (dashed != e.key && dashed != "config" &&
            watch.get_option_no_throw("--" + dashed) != nullptr)
            error += " (keys are written with -: " + dashed + ")";
        return false;
    }
    const bool isSwitch = option->get_items_expected_max() == 0;
    if (isSwitch && e.value) {
        error = where + e.key + " is a switch: write it alone, without a value";
        return false;
    }
    if (!isSwitch && !e.value) {
        error = where + e.key + " needs a value (" + e.key + " = ...)";
        return false;
    }
    // A value the option refuses is told with its file and line here; the
    // parser checks it again, on a copy of its own.
    for (int i = 0; e.value; ++i) {
        const CLI::Validator *check = nullptr;
        try {
            check = option->get_validator(i);
        } catch (const CLI::OptionNotFound &) {
            break;
        }
        std::string value = *e.value;
        const std::string why = (*check)(value);
        if (!why.empty()) {
            error = where + e.key + " " + why;
            return false;
        }
    }
    // One argument, so that a value that begins with "-" stays a value.
    out.push_back("--" + e.key + (e.value ? "=" + *e.value : std::string()));
    return true;
}

} // namespace

bool IsUnitKey(std::string_view key) {
    return key == "user" || key == "group" || key == "writable";
}

bool ParseConfig(std::string_view text, const std::string &name,
                 std::vector<ConfigEntry> &out, std::string &error) {
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view content = Trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        ConfigEntry entry;
        entry.line = number;
        std::string why;
        if (!ParseLine(line, entry, why)) {
            error = name + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

bool ReadConfigFile(const std::string &path, std::vector<ConfigEntry> &out,
                    std::string &error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return ParseConfig(text.str(), path, out, error);
}

bool WithWatchConfigRead(std::vector<std::string> &args, CLI::App &watch,
                         std::string &error) {
    if (args.empty() || args[0] != "watch") return true;
    std::vector<std::string> result;
    std::size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        std::string path;
        const std::string &a = args[i];
        if (a == "--config") {
            if (i + 1 == args.size()) return true; // CLI11 says what is missing
            path = args[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            path = a.substr(9);
        } else {
            result.push_back(a);
            continue;
        }
        std::vector<ConfigEntry> entries;
        if (!ReadConfigFile(path, entries, error)) return false;
        // Kept, so that watch knows the file to read again.
        result.push_back("--config=" + path);
        for (const ConfigEntry &e : entries)
            if (!EntryArgument(e, path, watch, result, error)) return false;
    }
    result.insert(result.end(), std::make_move_iterator(args.begin() + i),
                  std::make_move_iterator(args.end()));
    args = std::move(result);
    return true;
}

} // namespace taskdrop::tool
