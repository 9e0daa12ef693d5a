// The owner of tasks in progress: a consumer process, named by a folder of
// its own under ".running" that holds owner.json (who it is) and its mark
// of life, "alive", rewritten every --interval with a growing counter. And
// the judge that tells from these whether another owner is dead, so that
// its tasks are taken back.
#pragma once

#include "os/machine.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace taskdrop::tool {

struct Owner {
    ProcessIdentity process;
    std::string version;
    // The process that ends the owner's commands when the owner ends (see
    // KeepCommandsWithWatch); 0 where there is none.
    std::int64_t keeperPid = 0;
    std::uint64_t keeperStart = 0;
};

// owner.json: {"host":…,"machine":…,"boot":…,"processes":…,"pid":…,
// "start":…,"keeper":{"pid":…,"start":…} or null,"version":…}, one line.
std::string OwnerJson(const Owner &owner);
// Nothing when the text is no owner.json (torn, foreign, empty).
std::optional<Owner> ParseOwnerJson(std::string_view text);

// A command running for the owner, in its folder (command.GROUP): the
// process group it runs in and when the group's first process started, so
// that what is left of it when the owner and its keeper are gone can be
// ended before its task runs again. {"group":…,"start":…}, one line.
struct CommandRecord {
    std::int64_t group = 0;
    std::uint64_t start = 0;
};
std::string CommandRecordJson(const CommandRecord &record);
std::optional<CommandRecord> ParseCommandRecord(std::string_view text);

// The owner's folder name: host, pid and `random`, in letters, digits, "-"
// and "." only; owner.json holds the truth.
std::string OwnerFolderName(const ProcessIdentity &process, std::uint64_t random);

// Judges other owners from what their folders show, as seen by `self`:
//  - one of this machine, this boot and these process ids is dead when its
//    process is gone (or its id belongs to a newer process), and so is its
//    keeper: then no command of it runs any more;
//  - one of an earlier boot of this machine is dead at once;
//  - any other (another machine, or a folder whose owner.json cannot be
//    read) is dead when its mark has not changed for `reclaimAfterMs`,
//    timed on this consumer's own steady clock: two machines' clocks are
//    never compared.
class OwnerJudge {
  public:
    using Runs = std::function<bool(std::int64_t pid, std::uint64_t start)>;

    OwnerJudge(ProcessIdentity self, std::int64_t reclaimAfterMs, Runs runs);

    // `key` names the folder judged; `owner` is what its owner.json says,
    // `mark` the content of its mark (nothing where either is missing);
    // `nowMs` this consumer's steady clock.
    bool dead(const std::string &key, const std::optional<Owner> &owner,
              const std::optional<std::string> &mark, std::int64_t nowMs);
    // What this machine tells of `owner` at once, without timing its mark:
    // dead (true) or alive (false) where it is of this machine and boot and
    // its processes can be asked, dead where it is of an earlier boot;
    // nothing otherwise (another machine: only its mark tells).
    std::optional<bool> deadHere(const Owner &owner) const;
    // True when `owner` is of this machine, boot and process ids: its
    // processes are this consumer's to ask and to end.
    bool here(const Owner &owner) const;
    // The folder is gone: what was seen of it is forgotten.
    void forget(const std::string &key) { seen_.erase(key); }

  private:
    struct Seen {
        std::string mark;
        std::int64_t sinceMs;
    };

    ProcessIdentity self_;
    std::int64_t reclaimAfterMs_;
    Runs runs_;
    std::map<std::string, Seen> seen_;
};

} // namespace taskdrop::tool
