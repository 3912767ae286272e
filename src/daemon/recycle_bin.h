// A session's recycle bin as a user sees it: the items a server removal (or
// a replacement) moved into the session's recycle folder, found by the path
// they came from, and put back there.
//
// The recycle table says where each item came from and when; the recycle
// folder says what is still there and what it is. An item is listed only
// when both know it. Putting one back moves it out of the recycle folder
// through the session's RootedFs (no link followed, nothing replaced) and
// then drops its rows; the detector sees it arrive as any item moved into the
// folder and it syncs as a local change. The rows go only after the move:
// an item in the folder without its rows would never be purged.
//
// Thread safety: none of its own. It runs on the control loop while workers
// and the recycle cleaner use the same folder and table: the database
// serialises its statements, and each move is a single rename, so a purge or
// a worker's copy that loses the race to a restore finds the item gone (and
// a restore that loses to a purge is refused).
#pragma once

#include <cstdint>
#include <vector>

#include "base/ustring.h"
#include "session/registry.h"
#include "store/recycled_item.h"

namespace recycle_bin {

struct ListedItem {
    RecycledItem row;
    bool is_dir = false;
};

// The items of the session's recycle bin that are still in its folder, the
// most recently recycled first: 0, or -1 when the table cannot be read.
int List(const Registry::Entry& entry, std::vector<ListedItem>& items);

// `path` as an event path of the session: itself when it begins with "/"
// and does not lie below the session folder, the part below the folder when
// it does (a full local path), else "/" + `path`. A trailing "/" goes.
ustring ToEventPath(const Registry::Entry& entry, const ustring& path);

// The name beside `path` that the `attempt`-th try of a restore takes when
// the path is taken: "/a/report (restored).txt", then "(restored 2)", ...
// (a folder, or a name without an extension, gets the mark at its end).
ustring RestoredName(const ustring& path, bool is_dir, int attempt);

struct Restored {
    enum Result {
        kRestored,
        kNoSuchItem,  // no item of the bin came from that path
        kRefused,     // the move failed: `error` is its errno
    };
    Result result = kNoSuchItem;
    ustring restored_to;  // the event path it has now
    ustring recycled_as;  // its name in the recycle folder
    bool is_dir = false;
    int error = 0;
};

// Whether the bin holds an item from `origin` (an event path): 1, 0, or -1
// when the table cannot be read.
int Holds(const Registry::Entry& entry, const ustring& origin);

// Puts the most recently recycled item from `origin` back: at `origin`
// (its missing parent folders made) or, when something is there now,
// beside it under the first free RestoredName; then its rows are dropped.
Restored Restore(const Registry::Entry& entry, const ustring& origin);

}  // namespace recycle_bin
