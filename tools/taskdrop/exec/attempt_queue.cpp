#include "exec/attempt_queue.hpp"

#include <algorithm>

namespace taskdrop::tool {

std::int64_t RetryDelayMs(std::int64_t firstMs, unsigned failed) {
    std::int64_t delay = firstMs;
    for (unsigned n = 1; n < failed && delay < kLongestRetryDelayMs; ++n)
        delay *= 2;
    return std::min(delay, kLongestRetryDelayMs);
}

void AttemptQueue::ready(const Entry &entry) {
    ready_.emplace(entry.count, entry.leaf, entry.id);
}

void AttemptQueue::readyAt(const Entry &entry, std::int64_t atMs) {
    waiting_.emplace(atMs, Order{entry.count, entry.leaf, entry.id});
}

void AttemptQueue::retry(const Entry &entry, unsigned failed, std::int64_t nowMs) {
    readyAt(entry, nowMs + RetryDelayMs(firstRetryDelayMs_, failed));
}

void AttemptQueue::wake(std::int64_t nowMs) {
    while (!waiting_.empty() && waiting_.begin()->first <= nowMs) {
        ready_.insert(std::move(waiting_.begin()->second));
        waiting_.erase(waiting_.begin());
    }
}

std::optional<std::uint64_t> AttemptQueue::next() {
    if (ready_.empty()) return std::nullopt;
    const std::uint64_t id = std::get<2>(*ready_.begin());
    ready_.erase(ready_.begin());
    return id;
}

std::optional<std::int64_t> AttemptQueue::nextDue() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.begin()->first;
}

} // namespace taskdrop::tool
