// The notices waiting for the UI, between the threads that report them and
// the one thread that sends them (notice_sender.h).
//
// Thread safety: every member may be called from any thread. `mutex_`
// guards `queue_`, `open_` and `dropped_`; it is never held while a notice
// is sent or while another lock is taken.
//
// Invariants:
//  1. Notices leave in the order they came (Pop is first in, first out);
//     dropping one never reorders the others, so the notices of one path
//     keep their order.
//  2. Only progress notices ("syncing_file", "recent_file": Droppable) are
//     ever dropped: when a push finds `capacity` notices queued, the oldest
//     queued progress notice goes (or the new one, when it is a progress
//     notice and none is queued). Other notices (errors, locked and
//     read-only files, held removals) are always queued, so the queue
//     exceeds `capacity` only by those; they come one per failure and are
//     few.
//  3. Push never waits for the consumer: it takes `mutex_` only for a
//     bounded amount of work (a scan for the oldest progress notice).
//  4. `dropped_` counts every notice Push dropped, and those Close
//     discarded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "value/pobject.h"

class NoticeQueue {
public:
    explicit NoticeQueue(size_t capacity);
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    // A notice the queue may drop when it is full.
    static bool Droppable(const PObject& notice);

    // Takes pushes from now on (a new queue is closed).
    void Open();
    // Queues `notice` (see invariant 2); false when the queue is closed
    // (nothing is queued then, and the caller keeps the notice).
    bool Push(PObject notice);
    // Waits until a notice is queued and takes the oldest; false once the
    // queue is closed (what was still queued is discarded and counted).
    bool Pop(PObject& notice);
    // Refuses further pushes, discards what is queued and wakes Pop.
    void Close();

    uint64_t dropped() const;
    size_t size() const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<PObject> queue_;  // guarded by mutex_
    bool open_ = false;          // guarded by mutex_
    uint64_t dropped_ = 0;       // guarded by mutex_
};
