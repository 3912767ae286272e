// Wakes the held pulls waiting on one view when a commit changes it.
//
// A waiter owns an eventfd for the length of its wait and sleeps in poll()
// on it together with its socket, so it costs no CPU until something
// happens: a change of the view, the server stopping, or the peer hanging
// up. Notify writes to every registered eventfd of the view and to no other
// view's, so a change wakes only the waits that could care.
//
// Thread safety: every member may be called from any thread; `lock_` guards
// `waiters_` and is a leaf lock (held only around the set and the writes).
#pragma once

#include <mutex>
#include <set>

namespace tw_server {

class ChangeSignal {
public:
    // `fd` (an eventfd) is written to at every Notify until Remove.
    void Add(int fd);
    void Remove(int fd);
    void Notify();

private:
    std::mutex lock_;
    std::set<int> waiters_;
};

}  // namespace tw_server
