// Keeps the server's removals from deleting many of a session's files at
// once without the user's word (mass_removal_limits.h).
//
// A loss on the other side reaches this side as a stream of removals over
// several pulls (the other side sends them one by one while this side keeps
// pulling), so no single pull shows its size. Removals are therefore first
// staged: recorded in the session's database, not yet carried out, while the
// page's other changes go on as usual. Once no removal has come for the
// settle time, the staged batch is judged as a whole: an ordinary one is
// carried out (pushed as server removal events); a mass removal is held
// until the user confirms or rejects it, and the UI is told ("mass_removal").
// While a session holds removals, every later server removal joins them. A
// change record that brings a staged or held path back drops its removal.
//
// Staged and held removals are written before the page's sync id may be
// stored, so a restart neither loses nor carries them out; after a restart
// a staged batch is judged at once.
//
// Thread safety: used by the syncer's thread only.
//
// The guard is the only writer of staged and held server removals (the
// control actions only list and clear them), so once it has seen a
// session's database hold none, it knows that until it stages some itself:
// the pages of an ordinary sync, which are nearly all without removals,
// then cost no look at the table at all (each look opens its own
// connection, which cost more than the rest of a page's bookkeeping).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "session/registry.h"
#include "sync/mass_removal_limits.h"
#include "value/pobject.h"

class EventManager;

class ServerRemovalGuard {
public:
    explicit ServerRemovalGuard(unsigned settle_seconds) : settle_(settle_seconds) {}

    // Sets `pass` to the change records of `changes` that go on as events:
    // every record but the removals of recorded items, which are staged (or
    // held, while the session holds removals). 0, or -1 when they could not
    // be recorded (then nothing may be stored for the page).
    int Filter(Registry::Entry& entry, const std::vector<PObject>& changes, std::vector<const PObject*>& pass);

    // Judges the session's staged removals once they have settled: the
    // number of removal events pushed (0 while they wait or when they were
    // held), or -1 on a database failure.
    int Settle(Registry::Entry& entry, const MassRemovalLimits& limits, EventManager& events);

    // True while some session has staged removals waiting to settle: the
    // syncer then must not rest long.
    bool Waiting() const { return !last_staged_.empty(); }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::seconds settle_;
    // When each session last staged a removal; erased when its batch is
    // judged. A session absent here (after a restart) is judged at once.
    std::map<uint64_t, Clock::time_point> last_staged_;
    // The databases (by path) last seen to hold no staged or held server
    // removals; a database leaves the set when the guard stages or holds
    // removals in it.
    std::set<ustring> nothing_held_;

    // Whether the database at `db` may hold staged or held server removals:
    // 1 it may, 0 it holds none (looked up once, then known from
    // nothing_held_), -1 on a database failure.
    int MayHold(const ustring& db);
};
