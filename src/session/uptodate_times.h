// When each session was last found up to date: the puller marks a session
// whenever a pull finds nothing new and nothing pending, and the status
// report reads the marks. A session never found so has no mark.
//
// Thread safety: every method takes `lock`, which guards `times` and is
// never held while anything else is locked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class UpToDateTimes {
public:
    static UpToDateTimes& getInstance();

    // Records `now` (unix seconds) for `sess_id`.
    void Mark(uint64_t sess_id, int64_t now);
    // The last mark of `sess_id`, or 0 when it has none.
    int64_t Last(uint64_t sess_id);
    // Forgets `sess_id` (a removed session).
    void Forget(uint64_t sess_id);

private:
    std::mutex lock;
    std::map<uint64_t, int64_t> times;  // guarded by `lock`
};
