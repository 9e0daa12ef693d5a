#include "exec/failure_record.hpp"

#include "watch/claim_folder.hpp"

#include "task/code_page.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace taskdrop::tool {

namespace {

using Json = nlohmann::ordered_json;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilDate(std::int64_t days, std::int64_t &y, unsigned &m, unsigned &d) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

Json TimeJson(std::int64_t wallNs) {
    return wallNs == 0 ? Json(nullptr) : Json(UtcText(wallNs));
}

} // namespace

std::string FailureRecordPath(const std::string &taskPath) {
    return taskPath + std::string(kFailureRecordSuffix);
}

std::string UtcText(std::int64_t wallNs) {
    const std::int64_t ms = wallNs / 1000000 - (wallNs % 1000000 < 0 ? 1 : 0);
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilDate(days, y, m, d);
    char text[64];
    std::snprintf(
        text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
        static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600000),
        static_cast<long long>(rest / 60000 % 60),
        static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return text;
}

std::string FailureRecordJson(const FailureRecord &r) {
    Json j;
    std::string file;
    j["file"] = CodePage::Default().ToUtf8(r.file, file) ? file : r.file;
    j["count"] = r.count ? Json(*r.count) : Json(nullptr);
    j["error"] = r.error;
    j["attempts"] = r.attempts;
    j["exit"] = r.exitStatus ? Json(*r.exitStatus) : Json(nullptr);
    j["signal"] = r.signal ? Json(*r.signal) : Json(nullptr);
    j["timedOut"] = r.timedOut;
    j["stderr"] = r.stderrTail;
    j["firstStarted"] = TimeJson(r.firstStartedNs);
    j["lastStarted"] = TimeJson(r.lastStartedNs);
    j["lastEnded"] = TimeJson(r.lastEndedNs);
    j["failed"] = TimeJson(r.failedNs);
    j["host"] = r.host;
    j["pid"] = r.pid;
    // Bytes that are no UTF-8 (a command's output, cut at 4 KiB) become
    // U+FFFD, so that the record stays JSON.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace taskdrop::tool
