/*
 * Wraps Channel's reads and writes to count bytes, enforce optional byte budgets and pace reads to
 * a rate. Cut marks the channel, sets both budgets to -1 and closes it, so every later call fails
 * with ERR_IO.
 */
#include "server/metered_channel.h"

#include <algorithm>
#include <thread>

namespace tw_server {

int MeteredChannel::Cut() {
    cut_ = true;
    read_budget_ = write_budget_ = -1;
    Close();
    return ERR_IO;
}

void MeteredChannel::SetReadRate(uint64_t bytes_per_second) {
    read_rate_ = bytes_per_second;
    rate_start_bytes_ = bytes_read_;
    rate_start_ = std::chrono::steady_clock::now();
}

int MeteredChannel::Read(char* buf, size_t len, size_t& total) {
    total = 0;
    if (cut_) return ERR_IO;
    if (read_rate_ != 0) {
        // A tenth of a second's worth at a time, each piece read only once
        // the time for the bytes before it has passed.
        len = std::min<size_t>(len, std::max<uint64_t>(1, read_rate_ / 10));
        // The due time is when the bytes read since SetReadRate would have taken at the rate. At
        // 1000 bytes a second, pieces are 100 bytes, and with 300 read the next piece waits until
        // 0.3 s after the start.
        const auto due = rate_start_ + std::chrono::microseconds((bytes_read_ - rate_start_bytes_) * 1000000 / read_rate_);
        std::this_thread::sleep_until(due);
    }
    // The budget is compared with the requested length. Such a read asks only for the remaining
    // budget, then cuts whatever it received.
    if (read_budget_ >= 0 && len > static_cast<uint64_t>(read_budget_)) {
        size_t allowed = static_cast<size_t>(read_budget_);
        if (allowed > 0) {
            int ret = Channel::Read(buf, allowed, total);
            bytes_read_ += total;
            if (ret < 0) return ret;
        }
        return Cut();
    }
    int ret = Channel::Read(buf, len, total);
    bytes_read_ += total;
    if (read_budget_ >= 0) read_budget_ -= static_cast<int64_t>(total);
    return ret;
}

int MeteredChannel::Write(const char* buf, size_t len) {
    if (cut_) return ERR_IO;
    if (write_budget_ >= 0 && len > static_cast<uint64_t>(write_budget_)) {
        size_t allowed = static_cast<size_t>(write_budget_);
        if (allowed > 0 && Channel::Write(buf, allowed) == 0) bytes_written_ += allowed;
        FlushWrite(0);
        return Cut();
    }
    int ret = Channel::Write(buf, len);
    if (ret == 0) {
        bytes_written_ += len;
        if (write_budget_ >= 0) write_budget_ -= static_cast<int64_t>(len);
    }
    return ret;
}

}  // namespace tw_server
