// A session's items that keep failing for a reason of their own (a name the
// local file system or the server refuses, a file without permission), kept
// in a small database of their own beside the file event database.
//
// An item is one path and one side: the server's change of a path and the
// local change of the same path are two items. Its row remembers the event
// as last tried, the failure (the result code, the errno or server code
// behind it and the reason in words), how many times in a row it failed
// that way, and the earliest time it is tried again by itself.
//
// An item counts as set aside once `set_aside` is true: its event has left
// the session's event queue (so that it no longer holds up the pulls and the
// other changes), and this row alone remembers that the change is still to
// be carried out. That is why the rows are durable: a set-aside server
// change is not pulled again after a restart, since the sync id has moved on.
//
// Every row is also held in memory, so the lookups that every event makes
// cost no database access; the database is written through on each change.
//
// Thread safety: every operation takes `mutex`, which guards `rows` and the
// connection; a leaf lock (nothing else is called while it is held but
// SQLite).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "base/ustring.h"
#include "event/event.h"

class SetAsideList {
public:
    struct Item {
        Event event;            // the event as last tried; its path and side are the key
        int code = 0;           // the daemon result code of the failure
        int64_t cause = 0;      // the errno or the server's code behind it, or 0
        ustring reason;         // the failure in words
        uint32_t failures = 0;  // identical failures in a row
        uint64_t since = 0;     // unix seconds of the first of them
        uint64_t next_try = 0;  // unix seconds: the earliest retry of its own accord
        bool set_aside = false;

        bool server() const { return event.isServerEvent(); }
        // Whether `other` is the same failure (code and cause).
        bool SameFailure(int other_code, int64_t other_cause) const {
            return code == other_code && cause == other_cause;
        }
    };

    SetAsideList() = default;
    ~SetAsideList();
    SetAsideList(const SetAsideList&) = delete;
    SetAsideList& operator=(const SetAsideList&) = delete;

    // Opens (creating when needed) the database at `location` and reads
    // every row: 0, or -1. A second call is a no-op.
    int Open(const ustring& location);
    void Close();

    // 1 and the item of `path` on that side, or 0 when there is none.
    int Get(const ustring& path, bool server, Item& out);
    // Stores the item (replacing the one of its path and side): 0 or -1 (the
    // memory is left as it was when the database refuses).
    int Put(const Item& item);
    // Forgets the item of `path` on that side: 0 (also when there was none)
    // or -1.
    int Remove(const ustring& path, bool server);
    // Every item, set aside or not, in path order (the local one first).
    std::vector<Item> All();
    size_t SetAsideCount();

    // Set-aside items to be tried again now: those whose next try has come
    // (`now` in unix seconds), or, with `prefix`, every one at or below that
    // path ("/" for all). Each taken item's next try moves to `now` +
    // `hold` seconds, so that it is not taken again before its attempt has
    // had time to report.
    std::vector<Item> TakeDue(uint64_t now, uint64_t hold);
    std::vector<Item> TakeBelow(const ustring& prefix, uint64_t now, uint64_t hold);
    // 1 and the item of `path` on that side when it is set aside, taken as
    // above; 0 otherwise.
    int TakeOne(const ustring& path, bool server, uint64_t now, uint64_t hold, Item& out);

private:
    using Key = std::pair<std::string, bool>;  // path, server side
    // Stores one item's row.
    int WriteLocked(const Item& item) REQUIRES(mutex);
    // Reads every row into `rows`.
    int ReadAllLocked() REQUIRES(mutex);

    Mutex mutex;
    std::map<Key, Item> rows GUARDED_BY(mutex);
    sqlite3* db GUARDED_BY(mutex) = nullptr;
};
