// Removals in both directions, one event at a time.
//
// A server removal (ApplyServerRemoval) moves the local entry into the
// session's recycle bin with its records or, when it was changed locally,
// renames it aside to be uploaded as new. A local removal (SendLocalRemoval)
// asks the server to remove its entry, naming the version this client last
// synced.
//
// Nothing the user did not deliberately destroy is lost on the way:
//  - a folder leaves whole only when it holds exactly what is recorded;
//    otherwise each recorded child is removed on its own and the rest stays;
//  - a link or special file standing where a file is recorded is left alone
//    (only its record goes), as it could never be purged from the bin;
//  - moves into the bin and the working directory never replace anything,
//    and an item is in the bin only together with its row (recycle_bin.h);
//  - no removal is sent while the session folder itself is missing.
//
// Results are the worker's handler results (net/error_codes.h): 0 done
// (applied or deliberately refused), ERR_INT handed back, others as the
// worker's error table reads them.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "fs/file_op.h"
#include "value/pobject.h"
#include "worker/handler_context.h"

class RemovalHandler {
public:
    // What a removal needs of the worker beyond the context: the checks a
    // session makes before it touches anything, the record store, the
    // recycle bin, the follow-up events and the exchange with the server.
    class Services {
    public:
        virtual ~Services() = default;
        // 1 pass, 0 filtered, or a result code.
        virtual int TestRemoveLocalFilter() = 0;
        virtual int TestRemoveRemoteFilter() = 0;
        // Stat of the event path without following a link: 0 or -1.
        virtual int GetFilesystemInfo(LocalFileInfo& info) = 0;
        virtual bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) = 0;
        // The event path's record goes (and the context's copy is cleared): 0
        // or -1.
        virtual int RemoveDatabaseInfo() = 0;
        // The local entry (of kind `local`) into the recycle bin with its
        // records: 0, ERR_INT when it changed meanwhile, ERR_SYS.
        virtual int ProcessRenameRemoveLocal(const LocalFileInfo& local) = 0;
        // A removal of each recorded child instead of the folder: 0, or < 0
        // when interrupted.
        virtual int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id) = 0;
        virtual int ExpandLocalDeleteEvent(const ustring& path) = 0;
        virtual void IssueRescan(uint64_t sess_id, const ustring& path) = 0;
        // One "remove" exchange: a result code, the answer in `response`.
        virtual int ProtoRemove(const PObject& request, PObject& response) = 0;
        // The result for a refusal with server code `code`, and its
        // translation (0 where none exists) for log lines.
        virtual int ServerRefusal(uint64_t code) = 0;
        virtual int ProtoResp2ErrorCode(uint64_t code) = 0;
        // The UI is told the item was removed on this side (`by_server`) or
        // on the server.
        virtual void NoteRemoval(bool by_server) = 0;
    };

    RemovalHandler(const HandlerContext& context, Services& services) : ctx_(context), services_(services) {}

    // A server removal applied to the local entry.
    int ApplyServerRemoval();
    // A local removal sent to the server.
    int SendLocalRemoval();

private:
    // ApplyServerRemoval's steps once the entry is known to stand there.
    // The server removed a version older than the local record: only a
    // folder's recorded children go, each on its own.
    int ApplyToNewerRecord(const LocalFileInfo& local);
    // The entry is as recorded: into the recycle bin (a folder only whole
    // when fully synced, else child by child).
    int Recycle(const LocalFileInfo& local);
    // The entry changed since its record: kept under a conflict name, to be
    // uploaded as new, and its record goes.
    int KeepChangedEntry();

    // SendLocalRemoval's steps. 1 when the removal is to be sent; else the
    // handler's result.
    int PrepareLocalRemoval(DBFileInfo& base);
    int ExchangeRemoval(const DBFileInfo& base);

    const HandlerContext& ctx_;
    Services& services_;
};
