// One run of operations against a world: the ledger, the operator, the
// history of what was done (printed with the seed when a check fails), and
// the faults the run injects between operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledger.h"
#include "ops.h"
#include "world.h"

namespace tidewell::e2e {

enum class Fault {
    kNone,
    kCuts,        // the server cuts requests and answers at random byte counts
    kKillDaemon,  // a daemon is killed with SIGKILL at random moments and restarted
    kKillServer,  // the server is killed with SIGKILL and restarted
    kStopDaemon,  // a daemon is stopped while both sides change, then started
};

const char* FaultName(Fault fault);

class ScheduleRun {
public:
    ScheduleRun(World& world, uint64_t seed);

    // Applies `op`; with `strict` a refusal is a failure (`why`), otherwise
    // it is written into the history and skipped.
    bool Apply(const Op& op, bool strict, std::string& why);

    // Waits for quiet and runs the checks: "" when all hold, else what
    // failed with the history.
    std::string Settle(std::chrono::seconds bound, const std::string& when);

    // One fault of the kind, now (the kill-and-restart kinds finish their
    // restart before returning; kStopDaemon is split in StopOne and
    // StartStopped so that changes can be made meanwhile). "" or why it
    // failed.
    std::string InjectCuts();
    std::string KillAndRestartDaemon(size_t side, unsigned delay_ms);
    std::string KillAndRestartServer(unsigned down_ms);
    std::string StopDaemon(size_t side);
    std::string StartDaemon(size_t side);

    void Note(const std::string& line) { history_.push_back(line); }
    std::string History(size_t last = 120) const;

    Ledger& ledger() { return ledger_; }
    World& world() { return world_; }
    std::mt19937_64& rng() { return rng_; }
    uint64_t seed() const { return seed_; }

private:
    World& world_;
    uint64_t seed_;
    Ledger ledger_;
    Operator operator_;
    std::mt19937_64 rng_;
    std::vector<std::string> history_;
};

}  // namespace tidewell::e2e
