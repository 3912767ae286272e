#include "session/transfer_meter.h"

#include <chrono>

namespace {

// A reading every fraction of a second (status --watch, several callers)
// would only crowd the window: points are kept at most this many per session.
constexpr size_t kMaxPoints = 512;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TransferMeter& TransferMeter::getInstance() {
    static TransferMeter meter(SteadyMs);
    return meter;
}

TransferMeter::TransferMeter(Clock clock_) : clock(std::move(clock_)) {}

void TransferMeter::Prune(Session& s, int64_t now) {
    while (!s.points.empty() && s.points.front().at_ms < now - kWindowMs) s.points.pop_front();
    while (s.points.size() > kMaxPoints) s.points.pop_front();
}

void TransferMeter::MovedLocked(uint64_t sess_id, uint64_t bytes, int64_t now) {
    Session& s = sessions[sess_id];
    s.moved += bytes;
    s.points.push_back(Point{now, s.moved});
    Prune(s, now);
}

void TransferMeter::Moved(uint64_t sess_id, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    MovedLocked(sess_id, bytes, clock());
}

void TransferMeter::Observe(uintptr_t worker, uint64_t sess_id, const std::string& item, uint64_t done) {
    std::lock_guard<std::mutex> guard(lock);
    Reading& last = workers[worker];
    uint64_t grown = done;
    if (last.sess_id == sess_id && last.item == item && done >= last.done) grown = done - last.done;
    last.sess_id = sess_id;
    last.item = item;
    last.done = done;
    // A reading with nothing new is still a point: it is the baseline the
    // next bytes are measured from.
    MovedLocked(sess_id, grown, clock());
}

void TransferMeter::Idle(uintptr_t worker) {
    std::lock_guard<std::mutex> guard(lock);
    workers.erase(worker);
}

void TransferMeter::Committed(uint64_t sess_id, uint64_t size) {
    std::lock_guard<std::mutex> guard(lock);
    Session& s = sessions[sess_id];
    s.files_synced += 1;
    s.bytes_synced += size;
}

TransferMeter::Figures TransferMeter::Read(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    Figures f;
    auto it = sessions.find(sess_id);
    if (it == sessions.end()) return f;
    Session& s = it->second;
    const int64_t now = clock();
    Prune(s, now);
    f.files_synced = s.files_synced;
    f.bytes_synced = s.bytes_synced;
    // The rate is measured from the last reading before bytes began to move
    // inside the window: readings of a quiet spell (a file being hashed
    // before its upload, a worker between items) would otherwise spread a
    // transfer that just started over the whole window, and a 2 GiB upload
    // moving at full speed would show a fraction of it and hours left.
    if (s.points.size() >= 2) {
        size_t base = 0;
        while (base + 1 < s.points.size() && s.points[base + 1].moved == s.points.front().moved) ++base;
        const Point& from = s.points[base];
        if (now > from.at_ms) {
            const uint64_t rise = s.moved - from.moved;
            f.speed = static_cast<uint64_t>(static_cast<long double>(rise) * 1000.0L /
                                            static_cast<long double>(now - from.at_ms));
        }
    }
    return f;
}

void TransferMeter::Forget(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    sessions.erase(sess_id);
    for (auto it = workers.begin(); it != workers.end();)
        it = it->second.sess_id == sess_id ? workers.erase(it) : std::next(it);
}
