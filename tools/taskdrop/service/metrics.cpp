#include "service/metrics.hpp"

#include "task_name.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace taskdrop::tool {
namespace {

std::string Number(double value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string LabelValue(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

class Exposition {
  public:
    explicit Exposition(const std::string &consumer)
        : label_("consumer=\"" + LabelValue(consumer) + "\"") {}

    void series(const char *name, const char *type, const char *help,
                const std::string &value) {
        head(name, type, help);
        text_ += std::string(name) + "{" + label_ + "} " + value + "\n";
    }
    void histogram(const char *name, const char *help, const LatencyHistogram &h) {
        head(name, "histogram", help);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= LatencyHistogram::kBounds.size(); ++i) {
            cumulative += h.counts[i];
            const std::string le = i < LatencyHistogram::kBounds.size()
                                       ? Number(LatencyHistogram::kBounds[i])
                                       : "+Inf";
            text_ += std::string(name) + "_bucket{" + label_ + ",le=\"" + le + "\"} " +
                     std::to_string(cumulative) + "\n";
        }
        text_ +=
            std::string(name) + "_sum{" + label_ + "} " + Number(h.sumSeconds) + "\n";
        text_ += std::string(name) + "_count{" + label_ + "} " +
                 std::to_string(h.count) + "\n";
    }
    std::string text() const { return text_; }

  private:
    void head(const char *name, const char *type, const char *help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n";
        text_ += std::string("# TYPE ") + name + " " + type + "\n";
    }

    std::string label_;
    std::string text_;
};

} // namespace

std::string MetricsText(const ConsumerStats &s, const std::string &consumer,
                        std::optional<std::int64_t> oldestAgeMs) {
    Exposition e(consumer);
    const auto counter = [&e](const char *name, const char *help, std::uint64_t v) {
        e.series(name, "counter", help, std::to_string(v));
    };
    const auto gauge = [&e](const char *name, const char *help, const std::string &v) {
        e.series(name, "gauge", help, v);
    };
    counter("taskdrop_tasks_taken_total", "Tasks handed on.", s.taken);
    counter("taskdrop_tasks_abandoned_total",
            "Writers' leftovers (files that stayed empty or incomplete) reported.",
            s.abandoned);
    counter("taskdrop_tasks_failed_total", "Tasks kept as failed, with their reason.",
            s.failed);
    counter("taskdrop_errors_total",
            "Files under task names that are no task (links, FIFOs, too large, "
            "unreadable).",
            s.errors);
    counter("taskdrop_claims_lost_total", "Tasks that another consumer claimed first.",
            s.claimsLost);
    counter("taskdrop_tasks_done_total",
            "Tasks whose command succeeded (--exec): acknowledged.", s.done);
    counter("taskdrop_attempts_retried_total",
            "Failed attempts of commands, to be tried again (--exec).", s.retried);
    counter("taskdrop_tasks_reclaimed_total",
            "Tasks in progress taken back from dead owners (--exec).", s.reclaimed);
    gauge("taskdrop_tasks_waiting", "Task files in the watched folders not yet taken.",
          std::to_string(s.waiting));
    gauge("taskdrop_tasks_being_written",
          "Of the waiting task files, those still written or settling.",
          std::to_string(s.beingWritten));
    gauge("taskdrop_oldest_waiting_age_seconds",
          "Age of the oldest waiting task, from its count (0 when none waits).",
          Number(oldestAgeMs
                     ? static_cast<double>(*oldestAgeMs > 0 ? *oldestAgeMs : 0) / 1000
                     : 0.0));
    gauge("taskdrop_tasks_in_progress", "Tasks taken and not yet done (--exec).",
          std::to_string(s.inProgress));
    gauge("taskdrop_commands_running", "Commands running now (--exec).",
          std::to_string(s.running));
    e.histogram("taskdrop_close_to_emit_seconds",
                "Time from a writer's close of a task file to the task's being "
                "handed on.",
                s.closeToEmit);
    return e.text();
}

std::string MetricsConsumerName(const std::string &path) {
    std::string name(LeafOfPath(path));
    const std::string suffix = ".prom";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

bool WriteFileAtomically(const std::string &path, const std::string &text,
                         std::string &error) {
    // Beside the file, so that the rename stays on its file system; not
    // ending in .prom, so that the collector never reads it.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            const int e = errno;
            std::remove(temporary.c_str());
            error = "cannot write " + temporary + ": " + std::strerror(e);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::remove(temporary.c_str());
        error = "cannot rename " + temporary + " to " + path + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace taskdrop::tool
