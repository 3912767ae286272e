// What a transfer handler (upload or download) needs of the worker beyond
// the event's context: the look at the local entry, the record store, the
// transfer files, the follow-up events, the UI notice and the exchanges with
// the server; and the transfer state the worker keeps from one attempt to
// the next (the resumable request and answer).
#pragma once

#include <cstdint>
#include <functional>

#include "base/ustring.h"
#include "fs/file_op.h"
#include "net/channel.h"
#include "store/db_file_info.h"
#include "store/resume_trans_mgr.h"
#include "value/pobject.h"
#include "worker/handler_context.h"
#include "worker/worker_task.h"

struct DownloadDeferral;

class TransferServices {
public:
    virtual ~TransferServices() = default;

    // ---- The local entry and the transfer files --------------------------
    // Stat of the event path without following a link: 0 or -1.
    virtual int GetFilesystemInfo(LocalFileInfo& info) = 0;
    // MD4 of a regular file: 0 or -1.
    virtual int CalculateMD4(const ustring& full_path, ustring& hash) = 0;
    // The one "still as recorded" test (ConflictHandler::LocallyModified).
    virtual bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& cur_hash) = 0;
    // The first checks of a transfer: `filtered` (the handler's filter
    // result) must be 1 and the item not locked against reading. 1 to go
    // on, else the handler's result (logged as `who`'s).
    virtual int PassesFilterAndLock(const char* who, int filtered) = 0;
    // Whether the item is locked against `access` (logged when it is).
    virtual bool LockedAgainst(int access) = 0;
    // Other threads are told what this worker is working on.
    virtual void SetCurrentProcessEventInfo(uint64_t conn_id, uint64_t sess_id, const ustring& path,
                                            WorkerTask::WorkingType w_type) = 0;
    // Removes the transfer files of the cached request and response and of
    // the upload signature.
    virtual void ClearCache() = 0;
    // Removes the files `p` names that lie strictly inside the working
    // directory, then clears `p`.
    virtual void ClearPObject(PObject& p) = 0;
    // Whether `path` names something strictly inside the working directory.
    virtual bool InWorkingDirectory(const ustring& path) const = 0;
    // The working directory exists as a real folder: 0 or -1.
    virtual int EnsureWorkingDirectory() = 0;

    // ---- Records ---------------------------------------------------------
    virtual int UpdateDatabaseInfo(const DBFileInfo& info) = 0;
    // The event path's record goes (and the context's copy is cleared): 0
    // or -1.
    virtual int RemoveDatabaseInfo() = 0;
    // The one commit of the event path's new record: 0 or -1.
    virtual int CommitRecord(const DBFileInfo& info) = 0;
    // The time to record for an item whose answer or request is `message`.
    virtual uint32_t RecordedMtime(const PObject& message, const DBFileInfo& base) = 0;
    // A time as this session's file system keeps it.
    virtual uint32_t SessionTime(uint32_t t) const = 0;

    // ---- Follow-ups ------------------------------------------------------
    virtual int PushUploadEvent(const ustring& path, bool is_dir) = 0;
    virtual int PushRemoveEvent(const ustring& path, bool is_dir) = 0;
    virtual int PushDownloadEvent(const ustring& path, bool is_dir) = 0;
    // What the UI is told once the event is done.
    virtual void SetNotifyEvent(NotifyEventType type) = 0;
    // The test hook at a point after which a crash must leave a state that a
    // replay completes.
    virtual void Checkpoint(const char* point) = 0;

    // ---- The server --------------------------------------------------------
    virtual ResumeTransMgr& ResumeJobs() = 0;
    // The result for a refusal with server code `code`, and its
    // translation (0 where none exists) for log lines.
    virtual int ServerRefusal(uint64_t code) = 0;
    virtual int ProtoResp2ErrorCode(uint64_t code) = 0;
    // One exchange on `ch`: 0, or a result code; the answer in `response`.
    virtual int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) = 0;
    // A channel of the connection's pool lent around `exchange`.
    virtual int RunOnChannel(const std::function<int(Channel&, PObject& response)>& exchange, PObject& response) = 0;
    // "resume_get_token": the token goes into `request` and the cached
    // request; an answer with "error" becomes `response`.
    virtual int GetResumeToken(Channel& ch, PObject& request, PObject& response) = 0;
    // Whether the connection's server offers the extension `name` (known
    // once a channel of it was admitted).
    virtual bool ServerOffers(const char* name) const = 0;
};

// The transfer state the worker keeps beyond one attempt, lent to a
// transfer handler for the attempt.
struct TransferState {
    // The resumable request and its answer (empty: none).
    PObject& cached_request;
    PObject& cached_response;
    // The key of the cached job of the current event.
    ustring& resume_token;
    // The signature made for a resumable upload.
    ustring& upload_sign_file;
    // Files larger than this travel resumably.
    uint64_t resumable_threshold;
    // Downloads whose patches came out wrong, counted for the error table.
    unsigned& patch_err_count;
    // A download whose patches failed: this attempt asks for the whole file.
    bool whole_file_retry;
    // Where a download may leave a small new file for its group's flush and
    // commit (download_deferral.h); null: every file is finished alone.
    DownloadDeferral* deferral = nullptr;
};
