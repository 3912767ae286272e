/*
 * Drives one run against a World. Apply routes pauses, resumes and idle waits to the world and
 * every other op to the Operator, logging each in the history. Settle waits for quiet and runs the
 * ledger checks. Each fault method logs its line first, then kills, stops, restarts or arms server
 * cuts. History prints the latest lines, and Settle appends them to every failure it reports, so
 * each failure carries the seed.
 */
#include "schedule_run.h"

#include <thread>

namespace tidewell::e2e {

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::kNone: return "none";
        case Fault::kCuts: return "cuts";
        case Fault::kKillDaemon: return "kill-daemon";
        case Fault::kKillServer: return "kill-server";
        case Fault::kStopDaemon: return "stop-daemon";
    }
    return "?";
}

// Both random streams come from the one seed through different multipliers and offsets, so they
// differ from each other yet repeat for the same seed: seed 2 gives 15839 for the operator and
// 209461 for rng_.
ScheduleRun::ScheduleRun(World& world, uint64_t seed)
    : world_(world),
      seed_(seed),
      operator_(ledger_, {world.a().folder(), world.b().folder()}, {"A", "B"}, seed * 7919 + 1),
      rng_(seed * 104729 + 3) {}

bool ScheduleRun::Apply(const Op& op, bool strict, std::string& why) {
    std::string refused;
    bool ok;
    // Pause, resume and wait-idle act on a daemon or the world rather than on files, so they never
    // reach the Operator.
    if (op.kind == OpKind::kPause || op.kind == OpKind::kResume) {
        ok = world_.client(op.side).SetPaused(op.kind == OpKind::kPause, refused);
    } else if (op.kind == OpKind::kWaitIdle) {
        ok = world_.WaitSideQuiet(op.side, std::chrono::seconds(60), refused);
    } else {
        ok = operator_.Apply(op, refused);
    }
    // Refused ops are logged too, with their reason, so a failure's history shows what was
    // skipped.
    history_.push_back(DescribeOp(op) + (ok ? "" : "  [not applied: " + refused + "]"));
    if (!ok && strict) why = DescribeOp(op) + ": " + refused;
    // Non-strict runs always report success; a refusal leaves why untouched and only the history
    // line records it.
    return ok || !strict;
}

namespace {

// Whether every problem line is a stray file in a working directory.
bool OnlyStrays(const std::string& problems) {
    size_t start = 0;
    while (start < problems.size()) {
        size_t end = problems.find('\n', start);
        if (end == std::string::npos) end = problems.size();
        // A line counts only if it starts with the 7 characters "stray: "; empty lines, from two
        // newlines in a row, are passed over, and a trailing newline adds no line.
        if (end > start && problems.compare(start, 7, "stray: ") != 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string ScheduleRun::Settle(std::chrono::seconds bound, const std::string& when) {
    std::string why;
    history_.push_back("-- settle: " + when);
    // No quiet within bound is a failure of its own, reported before any check runs.
    if (!world_.WaitQuiet(bound, why)) return "seed " + std::to_string(seed_) + ", " + when + ": " + why + History();
    std::string problems = world_.Check(ledger_);
    if (!problems.empty() && OnlyStrays(problems)) {
        // A worker's temporary file can be there for a moment after the
        // world looked quiet (the follow-up of a rescan that found nothing
        // to send); a leftover stays. Looked at again once all is quiet.
        history_.push_back("-- settle again: a file in a working directory");
        // If this second wait times out, the first check's stray lines remain the result and are
        // reported.
        if (world_.WaitQuiet(bound, why)) problems = world_.Check(ledger_);
    }
    if (problems.empty()) return "";
    return "seed " + std::to_string(seed_) + ", " + when + ": the checks failed:\n" + problems + History() +
           world_.Picture();
}

std::string ScheduleRun::InjectCuts() {
    // Each rule fires once, at a random byte of one kind of exchange; the
    // file is rewritten (and the rules armed again) at every injection.
    auto at = [&](uint64_t limit) { return std::to_string(1 + rng_() % limit); };
    std::string rules;
    rules += "cut-answer action=upload after=" + at(400) + " once\n";
    rules += "cut-request action=upload after=" + at(6000) + " once\n";
    rules += "cut-request action=resume_upload after=" + at(300000) + " once\n";
    rules += "cut-answer action=resume_download after=" + at(200000) + " once\n";
    rules += "cut-answer action=pull_event after=" + at(3000) + " once\n";
    rules += "cut-answer action=remove after=" + at(200) + " once\n";
    rules += "cut-request action=connect after=" + at(100) + " once\n";
    world_.SetFaults(rules);
    history_.push_back("-- fault: cuts armed");
    return "";
}

std::string ScheduleRun::KillAndRestartDaemon(size_t side, unsigned delay_ms) {
    Client& c = world_.client(side);
    history_.push_back("-- fault: SIGKILL " + c.name() + ", back after " + std::to_string(delay_ms) + " ms");
    c.Kill();
    // The daemon stays down for delay_ms, and the restart finishes before returning, so the
    // caller's next op meets a running daemon unless an error string comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string error;
    if (!c.Start(true, error)) return c.name() + " did not come back: " + error;
    return "";
}

std::string ScheduleRun::KillAndRestartServer(unsigned down_ms) {
    history_.push_back("-- fault: SIGKILL the server, back after " + std::to_string(down_ms) + " ms");
    world_.KillServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
    std::string error;
    if (!world_.RestartServer(error)) return error;
    return "";
}

std::string ScheduleRun::StopDaemon(size_t side) {
    Client& c = world_.client(side);
    history_.push_back("-- fault: " + c.name() + " stopped");
    std::string error;
    if (!c.Stop(error)) return c.name() + " did not stop: " + error;
    return "";
}

std::string ScheduleRun::StartDaemon(size_t side) {
    Client& c = world_.client(side);
    history_.push_back("-- fault: " + c.name() + " started again");
    std::string error;
    if (!c.Start(true, error)) return c.name() + " did not start again: " + error;
    return "";
}

std::string ScheduleRun::History(size_t last) const {
    std::string text = "history (seed " + std::to_string(seed_) + "):\n";
    // With 150 entries and last = 120, from is 30: one line says 30 earlier lines were left out,
    // then entries 30 to 149 follow.
    size_t from = history_.size() > last ? history_.size() - last : 0;
    if (from > 0) text += "  ... " + std::to_string(from) + " earlier lines\n";
    for (size_t i = from; i < history_.size(); ++i) text += "  " + history_[i] + "\n";
    return text;
}

}  // namespace tidewell::e2e
