#include "exec/command_output.hpp"

#include "os/standard_streams.hpp"

namespace taskdrop::tool {

namespace {

// A line longer than this is passed on in pieces of it.
constexpr std::size_t kLongestLine = 64 * 1024;

} // namespace

void PrefixedOutput::out(std::string_view bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    add(outLine_, bytes);
}

void PrefixedOutput::err(std::string_view bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    tail_.append(bytes);
    if (tail_.size() > 2 * kErrorTailBytes)
        tail_.erase(0, tail_.size() - kErrorTailBytes);
    add(errLine_, bytes);
}

void PrefixedOutput::finish() {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::string *partial : {&outLine_, &errLine_})
        if (!partial->empty()) {
            emit(*partial);
            partial->clear();
        }
}

std::string PrefixedOutput::errorTail() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return tail_.size() > kErrorTailBytes ? tail_.substr(tail_.size() - kErrorTailBytes)
                                          : tail_;
}

void PrefixedOutput::add(std::string &partial, std::string_view bytes) {
    partial.append(bytes);
    std::size_t from = 0;
    for (std::size_t end; (end = partial.find('\n', from)) != std::string::npos;
         from = end + 1)
        emit(std::string_view(partial).substr(from, end - from));
    partial.erase(0, from);
    while (partial.size() >= kLongestLine) {
        emit(std::string_view(partial).substr(0, kLongestLine));
        partial.erase(0, kLongestLine);
    }
}

void PrefixedOutput::emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text;
    text.reserve(prefix_.size() + line.size() + 3);
    text.append(prefix_).append(": ").append(line).push_back('\n');
    WriteError(text);
}

} // namespace taskdrop::tool
