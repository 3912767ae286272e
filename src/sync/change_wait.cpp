/*
 * Runs the syncer's held rest. Wait groups the ready sessions by connection and starts one thread
 * per connection running RunHold. It then checks every `check_ms` for a change, for the end of
 * every wait, for Interrupt, for a task state other than RUN, and for a registry snapshot that no
 * longer matches the one taken at the start. RunHold reuses the connection's channel kept in
 * `kept_`, or requests a new one when it has none or its admission has expired. It sends one
 * held_pull request naming each session with its sync id and publishes the result under `lock_`.
 * After the loop, Wait raises every abort flag, joins every thread and gathers the changed ids.
 */
#include "sync/change_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "base/logger.h"
#include "net/error_codes.h"
#include "route/connection_manager.h"
#include "protocol/proto_common.h"
#include "route/route_channel.h"
#include "session/registry.h"
#include "store/file_event_db.h"
#include "store/progress_cache.h"

namespace {

// Log component of every message the held rest writes.
const char* const kComponent = "syncer_debug";

using Clock = std::chrono::steady_clock;
using ull = unsigned long long;

// What a wait was armed for: the sessions with what their requests name,
// and the settings generation of each connection. Any difference means the
// wait watches the wrong things.
using SessionKey = std::tuple<uint64_t, uint64_t, bool, uint64_t, std::string, bool, bool>;
using Snapshot = std::pair<std::vector<SessionKey>, std::vector<std::pair<uint64_t, uint64_t>>>;

// Builds one key per entry in the order GetAll gave them, then one (id, generation) pair per
// distinct connection. Vectors compare element by element, so the same sessions listed in another
// order also count as a difference.
Snapshot Take(const std::vector<Registry::Entry>& entries) {
    Snapshot snap;
    std::vector<uint64_t> conns;
    for (const Registry::Entry& e : entries) {
        snap.first.emplace_back(e.sess_id, e.conn_id, e.pause, e.view_id, e.remote_path.str(), e.recursive,
                                ProgressCache::getInstance().isInProgrssCache(e.sess_id));
        conns.push_back(e.conn_id);
    }
    // Sorted and deduplicated so each connection appears once: sessions on connections 7, 3, 7
    // give the pairs for 3 and then 7.
    std::sort(conns.begin(), conns.end());
    conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
    for (uint64_t id : conns) {
        Connection c;
        // A connection that cannot be fetched or has no pool keeps this value, so its
        // disappearance also changes the snapshot.
        uint64_t generation = UINT64_MAX;  // gone
        if (ConnectionManager::getInstance().get(id, c) == 0 && c.hasPool()) generation = c.getPool()->getGeneration();
        snap.second.emplace_back(id, generation);
    }
    return snap;
}

// The registry as it stands now, compared in Wait's loop against the snapshot the wait was armed
// with.
Snapshot TakeNow() {
    std::vector<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    return Take(entries);
}

}  // namespace

// A channel of one connection kept between rests.
struct ChangeWait::Kept {
    // Built once for the connection's proxy and tunnel, and closed and reopened through
    // RequestChannel when its admission lapses.
    std::unique_ptr<Channel> channel;
    // Wait replaces the whole Kept, channel included, when the pool's generation differs from this
    // one.
    uint64_t generation = 0;     // of the pool's settings it was built for
    Clock::time_point expiry{};  // admitted until then; the epoch: not admitted
};

// One connection's wait during one rest.
struct ChangeWait::Hold {
    // Hold exists only for connections that have at least one ready session, so `sessions.front()`
    // in RunHold is always valid.
    uint64_t conn_id = 0;
    Connection connection;
    // `sessions` and `sync_ids` are parallel: index i of one belongs to index i of the other.
    std::vector<Registry::Entry> sessions;
    std::vector<uint64_t> sync_ids;
    Kept* kept = nullptr;
    // Wait stores 1 here through atomic_ref while the exchange may be reading it through the
    // session form.
    int abort_flag = 0;  // raised by Wait to cut the exchange short
    std::thread thread;
    // Guarded by lock_.
    bool done = false;
    // Below 0 when the admission, the exchange or the answer failed; Wait turns a failed hold into
    // a plain-rest deadline.
    int result = 0;
    std::vector<uint64_t> changed;
};

ChangeWait::ChangeWait(const Options& options) : options_(options) {}

ChangeWait::~ChangeWait() = default;

// The flag stays raised until Wait clears it at its end, so an Interrupt with no Wait running ends
// the next Wait at its first check.
void ChangeWait::Interrupt() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        interrupted_ = true;
    }
    // Wakes Wait's wait_for at once instead of after up to `check_ms`.
    done_.notify_all();
}

