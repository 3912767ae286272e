// Conflicts of one event: whether the local entry is still what its record
// says, how it compares with the server's new version, and moving it aside
// (never overwriting it) when both sides changed or its name cannot live on
// the server. Names are made in conflict_name.h.
//
// Results are the worker's handler results (net/error_codes.h) unless a
// method says otherwise.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "fs/file_op.h"
#include "store/db_file_info.h"
#include "value/pobject.h"
#include "worker/handler_context.h"

class ConflictHandler {
public:
    // What a conflict check needs of the worker beyond the context: the look
    // at and the hash of the local entry, the record store, the steps into
    // the recycle bin, and the download conflict check (which the worker may
    // answer otherwise than this class does).
    class Services {
    public:
        virtual ~Services() = default;
        // Stat of the event path without following a link: 0 or -1.
        virtual int GetFilesystemInfo(LocalFileInfo& info) = 0;
        // MD4 of a regular file: 0 or -1.
        virtual int CalculateMD4(const ustring& full_path, ustring& hash) = 0;
        // As ConflictHandler::TestDownloadConflict.
        virtual int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base,
                                         const PObject& response) = 0;
        // The event's file into the recycle bin with its record: 0 or -1.
        virtual int RenameRemoveFile() = 0;
        // The event's folder into the recycle bin: 0 recycled; 1 when it
        // changed while it was moved; -1.
        virtual int RenameRemoveDirectory() = 0;
        // The event path's record goes: 0 or -1.
        virtual int RemoveDatabaseInfo() = 0;
    };

    ConflictHandler(const HandlerContext& context, Services& services) : ctx_(context), services_(services) {}

    // Whether the file at the event path (`cur`, its stat now) is no longer
    // what `base` records: kind, size and time; its content too when
    // `cur_hash` is given, when its name is on the forced-hash list (true),
    // and when the record's time cannot vouch for its content
    // (TimeVouchesForContent): such a file is hashed here, and a match sets
    // the context's `content_verified_at`.
    bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash);
    // 0 unchanged, 1 conflict, 2 already the server's version, 3 basis
    // vanished, ERR_SYS when hashing failed.
    int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response);
    // The local entry made ready for the server's version in `response`: a
    // conflicting entry renamed aside, an unchanged one of the other kind
    // recycled.
    int HandleDownloadConflict(const PObject& response);
    // 1 no clash, 0 moved aside, ERR_SYS when moving failed.
    int TestBaseNameConflict(const ustring& base_name);
    // Whether the event path's name is on the forced-hash list: 1 or 0; -1
    // for the session root.
    int TestForceHash();

private:
    const HandlerContext& ctx_;
    Services& services_;
};
