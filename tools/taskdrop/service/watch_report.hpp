// What watch tells while it runs, from its main loop (Consumer::setTick):
// the service manager READY once the folders are watched, a STATUS line and
// the metrics file every interval and the watchdog at its own, and the
// progress line of a drain. Being called from the loop, a loop that hangs
// stops the watchdog's pings, and the service manager restarts watch.
#pragma once

#include "os/service_manager.hpp"
#include "text/progress_line.hpp"
#include "watch/consumer.hpp"
#include "watch/stats.hpp"

#include <cstdint>
#include <string>

namespace taskdrop::tool {

class FolderSystem;

// Counters of `b` added to those of `a`; the gauges are `b`'s.
ConsumerStats Combined(const ConsumerStats &a, const ConsumerStats &b);

class WatchReporter {
  public:
    struct Options {
        std::int64_t intervalMs = 1000;
        std::string metricsPath; // empty: none written
        bool progress = false;   // a progress line on standard error
    };

    // `earlier`: what consumers of this process did before this one (a
    // reload starts another), so that the counters go on growing.
    WatchReporter(FolderSystem &system, ServiceManager &manager,
                  const Consumer &consumer, const ConsumerStats &earlier,
                  Options options);

    // The consumer's tick: what is due now; when the next thing is due.
    std::int64_t tick();
    // Takes the progress line away (before output to the same terminal).
    void eraseProgress() { progress_.erase(); }
    // At the end: the progress line erased, the metrics written once more.
    void finish();
    // Everything this process's consumers have done, and what waits now.
    ConsumerStats stats() const;

  private:
    std::optional<std::int64_t> oldestAgeMs(const ConsumerStats &s) const;
    void writeMetrics(const ConsumerStats &s);

    FolderSystem &system_;
    ServiceManager &manager_;
    const Consumer &consumer_;
    ConsumerStats earlier_;
    Options options_;
    std::string metricsName_;
    ProgressLine progress_;
    bool ready_ = false, metricsFailing_ = false;
    std::int64_t nextStatus_ = 0, nextWatchdog_ = 0, nextProgress_ = 0;
};

} // namespace taskdrop::tool
