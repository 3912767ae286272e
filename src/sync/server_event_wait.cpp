/*
 * Waits until a session's server events are done and reports why the wait ended. Wait checks the
 * pending count, the registry entry and the task state on each turn, and sleeps in AwaitWork
 * between turns. Logged then writes a line for the outcomes that need one.
 */
#include "sync/server_event_wait.h"

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "session/registry.h"
#include "sync/event_manager.h"

namespace {

using ull = unsigned long long;

ServerEventWait Logged(ServerEventWait outcome, uint64_t sess_id, const char* component) {
    switch (outcome) {
        case ServerEventWait::kGone:
            TW_WARNING(component, "session %llu is removed, events might be dropped\n", (ull)sess_id);
            break;
        case ServerEventWait::kStopped:
            TW_WARNING(component, "Program stopped while syncing files ...\n");
            break;
        case ServerEventWait::kRemoved:
            TW_WARNING(component, "session %llu is removed while there are events\n", (ull)sess_id);
            break;
        case ServerEventWait::kPaused:
            TW_NOTE(component, "session %llu is paused while there are events\n", (ull)sess_id);
            break;
        case ServerEventWait::kDone:
        case ServerEventWait::kStuck:
            break;
    }
    return outcome;
}

ServerEventWait Wait(Task& task, EventManager& events, uint64_t sess_id, unsigned stuck_seconds,
                     const char* component) {
    using Clock = std::chrono::steady_clock;
    // `lowest` and `since` hold the smallest pending count seen and the time it was reached. Only
    // a new low restarts the stuck clock. With stuck_seconds at 30, a count of 5 that is still 5
    // after 30 s returns kStuck.
    size_t lowest = SIZE_MAX;
    Clock::time_point since = Clock::now();
    Clock::time_point logged{};
    for (;;) {
        // Read before the count: a done that comes after the count ends the
        // wait below at once.
        const uint64_t work_generation = events.WorkGeneration();
        size_t pending = events.GetPendingServerEvent(sess_id);
        Registry::Entry entry;
        bool registered = Registry::getInstance().Find(sess_id, entry) == 1;
        // A count of 0 is checked before the task state, so finished events end as kDone or kGone
        // even while the task is stopping.
        if (pending == 0) return registered ? ServerEventWait::kDone : ServerEventWait::kGone;

        Task::State state = task.GetState();
        if (state == Task::STOP) return ServerEventWait::kStopped;
        // While the task is paused, the loop sleeps a second and looks again, skipping the
        // registry checks.
        if (state == Task::PAUSE) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (!registered) return ServerEventWait::kRemoved;
        if (entry.pause) return ServerEventWait::kPaused;

        Clock::time_point now = Clock::now();
        if (pending < lowest) {
            lowest = pending;
            since = now;
        } else if (now - since >= std::chrono::seconds(stuck_seconds)) {
            return ServerEventWait::kStuck;
        }
        if (now - logged >= std::chrono::seconds(1)) {
            TW_DEBUG(component, "Wait for workers (still %zu pending server events).\n", pending);
            logged = now;
        }
        // Returns when a worker reports work done after work_generation was read, or after at most
        // a second.
        events.AwaitWork(&task, work_generation, 1);
    }
}

}  // namespace

ServerEventWait WaitForServerEvents(Task& task, EventManager& events, uint64_t sess_id, unsigned stuck_seconds,
                                    const char* component) {
    return Logged(Wait(task, events, sess_id, stuck_seconds, component), sess_id, component);
}
