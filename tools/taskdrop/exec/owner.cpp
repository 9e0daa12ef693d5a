#include "exec/owner.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace taskdrop::tool {

namespace {

using Json = nlohmann::ordered_json;

// Letters, digits and "-" as they are, anything else "-", at most 40.
std::string Safe(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 40))
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '-';
    return out.empty() ? "host" : out;
}

} // namespace

std::string OwnerJson(const Owner &owner) {
    const ProcessIdentity &p = owner.process;
    Json j;
    j["host"] = p.host;
    j["machine"] = p.machine;
    j["boot"] = p.boot;
    j["processes"] = p.processes;
    j["pid"] = p.pid;
    j["start"] = p.start;
    j["keeper"] = owner.keeperPid == 0
                      ? Json(nullptr)
                      : Json{{"pid", owner.keeperPid}, {"start", owner.keeperStart}};
    j["version"] = owner.version;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<Owner> ParseOwnerJson(std::string_view text) {
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Owner owner;
    ProcessIdentity &p = owner.process;
    const auto textOf = [&](const char *name, std::string &into) {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    const auto pid = j.find("pid");
    const auto start = j.find("start");
    if (!textOf("host", p.host) || !textOf("machine", p.machine) ||
        !textOf("boot", p.boot) || !textOf("processes", p.processes) ||
        pid == j.end() || !pid->is_number_integer() || start == j.end() ||
        !start->is_number_unsigned())
        return std::nullopt;
    p.pid = pid->get<std::int64_t>();
    p.start = start->get<std::uint64_t>();
    const auto keeper = j.find("keeper");
    if (keeper != j.end() && keeper->is_object()) {
        const auto kp = keeper->find("pid"), ks = keeper->find("start");
        if (kp == keeper->end() || !kp->is_number_integer() || ks == keeper->end() ||
            !ks->is_number_unsigned())
            return std::nullopt;
        owner.keeperPid = kp->get<std::int64_t>();
        owner.keeperStart = ks->get<std::uint64_t>();
    }
    textOf("version", owner.version);
    return owner;
}

std::string CommandRecordJson(const CommandRecord &record) {
    Json j;
    j["group"] = record.group;
    j["start"] = record.start;
    return j.dump() + "\n";
}

std::optional<CommandRecord> ParseCommandRecord(std::string_view text) {
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto group = j.find("group"), start = j.find("start");
    if (group == j.end() || !group->is_number_integer() || start == j.end() ||
        !start->is_number_unsigned())
        return std::nullopt;
    return CommandRecord{group->get<std::int64_t>(), start->get<std::uint64_t>()};
}

std::string OwnerFolderName(const ProcessIdentity &process, std::uint64_t random) {
    return Safe(process.host) + "." + std::to_string(process.pid) + "." +
           std::to_string(random);
}

OwnerJudge::OwnerJudge(ProcessIdentity self, std::int64_t reclaimAfterMs, Runs runs)
    : self_(std::move(self)), reclaimAfterMs_(reclaimAfterMs), runs_(std::move(runs)) {}

bool OwnerJudge::here(const Owner &owner) const {
    const ProcessIdentity &p = owner.process;
    return p.host == self_.host && p.machine == self_.machine && p.boot == self_.boot &&
           p.processes == self_.processes;
}

std::optional<bool> OwnerJudge::deadHere(const Owner &owner) const {
    if (owner.process.host != self_.host || owner.process.machine != self_.machine)
        return std::nullopt;
    // This machine: its processes can be asked, if they are ours to see.
    if (owner.process.boot != self_.boot) return true; // an earlier boot
    if (owner.process.processes != self_.processes) return std::nullopt;
    return !runs_(owner.process.pid, owner.process.start) &&
           (owner.keeperPid == 0 || !runs_(owner.keeperPid, owner.keeperStart));
}

bool OwnerJudge::dead(const std::string &key, const std::optional<Owner> &owner,
                      const std::optional<std::string> &mark, std::int64_t nowMs) {
    if (owner)
        if (const auto here = deadHere(*owner)) return *here;
    // Any change counts as life: of the mark, or owner.json appearing.
    const std::string seen = (owner ? "owner " : "none ") + mark.value_or("-");
    const auto [it, fresh] = seen_.try_emplace(key, Seen{seen, nowMs});
    if (fresh || it->second.mark != seen) {
        it->second = {seen, nowMs};
        return false;
    }
    return nowMs - it->second.sinceMs >= reclaimAfterMs_;
}

} // namespace taskdrop::tool
