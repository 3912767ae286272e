// What the two event pullers (the syncer and the progress syncer) share as
// tasks: the abort flag that their channels watch, the form of their server
// requests, and the task loop: while running, each turn picks the next piece
// of work (PrepareNextPass; none ready: a wait of a second), runs one pass
// (RunPass) and waits as HandleError's action says; paused, it checks again
// every second; stopped, it logs where it was (LogStop) and ends.
//
// Thread safety: Pause, Stop and Resume run on the control thread; they write
// only the abort flag, always through std::atomic_ref (the task's channel
// reads it the same way), before changing the task state. Everything else
// is the task's own thread's.
#pragma once

#include "base/task.h"
#include "protocol/server_session.h"
#include "sync/sync_error_table.h"

// The limits of a puller's requests: the session's defaults, with a
// deadline of ten minutes. One thread pulls every session in turn, so a
// server that holds a pull open (notices for ever, a trickle) delays the
// sessions of every other connection by at most this much per pass; a
// page of change records never takes a working server that long.
SessionLimits PullSessionLimits();

class PullTask : public Task {
public:
    // Pause and Stop raise the abort flag, so that a request in flight ends
    // within about a second; Resume lowers it.
    int Pause() override;
    int Resume() override;
    int Stop() override;

    // The loop described above; a task adds to it only through the hooks.
    void DoTask() final;

protected:
    // `make_form` builds the task's request form around its abort flag;
    // the waits are in seconds.
    PullTask(SessionForm (*make_form)(int* abort_flag), const SessionLimits& limits, unsigned short_wait,
             unsigned long_wait, const char* component);

    // The loop's hooks, all on the task's thread. LogStart: once, as the
    // loop begins. PrepareNextPass: whether the next piece of work was
    // found and is ready. RunPass: the pass over it, with its result code.
    // HandleError: what that result means for the next pass. LogStop: once,
    // as the loop ends on a stop.
    virtual void LogStart() {}
    virtual bool PrepareNextPass() = 0;
    virtual int RunPass() = 0;
    virtual tw_sync::SyncAction HandleError(int err) = 0;
    virtual void LogStop() = 0;

    // The wait after a pass, in seconds, by HandleError's action: none for
    // kGoOn, the long wait for kLongWait, the short one for the others
    // (kUnexpected is logged as critical first).
    unsigned WaitFor(tw_sync::SyncAction action);

    int abort_flag = 0;
    SessionForm form;

private:
    unsigned short_wait_;
    unsigned long_wait_;
    const char* component_;
};
