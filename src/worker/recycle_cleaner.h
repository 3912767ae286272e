// The task that empties the sessions' recycle bins. A server removal moves
// the local item into the session's bin (".CorvexaWorkingDirectory/
// #CorvRecycle") with a row in the recycle table of its file event
// database, and lowers the session's `recycle_time` to the oldest pending
// item; a download can take identical content back from there meanwhile.
// The cleaner visits one session per pass, in id order and round again, and
// in a session whose oldest item is at least the retention old (30 minutes)
// removes every first-level item recycled that long ago.
//
// An item in the bin without a row (the process ended between the move and
// its row) is purged the same retention after its move, told by its change
// time.
//
// Failures never block the bin: every due item is tried (a link or special
// file is unlinked itself); only the rows of items actually removed, and the
// rows below them, are dropped; a row whose path could leave the bin (empty,
// "/", "..") is refused and dropped without touching the disk. The session's
// `recycle_time` becomes the oldest time left (0 for an empty table), read
// again after it is written so that an item recycled meanwhile is not
// forgotten. A pass with a failure returns -1 and the session is tried again
// on its next turn.
//
// Thread safety: the task runs on its own thread on a copy of the session's
// registry entry. The file event database and the registry take their own
// locks; `abort_flag` is written by other threads (Pause, Stop) and not read
// by the cleaner, which does no network work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/task.h"
#include "base/ustring.h"
#include "session/registry.h"

class RecycleCleaner : public Task {
public:
    struct Context {
        Registry::Entry entry;  // the session being served; its id is where the next pass goes on
        void clear() { entry.clear(); }
    };

    struct Options {
        Registry* registry = nullptr;      // null: the process-wide registry
        std::function<uint32_t()> clock;   // seconds since 1970; null: the system clock
        uint32_t retention_seconds = 1800;
    };

    RecycleCleaner();
    explicit RecycleCleaner(const Options& options);
    ~RecycleCleaner() override;
    RecycleCleaner(const RecycleCleaner&) = delete;
    RecycleCleaner& operator=(const RecycleCleaner&) = delete;

    int Pause() override;
    int Resume() override;
    int Stop() override;
    void DoTask() override;

    // The next session after the one in the context: 0 with its copy in the
    // context, -1 (context cleared) when there is none.
    int UpdateContext();
    // One purge of the session in the context: 0 when nothing was due or
    // everything due went, -1 when something could not be removed.
    int Rotate();
    // Removes the first-level items of the session's bin that no recycle
    // row names once they are the retention old (by their change time,
    // which the move into the bin set): 0, or -1 when something could not
    // be looked at or removed. Looks at most once a minute per session.
    int PurgeUnrecorded();
    // The session's recycle folder.
    ustring GetRecycleBinDir() const;

    const Context& GetContext() const { return context; }

private:
    uint32_t Now() const;
    Registry& Sessions();

    Options options;
    Context context;
    int abort_flag = 0;
    // Per session id, when PurgeUnrecorded last looked (the cleaner's
    // thread only).
    std::map<uint64_t, uint32_t> last_unrecorded_look;
};
