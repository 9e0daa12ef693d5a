// The attempts of watch --exec waiting to begin: those ready, taken in
// count order (then by leaf, then in the order they came), and those
// waiting until their time: after a failed attempt, a delay that doubles
// with each (--retry-delay, at most a minute).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace taskdrop::tool {

// The longest delay before an attempt is tried again.
constexpr std::int64_t kLongestRetryDelayMs = 60000;

// The delay after attempt `failed` (1, 2, ...) failed: `firstMs`, doubled
// for each attempt after the first, at most kLongestRetryDelayMs.
std::int64_t RetryDelayMs(std::int64_t firstMs, unsigned failed);

class AttemptQueue {
  public:
    // A task in the queue: its count and leaf order it, `id` names it.
    struct Entry {
        std::int64_t count = 0;
        std::string leaf;
        std::uint64_t id = 0;
    };

    // `firstRetryDelayMs`: the delay after a first failed attempt.
    explicit AttemptQueue(std::int64_t firstRetryDelayMs)
        : firstRetryDelayMs_(firstRetryDelayMs) {}

    // Ready now.
    void ready(const Entry &entry);
    // Ready at `atMs` (steady clock).
    void readyAt(const Entry &entry, std::int64_t atMs);
    // Attempt `failed` (1, 2, ...) failed at `nowMs`: ready after its delay.
    void retry(const Entry &entry, unsigned failed, std::int64_t nowMs);
    // Those waiting whose time has come by `nowMs` are ready.
    void wake(std::int64_t nowMs);
    // The first ready, taken out of the queue; nothing when none is.
    std::optional<std::uint64_t> next();

    std::size_t readyCount() const { return ready_.size(); }
    // Those waiting until their time (a retry after a failed attempt).
    std::size_t waitingCount() const { return waiting_.size(); }
    bool empty() const { return ready_.empty() && waiting_.empty(); }
    // When the first of those waiting is ready; nothing when none waits.
    std::optional<std::int64_t> nextDue() const;

  private:
    using Order = std::tuple<std::int64_t, std::string, std::uint64_t>;

    std::int64_t firstRetryDelayMs_;
    std::set<Order> ready_;
    std::multimap<std::int64_t, Order> waiting_; // by when
};

} // namespace taskdrop::tool
