/*
 * Keeps at most one mark per session: Found overwrites it, Stored clears it only for the same
 * path, and Current drops a stale one when asked.
 */
#include "session/disk_shortages.h"

DiskShortages& DiskShortages::getInstance() {
    static DiskShortages shortages;
    return shortages;
}

void DiskShortages::Found(uint64_t sess_id, const std::string& path, int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    marks[sess_id] = Mark{path, now};
}

void DiskShortages::Stored(uint64_t sess_id, const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = marks.find(sess_id);
    if (it != marks.end() && it->second.path == path) marks.erase(it);
}

std::string DiskShortages::Current(uint64_t sess_id, int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = marks.find(sess_id);
    if (it == marks.end()) return "";
    // A clock set back leaves the mark fresh until it is renewed or stored.
    if (now - it->second.at > kFreshSeconds) {
        marks.erase(it);
        return "";
    }
    return it->second.path;
}

void DiskShortages::Forget(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    marks.erase(sess_id);
}
