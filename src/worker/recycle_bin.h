// The session's recycle bin as the worker fills it: local items that leave
// the session (a server removal, a file replaced by a folder, a received file
// that could not be placed) move into "/.CorvexaWorkingDirectory/#CorvRecycle"
// under a fresh name, together with their rows in the bin's table. The
// recycle bin cleaner (recycle_cleaner.h) empties it.
//
// Invariants:
//  1. An item is in the bin only together with its row: the record is
//     checked before the move, and a row that cannot be written moves the
//     item back where it was.
//  2. Nothing in the bin or the working directory is ever replaced: every
//     move takes a fresh name and fails rather than overwrite.
//  3. A folder leaves only holding exactly what is recorded below it (the
//     check is made again once it is in the bin, since something may have
//     been made inside it meanwhile); otherwise it goes back out.
//
// Paths are event paths (below the session folder) unless a name says
// "full". Every change goes through the session's RootedFs.
//
// Thread safety: one per event, on the worker's thread.
#pragma once

#include <cstdint>

#include "base/ustring.h"

class FileEventDB;
class FilterDB;
class RootedFs;
struct DBFileInfo;
struct SubtreeCheck;

class RecycleBin {
public:
    // `db` may be null (every move then fails with a log line).
    RecycleBin(const RootedFs& fs, FileEventDB* db, FilterDB& filters, uint64_t session_id)
        : fs_(fs), db_(db), filters_(filters), session_id_(session_id) {}

    // The file (or link) at `path` into the bin, its record `record` into
    // the bin's table and cleared, its held-back filtered event forgotten.
    // 0 or -1.
    int TakeFile(const ustring& path, DBFileInfo& record);
    // The folder at `path` with all below it, as TakeFile. `whole` is the
    // check the caller made before (its full path is replaced by the moved
    // folder's). 0 recycled; 1 when the folder changed while it was moved:
    // it went back to `path`, or to a conflict name (made with `computer`)
    // when its place was taken meanwhile; -1.
    int TakeFolder(const ustring& path, DBFileInfo& record, const SubtreeCheck& whole, const ustring& computer);
    // A file that was never recorded at any path (a received body in the
    // working directory, at `file`, a full path below the session folder
    // `root`) into the bin with a row of its own, recorded as from the
    // event path `origin`. 0, or -1 with the file removed (when it lies
    // inside the session folder).
    int TakeReceivedFile(const ustring& file, const ustring& root, uint64_t size, const ustring& hash,
                         const ustring& mac_hash, const ustring& origin);
    // Removes the folder at `full_path` below the session folder `root` for
    // good, after moving it into the working directory out of the way. 0 or
    // -1.
    int DiscardFolder(const ustring& full_path, const ustring& root);

private:
    // The body of TakeFile and TakeFolder (`whole` null for a file).
    int TakeRecorded(bool folder, const ustring& path, DBFileInfo& record, const SubtreeCheck* whole,
                     const ustring& computer);

    const RootedFs& fs_;
    FileEventDB* db_;
    FilterDB& filters_;
    uint64_t session_id_;
};
