#include "service/watch_report.hpp"
#include "text/warn.hpp"

#include "os/folder_system.hpp"
#include "service/metrics.hpp"
#include "service/watch_lines.hpp"
#include "task/task_age.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace taskdrop::tool {

ConsumerStats Combined(const ConsumerStats &a, const ConsumerStats &b) {
    ConsumerStats s = b;
    s.taken += a.taken;
    s.abandoned += a.abandoned;
    s.failed += a.failed;
    s.errors += a.errors;
    s.claimsLost += a.claimsLost;
    s.done += a.done;
    s.retried += a.retried;
    s.reclaimed += a.reclaimed;
    s.lost += a.lost;
    for (std::size_t i = 0; i < s.closeToEmit.counts.size(); ++i)
        s.closeToEmit.counts[i] += a.closeToEmit.counts[i];
    s.closeToEmit.count += a.closeToEmit.count;
    s.closeToEmit.sumSeconds += a.closeToEmit.sumSeconds;
    return s;
}

WatchReporter::WatchReporter(FolderSystem &system, ServiceManager &manager,
                             const Consumer &consumer, const ConsumerStats &earlier,
                             Options options)
    : system_(system), manager_(manager), consumer_(consumer), earlier_(earlier),
      options_(std::move(options)),
      metricsName_(MetricsConsumerName(options_.metricsPath)),
      progress_(stderr, "taskdrop watch", options_.progress, system.steadyMs()) {}

ConsumerStats WatchReporter::stats() const {
    return Combined(earlier_, consumer_.stats());
}

std::optional<std::int64_t> WatchReporter::oldestAgeMs(const ConsumerStats &s) const {
    if (!s.oldestWaitingCount) return std::nullopt;
    const auto now = CountNow();
    if (!now) return std::nullopt;
    return AgeMs(*s.oldestWaitingCount, *now);
}

void WatchReporter::writeMetrics(const ConsumerStats &s) {
    if (options_.metricsPath.empty()) return;
    std::string error;
    const bool ok = WriteFileAtomically(
        options_.metricsPath, MetricsText(s, metricsName_, oldestAgeMs(s)), error);
    // Said once while it fails, not every interval.
    if (!ok && !metricsFailing_) Warn("watch", "metrics: " + error);
    metricsFailing_ = !ok;
}

std::int64_t WatchReporter::tick() {
    const std::int64_t now = system_.steadyMs();
    if (!ready_) {
        // The first call comes once the folders are watched.
        ready_ = true;
        manager_.ready();
    }
    const std::int64_t watchdogMs = manager_.watchdogIntervalMs();
    if (watchdogMs > 0 && now >= nextWatchdog_) {
        manager_.watchdog();
        nextWatchdog_ = now + watchdogMs;
    }
    const ConsumerStats s = stats();
    if (now >= nextStatus_) {
        manager_.status(StatusLine(s, oldestAgeMs(s)));
        writeMetrics(s);
        nextStatus_ = now + options_.intervalMs;
    }
    if (options_.progress)
        nextProgress_ = progress_.update(s.progressDone, s.progressTotal, now);
    std::int64_t next = nextStatus_;
    if (watchdogMs > 0) next = std::min(next, nextWatchdog_);
    if (options_.progress) next = std::min(next, nextProgress_);
    return next;
}

void WatchReporter::finish() {
    progress_.erase();
    writeMetrics(stats());
}

} // namespace taskdrop::tool
