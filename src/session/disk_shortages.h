// Which sessions lately found no room on their disk for a download: the
// worker marks the session and the path when a download fails for a full
// disk, and the status report reads the mark. A download that fails that way
// drops its partial body, so the disk has room again between attempts and a
// look at the free space alone would show the session as merely syncing,
// with no reason, for as long as the file does not fit.
//
// A mark is fresh for `kFreshSeconds` (the worker retries a full disk much
// sooner, renewing it) and goes when the same path is stored, or with its
// session.
//
// Thread safety: every method takes `lock`, which guards `marks` and is
// never held while anything else is locked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class DiskShortages {
public:
    static constexpr int64_t kFreshSeconds = 120;

    static DiskShortages& getInstance();

    // A download of `path` in `sess_id` found the disk full at `now` (unix
    // seconds).
    void Found(uint64_t sess_id, const std::string& path, int64_t now);
    // `path` of `sess_id` was stored: a mark for it goes.
    void Stored(uint64_t sess_id, const std::string& path);
    // The path of `sess_id`'s fresh mark at `now`, or "" when it has none.
    std::string Current(uint64_t sess_id, int64_t now);
    // Forgets `sess_id` (a removed session).
    void Forget(uint64_t sess_id);

private:
    struct Mark {
        std::string path;
        int64_t at = 0;
    };
    std::mutex lock;
    std::map<uint64_t, Mark> marks;  // guarded by `lock`
};
