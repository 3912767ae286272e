// The content hash of the last file a worker read, kept while the file shows
// it has not been written since. One event may ask for the hash of the same
// local file several times (the conflict check, the test before the swap,
// the shortcut that looks for the content elsewhere), and for a 1 GiB file
// each read costs seconds.
//
// A kept hash is given again only when the file's device, inode, size,
// modification and change times (to the nanosecond) are those it had before
// and after the read that made it, and its change time lay well before that
// read began (`kSettledSeconds`). Any write, truncation, rename over it or
// change of its mode after that moves the change time forward, and the file
// system stamps it from a clock that lags real time by far less than that
// margin, so an unchanged change time that was already old at the read
// proves the content is the one read. A file written in the seconds before
// the read is never kept: a write in the same clock tick could leave its
// times as they were.
//
// Not thread-safe: each worker owns one.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <functional>

#include "base/ustring.h"

class HashMemo {
public:
    static constexpr time_t kSettledSeconds = 2;
    // Reads `path` and sets `hash`: 0, or negative on failure.
    using Reader = std::function<int(const ustring& path, ustring& hash)>;
    // The real-time clock (injected by tests).
    using Clock = std::function<timespec()>;

    HashMemo();
    explicit HashMemo(Clock clock);

    // The hash of `path`, kept or read with `read`.
    int Hash(const ustring& path, const Reader& read, ustring& hash);
    // Forgets what is kept.
    void Clear();

private:
    Clock clock_;
    bool kept_ = false;
    ustring path_;
    struct stat seen_ {};
    ustring hash_;
};