// Runs on its connection's own thread and touches only its own Kept. The results reach Wait only
// through the guarded fields of `hold`.
void ChangeWait::RunHold(Hold& hold) {
    Kept& kept = *hold.kept;
    SessionForm form = SyncerSessionForm(&hold.abort_flag);
    form.limits = options_.limits;
    const ConnectionInfo& info = hold.connection.getConnectionInfo();
    int ret = 0;
    // A default expiry is the epoch, which has always passed, so a channel that was closed or
    // never admitted is requested again here.
    if (kept.channel == nullptr || Clock::now() >= kept.expiry) {
        if (kept.channel == nullptr) {
            const ProxyInfo& proxy = hold.connection.getProxyInfo();
            const TunnelInfo& tunnel = hold.connection.getTunnelInfo();
            // The proxy is used only when enabled and given an address, and the tunnel only when
            // enabled.
            kept.channel = MakeRouteChannel(proxy.use_proxy && !proxy.proxy_ip.empty() ? &proxy : nullptr,
                                            tunnel.use_tunnel ? &tunnel : nullptr);
        }
        PObject admitted;
        // The admission uses the view of the first session; every session in the hold shares the
        // connection.
        ret = RequestChannel(*kept.channel, info, hold.sessions.front().view_id, form, &admitted);
        if (ret == 0) {
            hold.connection.setServerFeatures(OfferedFeatures(admitted));
            // A server restarted without it: rest as the plain protocol says.
            if (!hold.connection.offers(kFeatureHeldPull)) ret = ERR_SERVER;
        }
    }
    PObject response;
    std::vector<uint64_t> changed;
    if (ret == 0) {
        PObject request;
        InitRequest(request, "held_pull");
        request["session"] = info.session;
        request["view_id"] = hold.sessions.front().view_id;
        // The server may answer sooner than this; the alive time it returns decides whether the
        // channel is kept.
        request["timeout"] = uint64_t{options_.hold_seconds};
        PObject::vector& list = request["sessions"].asArray();
        for (size_t i = 0; i < hold.sessions.size(); ++i) {
            const Registry::Entry& e = hold.sessions[i];
            PObject item;
            item["id"] = e.sess_id;
            item["view_id"] = e.view_id;
            item["path"] = e.remote_path;
            item["recursive"] = e.recursive;
            item["sync_id"] = hold.sync_ids[i];
            list.push_back(item);
        }
        TW_DEBUG(kComponent, "Syncer: waiting for changes of %zu sessions on connection %llu\n",
                 hold.sessions.size(), (ull)hold.conn_id);
        // Blocks until the server names a change, its own timeout passes, or the abort flag cuts
        // the exchange short.
        ret = RunProtocol(*kept.channel, SCMD_EVT_PULL, request, response, form);
        if (ret == 0 && response.hasMember("error")) {
            TW_ERROR(kComponent, "Syncer: the wait for changes was refused: %s\n",
                     response["error"].toString().c_str());
            ret = ERR_SERVER;
        }
        // An answer without a "changed" array is a protocol failure, not an empty result.
        if (ret == 0 && !response["changed"].isArray()) ret = ERR_PROTO;
        if (ret == 0) {
            uint32_t alive = AliveSeconds(response);
            // An alive time of 0 leaves the epoch, which closes the channel below; 30 keeps it
            // admitted for 30 seconds from now.
            kept.expiry = alive == 0 ? Clock::time_point{} : Clock::now() + std::chrono::seconds(alive);
            // Only the sessions asked about: the answer picks which to pull
            // first, never which exist.
            for (const PObject& id : response["changed"].asArray()) {
                for (const Registry::Entry& e : hold.sessions) {
                    // An id that appears twice in the answer is pushed twice, and a non-integer id
                    // is skipped.
                    if (id.isInteger() && id.asUInt64() == e.sess_id) changed.push_back(e.sess_id);
                }
            }
        }
    }
    // A channel whose exchange failed may still receive its answer later, so it is closed and its
    // expiry reset; the next rest requests a new admission.
    if (ret < 0 || kept.expiry == Clock::time_point{}) {
        kept.channel->Close();
        kept.expiry = {};
    }
    // The flag lives in `hold`, which goes when this rest ends.
    kept.channel->SetFlag(nullptr);
    {
        // Results are published under `lock_` before the notify, so Wait's check under the same
        // lock sees `done` together with them.
        std::lock_guard<std::mutex> guard(lock_);
        hold.done = true;
        hold.result = ret;
        hold.changed = std::move(changed);
    }
    done_.notify_all();
}

