/*
 * Keeps one timestamp per session in a map behind `lock`: Mark overwrites it, Last reads it (0
 * when absent) and Forget drops it.
 */
#include "session/uptodate_times.h"

UpToDateTimes& UpToDateTimes::getInstance() {
    static UpToDateTimes instance;
    return instance;
}

void UpToDateTimes::Mark(uint64_t sess_id, int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    times[sess_id] = now;
}

int64_t UpToDateTimes::Last(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = times.find(sess_id);
    return it == times.end() ? 0 : it->second;
}

void UpToDateTimes::Forget(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    times.erase(sess_id);
}
