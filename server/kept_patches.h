// The patches clients uploaded, kept so that a download from the same base
// version to the same new version is served those very bytes instead of a
// patch computed again from the whole new file.
//
// A kept patch turns blob `base` into blob `target`; it is named by that
// pair, "<base>-<target>" in its folder, and is correct for as long as both
// blobs exist (a blob id is never used for other content). It goes when
// either blob goes (ForgetBlob), when the bounds make room for a newer one
// (least recently kept or served first), and at start: the files are not
// flushed, so a crash may leave one half-written under its final name.
//
// A patch is lent by a hard link (a copy where links are refused): the
// borrower's file outlives the patch's eviction, so a download that pinned
// it under a resume token can be resumed however the shelf changes.
//
// Thread safety: every operation takes `mutex_`, a leaf lock (the view
// calls in without holding its own). Invariant: `bytes_` is the sum of the
// sizes in `by_pair_`, at most `max_bytes_`, and `by_pair_` holds at most
// `max_count_` entries, each with its file in the folder.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tw_server {

class KeptPatches {
public:
    // A shelf of at most `max_count` patches and `max_bytes` bytes (0: keeps
    // none) in `dir`; `temp_dir` is on the same file system.
    KeptPatches(std::string dir, std::string temp_dir, uint64_t max_count, uint64_t max_bytes);

    // Creates the folder, emptied. 0, or -1 with `error`.
    int Open(std::string& error);

    // Keeps the patch in file `patch` (left where it is) as the way from
    // `base` to `target`, making room by evicting older ones. False when it
    // is not kept (too big, bounds of 0, or a file error).
    bool Keep(uint64_t base, uint64_t target, const std::string& patch);

    // Makes `to` a file holding the kept patch from `base` to `target`;
    // `size` is its length. False when none is kept.
    bool Lend(uint64_t base, uint64_t target, const std::string& to, uint64_t& size);

    // Drops every patch from or to `blob`.
    void ForgetBlob(uint64_t blob);

    uint64_t count() const;
    uint64_t bytes() const;

private:
    using Pair = std::pair<uint64_t, uint64_t>;
    struct Kept {
        uint64_t size = 0;
        std::list<Pair>::iterator age;  // its place in `ages_`
    };

    std::string PathOf(const Pair& pair) const;
    // REQUIRES: mutex_ held.
    void DropLocked(std::map<Pair, Kept>::iterator it);

    const std::string dir_;
    const std::string temp_dir_;
    const uint64_t max_count_;
    const uint64_t max_bytes_;

    mutable std::mutex mutex_;  // guards by_pair_, ages_, bytes_, counter_
    std::map<Pair, Kept> by_pair_;
    std::list<Pair> ages_;  // least recently kept or lent first
    uint64_t bytes_ = 0;
    uint64_t counter_ = 0;  // names of files on their way in
};

// Makes `to` the same file as `from` by a hard link, or a copy of it where
// the file system refuses links. 0 or errno.
int LinkOrCopy(const std::string& from, const std::string& to);

}  // namespace tw_server