// Only the task's thread calls this. `kept_` is not changed between the start of the threads and
// their join, so every `hold->kept` stays valid.
ChangeWait::Outcome ChangeWait::Wait(Task& task, unsigned plain_rest, std::vector<uint64_t>& changed) {
    changed.clear();
    std::vector<Registry::Entry> entries;
    Registry::getInstance().GetAll(entries);
    // The snapshot is taken from the same entries the holds are built from, so any later
    // difference means the holds watch something stale.
    const Snapshot armed = Take(entries);

    std::map<uint64_t, std::unique_ptr<Hold>> holds;
    bool plain = false;
    for (const Registry::Entry& e : entries) {
        // Paused sessions and sessions still in the progress cache are not waited on, and they
        // alone do not shorten the rest.
        if (e.pause || ProgressCache::getInstance().isInProgrssCache(e.sess_id)) continue;
        uint64_t sync_id = 0;
        // A session without an event database or a stored sync id cannot be named in the request,
        // so it gets the plain rest.
        if (!e.event_db || e.event_db->getSyncId(sync_id) < 0) {
            plain = true;
            continue;
        }
        // The first session of a connection creates its Hold and fetches the connection once;
        // later sessions join it.
        std::unique_ptr<Hold>& hold = holds[e.conn_id];
        if (hold == nullptr) {
            hold = std::make_unique<Hold>();
            hold->conn_id = e.conn_id;
            ConnectionManager::getInstance().get(e.conn_id, hold->connection);
        }
        hold->sessions.push_back(e);
        hold->sync_ids.push_back(sync_id);
    }
    for (auto it = holds.begin(); it != holds.end();) {
        // A connection without a pool, or whose server does not offer held_pull, cannot be held,
        // so its sessions fall back to the plain rest.
        if (!it->second->connection.hasPool() || !it->second->connection.offers(kFeatureHeldPull)) {
            plain = true;
            it = holds.erase(it);
        } else {
            ++it;
        }
    }
    // Channels of connections not waited on now are given up.
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Kept channels of connections not waited on in this rest are destroyed now, before new
        // ones are attached.
        it = holds.count(it->first) ? std::next(it) : kept_.erase(it);
    }
    // Returned without starting any thread; `plain` alone does not count as a wait.
    if (holds.empty()) return Outcome::kNotOffered;

    for (auto& [conn_id, hold] : holds) {
        std::unique_ptr<Kept>& kept = kept_[conn_id];
        uint64_t generation = hold->connection.getPool()->getGeneration();
        // A missing entry or a changed settings generation gets a fresh Kept, so an old channel is
        // never used with new settings.
        if (kept == nullptr || kept->generation != generation) {
            kept = std::make_unique<Kept>();
            kept->generation = generation;
        }
        hold->kept = kept.get();
    }
    for (auto& [conn_id, hold] : holds) {
        Hold* h = hold.get();
        // Threads start only after every hold has its Kept, because `kept_[...]` may insert into
        // the map.
        h->thread = std::thread([this, h] { RunHold(*h); });
    }

    // Sessions that cannot be waited on get the plain rest, and so do those
    // of a connection whose wait failed: the others' waits end by then.
    Clock::time_point deadline = plain ? Clock::now() + std::chrono::seconds(plain_rest) : Clock::time_point::max();
    Outcome outcome = Outcome::kTimedOut;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(lock_);
            // Wakes on a notify from RunHold or Interrupt, or after `check_ms` (250 ms by
            // default), then checks every hold.
            done_.wait_for(lk, std::chrono::milliseconds(options_.check_ms));
            bool all_done = true, any_changed = false, any_failed = false;
            for (auto& [conn_id, hold] : holds) {
                all_done = all_done && hold->done;
                any_changed = any_changed || (hold->done && !hold->changed.empty());
                any_failed = any_failed || (hold->done && hold->result < 0);
            }
            // The first failure starts the plain-rest countdown when none runs yet: with
            // `plain_rest` at 60, the other waits get at most 60 seconds more.
            if (any_failed && deadline == Clock::time_point::max()) {
                deadline = Clock::now() + std::chrono::seconds(plain_rest);
            }
            // Any named change ends the rest at once, even while other connections are still
            // waiting.
            if (any_changed) {
                outcome = Outcome::kChanged;
                break;
            }
            if (all_done) {
                outcome = any_failed ? Outcome::kFailed : Outcome::kTimedOut;
                break;
            }
            if (interrupted_) {
                outcome = Outcome::kInterrupted;
                break;
            }
        }
        // Checked outside `lock_`, which is a leaf lock: TakeNow takes the Registry's and
        // ConnectionManager's locks.
        if (task.GetState() != Task::RUN || TakeNow() != armed) {
            outcome = Outcome::kInterrupted;
            break;
        }
        if (Clock::now() >= deadline) {
            outcome = Outcome::kTimedOut;
            break;
        }
    }

    // Every exchange is cut before any join, so the joins together last about as long as the
    // slowest abort rather than the sum of them.
    for (auto& [conn_id, hold] : holds) std::atomic_ref<int>(hold->abort_flag).store(1);
    for (auto& [conn_id, hold] : holds) {
        hold->thread.join();
        // Read without the lock: the join has ended the only writer.
        for (uint64_t id : hold->changed) changed.push_back(id);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Cleared only after the joins, so this Interrupt ends this Wait and not the next one.
        interrupted_ = false;
    }
    // A hold that finished with changes between the last check and the abort still yields
    // kChanged, whatever ended the loop.
    if (outcome == Outcome::kChanged || !changed.empty()) return Outcome::kChanged;
    if (outcome == Outcome::kFailed) {
        TW_INFO(kComponent, "Syncer: the wait for server changes failed; resting as usual\n");
    }
    return outcome;
}
