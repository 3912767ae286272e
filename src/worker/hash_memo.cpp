/*
 * Implements HashMemo. Hash returns the kept hash when the path matches and the file's stat
 * identity is unchanged. Otherwise it clears the memo and reads the file through the Reader. It
 * keeps that result only when the read succeeded on a regular file whose stat did not change
 * across the read and whose change time was already settled.
 */
#include "worker/hash_memo.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

timespec RealNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

HashMemo::HashMemo() : HashMemo(RealNow) {}

HashMemo::HashMemo(Clock clock) : clock_(std::move(clock)) {}

void HashMemo::Clear() {
    kept_ = false;
    path_.clear();
    hash_.clear();
}

int HashMemo::Hash(const ustring& path, const Reader& read, ustring& hash) {
    struct stat before {};
    const bool stated = stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    if (stated && kept_ && path_ == path && SameFile(before, seen_)) {
        hash = hash_;
        return 0;
    }
    Clear();
    const timespec started = clock_();
    const int rc = read(path, hash);
    if (rc != 0 || !stated) return rc;
    struct stat after {};
    if (stat(path.c_str(), &after) != 0 || !SameFile(before, after)) return rc;
    // For example, with a change time of 100 a read starting at 102 is not kept (100+2 >= 102),
    // while one starting at 103 is kept.
    if (before.st_ctim.tv_sec + kSettledSeconds >= started.tv_sec) return rc;
    kept_ = true;
    path_ = path;
    seen_ = after;
    hash_ = hash;
    return rc;
}
