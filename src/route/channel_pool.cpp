/*
 * Keeps a fixed set of route channels and lends them out as ChannelStat slots, all under one
 * mutex. Idle slots sit in a heap ordered by ChannelStat's comparison; lent ones sit in a list.
 * pop takes the heap top and moves it to the lent list, while push and update find a lent slot by
 * its channel and generation. reset freezes lending, waits until every lent slot has come back,
 * then closes and replaces all channels. It also bumps the generation, so slots from before the
 * reset no longer match. return_signal wakes waiters when a slot comes back, and freeze_signal
 * wakes them when a reset ends.
 */
#include "route/channel_pool.h"

#include <algorithm>
#include <chrono>

#include "base/logger.h"
#include "route/route_channel.h"

namespace {

const char* const kComponent = "connection_debug";

}  // namespace

ChannelPool::ChannelPool(size_t size, const ProxyInfo* proxy, const TunnelInfo* tunnel) {
    reset(size, proxy, tunnel);
}

ChannelPool::~ChannelPool() {
    // Blocks until every lent slot has been pushed back, then closes all channels.
    reset(0, nullptr, nullptr);
}

bool ChannelPool::WaitForIdleSlot(std::unique_lock<std::mutex>& lk, const std::function<bool()>* stop) {
    for (;;) {
        // Checked each round, so with a stop callback the stop condition is tested again at least
        // about once a second.
        if (stop != nullptr && (*stop)()) return false;
        std::condition_variable* signal = nullptr;
        // During a reset no slot is handed out, even when some are idle.
        if (freeze_mode) {
            signal = &freeze_signal;
        } else if (ready_q.empty()) {
            signal = &return_signal;
        } else {
            return true;
        }
        if (stop != nullptr) {
            signal->wait_for(lk, std::chrono::seconds(1));
        } else {
            signal->wait(lk);
        }
    }
}

ChannelStat ChannelPool::TakeTop() {
    std::pop_heap(ready_q.begin(), ready_q.end());
    ChannelStat slot = ready_q.back();
    ready_q.pop_back();
    in_use_q.push_back(slot);
    return slot;
}

ChannelStat ChannelPool::pop() {
    std::unique_lock<std::mutex> lk(lock);
    // Without a stop callback the wait can only return true, so its result is not needed.
    WaitForIdleSlot(lk, nullptr);
    return TakeTop();
}

bool ChannelPool::pop(ChannelStat& slot, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lk(lock);
    // An empty std::function counts as no callback, and the wait then never gives up.
    if (!WaitForIdleSlot(lk, stop ? &stop : nullptr)) return false;
    slot = TakeTop();
    return true;
}

std::list<ChannelStat>::iterator ChannelPool::FindLent(const ChannelStat& slot) {
    return std::find_if(in_use_q.begin(), in_use_q.end(), [&](const ChannelStat& lent) {
        // The generation must match too, so a slot lent before a reset cannot match a channel
        // created after it.
        return lent.channel == slot.channel && lent.generation == slot.generation;
    });
}

void ChannelPool::push(const ChannelStat& slot) {
    {
        std::lock_guard<std::mutex> lk(lock);
        auto it = FindLent(slot);
        // A slot that is not on the lent list, such as one pushed twice, is ignored.
        if (it == in_use_q.end()) return;
        // Only the expiry is taken from the caller's copy; the rest comes from the pool's own
        // record.
        it->expire = slot.expire;
        ready_q.push_back(*it);
        std::push_heap(ready_q.begin(), ready_q.end());
        in_use_q.erase(it);
    }
    // Poppers and a waiting reset share this condition; each must see it.
    return_signal.notify_all();
}

int ChannelPool::update(const ChannelStat& slot) {
    std::lock_guard<std::mutex> lk(lock);
    auto it = FindLent(slot);
    // Unknown slots are ignored, and the result is always 0.
    if (it != in_use_q.end()) it->expire = slot.expire;
    return 0;
}

void ChannelPool::reset(size_t size, const ProxyInfo* proxy, const TunnelInfo* tunnel) {
    TW_INFO(kComponent, "reset channel pool with capacity %zu\n", size);
    std::unique_lock<std::mutex> lk(lock);
    // Another reset first: its freeze is not ours to end.
    while (freeze_mode) freeze_signal.wait(lk);
    freeze_mode = true;
    while (ready_q.size() < total_size) return_signal.wait(lk);

    for (ChannelStat& slot : ready_q) slot.channel->Close();
    ready_q.clear();
    owned.clear();

    ++generation;
    // Server features and the admission record belong to the old channels, so they start over.
    server_features.clear();
    admission_record = AdmissionRecord{};
    total_size = size;
    for (size_t i = 0; i < size; ++i) {
        owned.push_back(MakeRouteChannel(proxy, tunnel));
        ChannelStat slot;
        slot.channel = owned.back().get();
        slot.generation = generation;
        ready_q.push_back(slot);
    }
    // All slots are expired, so any order is a heap.
    freeze_mode = false;
    lk.unlock();
    // Both signals are needed: other resets wait on freeze_signal, and poppers wait on either one.
    freeze_signal.notify_all();
    return_signal.notify_all();
}

bool ChannelPool::isConnected2() {
    std::lock_guard<std::mutex> lk(lock);
    // Among idle slots only the heap top is checked; any lent slot that is not expired also
    // counts.
    if (!ready_q.empty() && ready_q.front().expire != ChannelStat::kExpired) return true;
    return std::any_of(in_use_q.begin(), in_use_q.end(),
                       [](const ChannelStat& slot) { return slot.expire != ChannelStat::kExpired; });
}

size_t ChannelPool::idleCount() {
    std::lock_guard<std::mutex> lk(lock);
    return ready_q.size();
}

size_t ChannelPool::inUseCount() {
    std::lock_guard<std::mutex> lk(lock);
    return in_use_q.size();
}

size_t ChannelPool::totalSize() {
    std::lock_guard<std::mutex> lk(lock);
    return total_size;
}

void ChannelPool::setServerFeatures(std::vector<std::string> features) {
    std::lock_guard<std::mutex> guard(lock);
    server_features = std::move(features);
}

std::vector<std::string> ChannelPool::serverFeatures() {
    std::lock_guard<std::mutex> guard(lock);
    return server_features;
}

void ChannelPool::noteAdmission(int result, int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    bool failing = result < 0;
    // since marks when the result last switched between failing and succeeding. For example,
    // results 0, 0, -5 at times 10, 20, 30 leave since at 10, then 10, then 30.
    if (!admission_record.tried || failing != (admission_record.last_result < 0)) admission_record.since = now;
    admission_record.tried = true;
    // Every non-negative result is stored as 0.
    admission_record.last_result = failing ? result : 0;
}

AdmissionRecord ChannelPool::admission() {
    std::lock_guard<std::mutex> guard(lock);
    return admission_record;
}

uint64_t ChannelPool::getGeneration() {
    std::lock_guard<std::mutex> guard(lock);
    return generation;
}
