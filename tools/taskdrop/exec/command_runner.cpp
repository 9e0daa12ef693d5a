#include "exec/command_runner.hpp"

#include "exec/owner.hpp"
#include "watch/claim_folder.hpp"

#include <chrono>

namespace taskdrop::tool {

CommandRunner::CommandRunner(FolderSystem &system, LeaseHeld leaseHeld)
    : system_(system), leaseHeld_(std::move(leaseHeld)) {}

CommandRunner::~CommandRunner() {
    stop();
    for (auto &[id, command] : commands_)
        command->thread.join();
}

Keeper CommandRunner::keepWithWatch() {
    return KeepCommandsWithWatch();
}

void CommandRunner::run(std::uint64_t id, CommandRun run, const std::string &leaf,
                        Place place) {
    auto command = std::make_unique<RunningCommand>(leaf);
    command->run = std::move(run);
    command->place = std::move(place);
    RunningCommand *c = command.get();
    commands_.emplace(id, std::move(command));
    c->thread = std::thread([this, c, id] {
        // Recorded in the owner's folder while it runs, so that what is left
        // of it when watch and its keeper are gone can be ended.
        std::string record;
        c->run.started = [this, c, &record](std::int64_t group, std::uint64_t start) {
            const std::string path =
                system_.join(c->place.owner,
                             std::string(kCommandRecordPrefix) + std::to_string(group));
            std::string error;
            if (start != 0 &&
                system_.writeFile(path, CommandRecordJson({group, start}), error))
                record = path;
        };
        c->end = RunCommand(
            c->run, [this, c] { return verdict(*c); }, c->output);
        if (!record.empty()) {
            std::string error;
            system_.remove(record, error);
        }
        c->output.finish();
        {
            const std::lock_guard<std::mutex> hold(endedLock_);
            endedIds_.push_back(id);
        }
        endedSignal_.notify_all();
        system_.wake();
    });
}

RunVerdict CommandRunner::verdict(RunningCommand &command) {
    if (command.stop.load())
        return endNow_.load() ? RunVerdict::Kill : RunVerdict::Stop;
    if (!leaseHeld_()) {
        // No mark made for half of --reclaim-after: before another
        // consumer may take the task back, its command ends here.
        command.lapsed.store(true);
        return RunVerdict::Kill;
    }
    if (++command.verdicts >= kVerdictsPerLook || command.lookNow.exchange(false)) {
        command.verdicts = 0;
        if (taskGone(command)) {
            command.lost.store(true);
            return RunVerdict::Kill;
        }
    }
    return RunVerdict::Continue;
}

bool CommandRunner::taskGone(const RunningCommand &command) {
    // Where the folder of tasks in progress is gone too (the claim folder
    // moved away, say), nothing is certain: the lease decides.
    return !system_.exists(command.place.task) && system_.exists(command.place.running);
}

void CommandRunner::lookNow() {
    for (auto &[id, command] : commands_)
        command->lookNow.store(true);
}

std::vector<CommandRunner::Ended> CommandRunner::collect() {
    std::vector<std::uint64_t> ids;
    {
        const std::lock_guard<std::mutex> hold(endedLock_);
        ids.swap(endedIds_);
    }
    std::vector<Ended> ended;
    ended.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        const auto it = commands_.find(id);
        it->second->thread.join();
        ended.push_back({id, it->second->end, it->second->output.errorTail(),
                         it->second->lapsed.load(), it->second->lost.load()});
        commands_.erase(it);
    }
    return ended;
}

void CommandRunner::waitForEnd(std::int64_t ms) {
    std::unique_lock<std::mutex> hold(endedLock_);
    endedSignal_.wait_for(hold, std::chrono::milliseconds(ms),
                          [this] { return !endedIds_.empty(); });
}

void CommandRunner::stop(bool now) {
    if (now) endNow_.store(true);
    for (auto &[id, command] : commands_)
        command->stop.store(true);
}

} // namespace taskdrop::tool
