// The metrics text: the consumer's stats in Prometheus' exposition format.
#include "service/metrics.hpp"
#include "watch/stats.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace taskdrop::tool {
namespace {

// Each series once, with its label; the buckets cumulative up to +Inf,
// which equals the count.
TEST(Metrics, TextIsAnExpositionOfTheStats) {
    ConsumerStats s;
    s.taken = 5;
    s.abandoned = 1;
    s.failed = 2;
    s.errors = 3;
    s.claimsLost = 4;
    s.waiting = 7;
    s.beingWritten = 1;
    s.inProgress = 6;
    for (double v : {0.0005, 0.02, 0.02, 3.0, 100.0})
        s.closeToEmit.observe(v);
    const std::string text = MetricsText(s, "a\"b", 2500);
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) continue;
        const std::size_t space = line.rfind(' ');
        EXPECT_NE(line.find("consumer=\"a\\\"b\""), std::string::npos) << line;
        EXPECT_TRUE(
            values.emplace(line.substr(0, space), line.substr(space + 1)).second)
            << line;
    }
    const auto value = [&](const std::string &name, const std::string &more = "") {
        return values["taskdrop_" + name + "{consumer=\"a\\\"b\"" + more + "}"];
    };
    EXPECT_EQ(value("tasks_taken_total"), "5");
    EXPECT_EQ(value("tasks_abandoned_total"), "1");
    EXPECT_EQ(value("tasks_failed_total"), "2");
    EXPECT_EQ(value("errors_total"), "3");
    EXPECT_EQ(value("claims_lost_total"), "4");
    EXPECT_EQ(value("tasks_waiting"), "7");
    EXPECT_EQ(value("tasks_being_written"), "1");
    EXPECT_EQ(value("tasks_in_progress"), "6");
    EXPECT_EQ(value("oldest_waiting_age_seconds"), "2.5");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"0.001\""), "1");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"0.025\""), "3");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"60\""), "4");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"+Inf\""), "5");
    EXPECT_EQ(value("close_to_emit_seconds_count"), "5");
    EXPECT_EQ(text.find("\n# TYPE taskdrop_tasks_taken_total counter\n") !=
                  std::string::npos,
              true);
    EXPECT_NE(text.find("# TYPE taskdrop_close_to_emit_seconds histogram\n"),
              std::string::npos);
    EXPECT_EQ(
        MetricsText(ConsumerStats{}, "x", std::nullopt)
                .find("taskdrop_oldest_waiting_age_seconds{consumer=\"x\"} 0\n") !=
            std::string::npos,
        true);
    EXPECT_EQ(MetricsConsumerName("/var/lib/node/taskdrop-tasks.prom"),
              "taskdrop-tasks");
}

} // namespace
} // namespace taskdrop::tool
