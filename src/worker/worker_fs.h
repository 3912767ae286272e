// The worker's file operations inside a session folder, on full local paths:
// each is carried out through the folder's root-confined operations, so a
// link inside the folder never redirects a write, a rename or a removal
// outside it, and a path outside the folder is refused (-1, errno EXDEV).
//
// Results: 0, or -1 with errno set (FS_ERR_TARGET_EXISTS from
// RenameNoReplace when something is at the target).
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/ustring.h"
#include "fs/file_op.h"

class RootedFs;

namespace worker_fs {

// The event path of `full` below the folder's root ("/" for the root
// itself), or "" when `full` does not lie in the folder.
ustring Relative(const RootedFs& fs, const ustring& full);

// Stat of the item itself; a link is reported as a link.
int Lstat(const RootedFs& fs, const ustring& full, FILE_INFO& info);
int Remove(const RootedFs& fs, const ustring& full);
int Rename(const RootedFs& fs, const ustring& from, const ustring& to);
int RenameNoReplace(const RootedFs& fs, const ustring& from, const ustring& to);
// Swaps the two entries in one step (RootedFs::Exchange).
int Exchange(const RootedFs& fs, const ustring& a, const ustring& b);
int MakeDirectories(const RootedFs& fs, const ustring& full);
int SetModificationTime(const RootedFs& fs, const ustring& full, uint32_t mtime);
// Flushes a regular file's data to the disk.
int SyncFile(const RootedFs& fs, const ustring& full);
// Starts writing a regular file's dirty data to the disk without waiting
// for it (a hint: failure is not reported). A group of files flushed one by
// one afterwards waits for writes already under way instead of starting
// each in turn.
void StartWriteback(const RootedFs& fs, const ustring& full);
// Flushes a directory (its entries) to the disk.
int SyncDirectory(const RootedFs& fs, const ustring& full);
// Sets or clears the execute bits of a regular file: each execute bit
// follows its read bit; the other bits are left as they are.
int SetExecutable(const RootedFs& fs, const ustring& full, bool executable);
// Gives the regular file `to` the read and write bits of the regular file
// `from` (its execute bits are left to SetExecutable); nothing when `from`
// is not a regular file. 0, or -1.
int CopyPermissions(const RootedFs& fs, const ustring& from, const ustring& to);
// Whether a regular file has an execute bit set: 1, 0, or -1.
int IsExecutable(const RootedFs& fs, const ustring& full);

// What a local item looked like at one moment, to tell whether anyone
// touched it since: kind, identity, size and both times to the nanosecond,
// and the moment of the look.
struct Snapshot {
    bool exists = false;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim {};
    struct timespec ctim {};
    // The file system's clock just before the look: a modification time
    // this recent could be shared by a later write.
    struct timespec taken {};
    // Equal when nothing can have touched the item between the two looks:
    // the same kind, identity, size and times, and the item's last change
    // (ctim) came before the tick of the earlier look. The file system
    // stamps times from a clock that moves in ticks of milliseconds, so a
    // change in the very tick of a look leaves the same stamps behind as
    // the change before it: such looks never count as equal.
    bool operator==(const Snapshot& o) const;
    bool operator!=(const Snapshot& o) const { return !(*this == o); }
    // Whether `moved`, taken after the item was renamed, shows this item
    // with nothing written to it: all but the change time, which a rename
    // sets.
    bool SameItemUnwritten(const Snapshot& moved) const;
};

// The item at `full` itself (a link is not followed): 0, or -1 when it
// cannot be told (a missing item is a snapshot with `exists` false).
int TakeSnapshot(const ustring& full, Snapshot& out);

// Flushes a regular file outside any session folder (a signature file).
int SyncPlainFile(const ustring& full);
// StartWriteback for a file outside any session folder.
void StartPlainWriteback(const ustring& full);

}  // namespace worker_fs
