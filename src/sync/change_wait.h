// The syncer's rest when every session is up to date, on servers that offer
// the "held_pull" extension: instead of sleeping a fixed time and pulling
// every session again, one request per connection names every ready session
// of that connection with its stored sync id, and the server answers as soon
// as one of them has a change (or after a timeout of its choosing).
//
// Each connection's wait runs on a thread of its own and on a channel of its
// own, built for the connection's route beside its pool, so the workers keep
// every pooled channel. The channel is kept between rests for as long as the
// server's "alive" allows; a wait that is cut short (the channel's abort flag)
// closes it, since its answer may still come.
//
// A wait ends early when the task leaves RUN (pause, stop), when the
// sessions change (added, removed, paused, resumed, moved to another
// connection), when a connection's settings are reloaded, or on Interrupt():
// whatever it watched may no longer be what should be watched. These are
// looked at every `check_ms`; an interrupted exchange ends within about a
// second (the channel's abort flag).
//
// Thread safety: Wait runs on the task's thread only; Interrupt may be called
// from any thread. `lock_` guards the waits' results and `interrupted_`; the
// kept channels are touched by Wait and, during one Wait, by each
// connection's thread for its own channel only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "net/channel.h"
#include "protocol/server_session.h"

class ChangeWait {
public:
    struct Options {
        uint32_t hold_seconds = 30;  // asked of the server; it may answer sooner
        unsigned check_ms = 250;     // how often the sessions are looked at meanwhile
        SessionLimits limits;        // the exchange's limits (keep-alives refresh them)
    };

    enum class Outcome {
        kNotOffered,   // no ready session's connection offers the extension
        kChanged,      // the server named sessions that changed (`changed`)
        kTimedOut,     // every wait ended with nothing changed
        kInterrupted,  // the sessions, the settings or the task's state changed
        kFailed,       // a wait failed (a cut connection, a restarted server)
    };

    explicit ChangeWait(const Options& options);
    ~ChangeWait();
    ChangeWait(const ChangeWait&) = delete;
    ChangeWait& operator=(const ChangeWait&) = delete;

    // Waits on every connection that offers the extension. When some ready
    // session's connection does not, the wait ends after `plain_rest`
    // seconds at the latest (those sessions are then pulled as after a plain
    // rest). `changed` receives the ids of the sessions the server named.
    Outcome Wait(Task& task, unsigned plain_rest, std::vector<uint64_t>& changed);

    // Ends the current (or the next) Wait early.
    void Interrupt();

private:
    struct Kept;
    struct Hold;

    void RunHold(Hold& hold);

    const Options options_;
    // Channels kept between rests, by connection id. Touched by Wait, and
    // by the one thread of that connection while a Wait runs.
    std::map<uint64_t, std::unique_ptr<Kept>> kept_;

    std::mutex lock_;  // guards the holds' results and interrupted_; a leaf lock
    std::condition_variable done_;
    bool interrupted_ = false;
};
