// Sends the notices for the UI on a thread of its own, so that a UI that is
// slow, absent or does not read never holds up the thread that reports:
// reporting queues the notice (notice_queue.h says what is dropped when the
// queue is full) and returns.
//
// Thread safety: Post and dropped may be called from any thread at any
// time. Start and Stop are called by the one thread that owns the sender
// (the daemon's link and unlink), never at the same time. The sending
// thread touches only `queue_` (which has its own lock), `send_` and
// `reported_`, which no other thread touches while it runs.
//
// One thread sends, in queue order, so the notices of one path reach the
// UI in the order they were posted; each on its own connection, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "session/notice_queue.h"
#include "value/pobject.h"

class NoticeSender {
public:
    // Sends one notice: 0 when it reached the UI, -1 otherwise (logged by
    // the function itself).
    using SendFunction = std::function<int(const PObject&)>;

    NoticeSender(size_t capacity, SendFunction send);
    ~NoticeSender();
    NoticeSender(const NoticeSender&) = delete;
    NoticeSender& operator=(const NoticeSender&) = delete;

    // Starts the sending thread; false when it runs already or cannot start.
    bool Start();
    // Refuses further notices, lets the one being sent finish (its own
    // timeouts bound it), discards the queued ones (counted as dropped) and
    // joins the thread. Nothing happens when it is not running.
    void Stop();
    // Queues `notice`; false when the sender is not running (the caller then
    // sends it itself).
    bool Post(PObject notice);

    // Notices dropped so far: by a full queue, or discarded at Stop.
    uint64_t dropped() const { return queue_.dropped(); }
    bool running() const { return thread_.joinable(); }

private:
    void Run();

    NoticeQueue queue_;
    SendFunction send_;
    std::thread thread_;     // touched by Start and Stop only
    uint64_t reported_ = 0;  // drops already logged; the sending thread's own
};
