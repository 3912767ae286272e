#include "server/change_signal.h"

#include <sys/eventfd.h>

namespace tw_server {

void ChangeSignal::Add(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.insert(fd);
}

void ChangeSignal::Remove(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.erase(fd);
}

void ChangeSignal::Notify() {
    std::lock_guard<std::mutex> guard(lock_);
    // An eventfd counter only grows; a full one (never in practice) is
    // readable anyway, which is all a waiter looks at.
    for (int fd : waiters_) eventfd_write(fd, 1);
}

}  // namespace tw_server
