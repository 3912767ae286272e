#include "session/notice_queue.h"

#include <utility>

NoticeQueue::NoticeQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool NoticeQueue::Droppable(const PObject& notice) {
    const ustring& kind = notice["notify"].asString();
    return kind == "syncing_file" || kind == "recent_file";
}

void NoticeQueue::Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
}

bool NoticeQueue::Push(PObject notice) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!open_) return false;
        if (queue_.size() >= capacity_) {
            auto oldest = queue_.begin();
            while (oldest != queue_.end() && !Droppable(*oldest)) ++oldest;
            if (oldest != queue_.end()) {
                queue_.erase(oldest);
                ++dropped_;
            } else if (Droppable(notice)) {
                ++dropped_;
                return true;
            }
        }
        queue_.push_back(std::move(notice));
    }
    queued_.notify_one();
    return true;
}

bool NoticeQueue::Pop(PObject& notice) {
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.wait(lock, [this] { return !open_ || !queue_.empty(); });
    if (!open_) return false;
    notice = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void NoticeQueue::Close() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
        dropped_ += queue_.size();
        queue_.clear();
    }
    queued_.notify_all();
}

uint64_t NoticeQueue::dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

size_t NoticeQueue::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}
