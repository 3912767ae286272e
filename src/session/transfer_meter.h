// What each session has moved: the files and bytes whose upload or download
// was committed since the daemon started, and the rate at which bytes moved
// over the last few seconds.
//
// The rate comes from readings of a cumulative byte count per session: each
// reading is a point (time, bytes moved so far), and the speed is the rise
// from the oldest point inside the window (past the readings of a quiet
// spell that opens it, all but the last) to the newest count, divided by the
// time from that point to now. Using "now" rather than the newest point makes
// a stalled transfer's speed fall, and a session with fewer than two points in
// the window has no known speed (0). Readings come from whoever watches the
// transfers (Observe, with a worker's progress on its current item) or from a
// caller that knows the bytes it moved (Moved).
//
// Thread safety: every method takes `lock`, which guards `sessions` and
// `workers`; it is never held while anything else is locked, and the clock is
// called under it (it must not lock anything itself).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class TransferMeter {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;
    static constexpr int64_t kWindowMs = 10000;

    struct Figures {
        uint64_t files_synced = 0;
        uint64_t bytes_synced = 0;
        // Bytes per second over the window; 0 when unknown.
        uint64_t speed = 0;
    };

    // The daemon's meter, on the steady clock.
    static TransferMeter& getInstance();
    explicit TransferMeter(Clock clock);

    // `bytes` more moved for `sess_id`, now.
    void Moved(uint64_t sess_id, uint64_t bytes);
    // A reading of worker `worker`'s progress: `done` bytes of item `item` of
    // `sess_id`. What grew since the worker's last reading of the same item
    // counts as moved now; a new item counts its whole `done`.
    void Observe(uintptr_t worker, uint64_t sess_id, const std::string& item, uint64_t done);
    // Worker `worker` moves nothing now: its next reading starts a new item.
    void Idle(uintptr_t worker);
    // A file of `size` bytes committed for `sess_id`.
    void Committed(uint64_t sess_id, uint64_t size);

    Figures Read(uint64_t sess_id);
    // Forgets `sess_id` (a removed session).
    void Forget(uint64_t sess_id);

private:
    struct Point {
        int64_t at_ms;
        uint64_t moved;  // cumulative
    };
    struct Session {
        uint64_t files_synced = 0;
        uint64_t bytes_synced = 0;
        uint64_t moved = 0;
        std::deque<Point> points;  // oldest first, none older than the window
    };
    struct Reading {
        uint64_t sess_id = 0;
        std::string item;
        uint64_t done = 0;
    };

    void MovedLocked(uint64_t sess_id, uint64_t bytes, int64_t now);
    static void Prune(Session& s, int64_t now);

    Clock clock;
    std::mutex lock;
    std::map<uint64_t, Session> sessions;   // guarded by `lock`
    std::map<uintptr_t, Reading> workers;   // guarded by `lock`
};
