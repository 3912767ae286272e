// Download of one server change: the shortcuts that avoid the transfer, the
// resumable transfer, building and verifying the new file in the working
// directory, putting it in place, and the record of the new version.
//
// The new content is never written into the user's file: it is built under
// a fresh name in the working directory, checked against the server's MD4,
// flushed, and swapped into place (download_replace.cpp), after a last look
// that nobody touched the local entry since the conflict check. A kill at
// any moment leaves either the old or the new file at the path, and replays
// the event.
//
// Results are the worker's handler results (net/error_codes.h): 0 done
// (applied or deliberately refused), ERR_INT handed back, others as the
// worker's error table reads them. The context must name the working and
// signature directories and where events go.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "event/event.h"
#include "fs/file_op.h"
#include "store/db_file_info.h"
#include "store/resume_trans_mgr.h"
#include "value/pobject.h"
#include "worker/download_deferral.h"
#include "worker/handler_context.h"
#include "worker/transfer_services.h"

class BodyObserver;
class FileEventDB;
class ReceivedBodyDigest;
class TempFile;
namespace worker_fs {
struct Snapshot;
}

class DownloadHandler {
public:
    // What a download needs of the worker beyond any transfer's services:
    // the checks a session makes before it touches anything, the conflict
    // checks, the other handlers an answer may turn the event into, and the
    // recycle bin.
    class Services : public TransferServices {
    public:
        // 1 pass, 0 filtered, or a result code.
        virtual int TestDownloadRemoteFilter() = 0;
        // As ConflictHandler's.
        virtual int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base,
                                         const PObject& response) = 0;
        virtual int HandleDownloadConflict(const PObject& response) = 0;
        // The current event carried out as an upload, or as a server removal.
        virtual int UploadLocal() = 0;
        virtual int RemoveLocal() = 0;
        // The event's file into the recycle bin with its record: 0 or -1.
        virtual int RenameRemoveFile() = 0;
        // The file at the event path `path` into the bin, `record` (its
        // record) into the bin's table and cleared: 0 or -1.
        virtual int RenameRemoveFileAt(const ustring& path, DBFileInfo& record) = 0;
        // A received file into the recycle bin as a version of the event's
        // path: 0, or -1 with the file removed.
        virtual int moveFileToRecycleBin(const ustring& file, uint64_t size, const ustring& hash,
                                         const ustring& mac_hash) = 0;
        // The session's recycle bin got an item at `now`.
        virtual void InitRecycleTime(uint32_t now) = 0;
        virtual ustring GetRecycleBinDir() const = 0;
        // Every body the transfer stream receives from now on is shown to
        // `observer` (null: none).
        virtual void WatchReceivedBodies(BodyObserver* observer) = 0;
    };

    // `event` is the context's event itself: a forced download works on it
    // for the attempt.
    DownloadHandler(const HandlerContext& context, Services& services, const TransferState& state, Event& event)
        : ctx_(context),
          services_(services),
          event_(event),
          cached_request(state.cached_request),
          cached_response(state.cached_response),
          resume_token(state.resume_token),
          patch_err_count(state.patch_err_count),
          resumable_threshold_(state.resumable_threshold),
          whole_file_retry_(state.whole_file_retry),
          deferral_(state.deferral) {}

    // ---- The handler and its steps (download_handler.cpp) ----------------
    // The handler of a server change: its steps below, in order.
    int DownloadRemote();
    // Everything before a transfer: a forced download is turned into one of
    // the recorded version (`base` then cleared), a server echo or a change
    // with nothing new is finished, and the shortcuts are tried (the merge
    // with an identical local file, the copy from the recycle bin or another
    // recorded path). 1 when the server's version is to be fetched, else the
    // handler's result.
    int PrepareDownload(bool forced, const LocalFileInfo& local, DBFileInfo& base);
    // The request (new, or the cached resumable one) and its exchange; a
    // partial body of a resumable exchange is kept for the next attempt. 0
    // with the answer in `response`, else the exchange's result.
    int ExchangeDownload(const DBFileInfo& base, PObject& request, PObject& response);
    // The result for an answer that carried "error".
    int DownloadRefused(const PObject& response);
    // The answer's version put in place and recorded.
    int ApplyDownload(const PObject& request, PObject& response, const DBFileInfo& base, TempFile& sign_file);
    int ProtoDownload(bool resumable, PObject& request, PObject& response);
    // True when `request` goes in one request without a resume token
    // (download_handler.cpp says when).
    bool DownloadsDirectly(const PObject& request) const;
    int ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response);
    int ProtoDownloadObject(Channel& ch, PObject& request, PObject& response);
    int PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    // Builds the new file and puts it at the event path: a daemon result
    // code, or FS_ERR_NAME_TOO_LONG when the name cannot be made here.
    int ProcessDownloadFile(PObject& response, TempFile& sign_file);
    // ProcessDownloadFile's steps once the new file is built and stamped.
    // The event path made ready for it: the entries in its way renamed or
    // recycled, a conflicting local file kept aside, the parent made, the
    // new file and its signature flushed, and the last look at the path in
    // `now`. 1 to place it, else the handler's result.
    // With `flush` false the new file and its signature are left unflushed
    // (a deferred file is flushed with its group).
    int ClearWayForDownload(const PObject& response, const ustring& new_file, const TempFile& sign_file,
                            worker_fs::Snapshot& now, bool flush = true);
    // Whether this attempt may hand its new file `new_file` to the worker's
    // group instead of finishing it: a deferral is offered, the file came
    // whole in one request and nothing stands at the event path.
    bool MayDefer(const PObject& response, const ustring& new_file);
    // Hands the checked, stamped, unflushed `new_file` with its signature to
    // the deferral (which owns both from then on): 0.
    int DeferPlacement(PObject& response, const ustring& new_file, TempFile& sign_file);
    // The new file swapped in for what `now` saw: as ProcessDownloadFile.
    int PlaceDownloadedFile(const PObject& response, const ustring& new_file, const worker_fs::Snapshot& now);
    // Removes the prepared file `new_file` when it lies in the working
    // directory (never the event path itself).
    void DropNewFile(const ustring& new_file);
    // The server's version is the local file's content already (a "refer"
    // answer, or a patch that gave what the file holds): only its time and
    // execute bit are set, in place.
    int UpdateInPlace(const PObject& response);
    // Before a "refer" answer (the content of the record's base, new
    // attributes) is applied: 0 when the local file still holds the
    // recorded content; an edit is moved aside under a conflict name and the
    // event is handed back (ERR_INT) to fetch the server's version whole.
    int KeepOnlyRecordedContent();
    int ProcessDownloadDirectory(PObject& response);
    int HandleDownloadPatchError(const PObject& response);
    int UpdateModifyTime(const ustring& path, const PObject& response);
    void AdjustMtimeForMSDOS(PObject& response);
    int CommitDatabaseDownload(const PObject& response, const DBFileInfo& base, const ustring& sign_file);
    // The record a download of `response` over `base` stores, its signature
    // `sign_file`; the item must be in place (its time may be read).
    DBFileInfo DownloadRecord(const PObject& response, const DBFileInfo& base, const ustring& sign_file);
    // Whether a cached job may be resumed: the same versions, the same
    // server path, and its partial body on disk at the recorded length.
    bool UsableDownloadJob(const ResumeTransMgr::CachedJob& job, const Event& ev, uint64_t from_sync_id,
                           uint64_t from_max_id);
    // Whether an answer describes a version that can be put in place and
    // recorded.
    bool ValidDownloadAnswer(const PObject& response, const DBFileInfo& base);
    // A patch or body that did not give the server's file, but the local
    // file may already be it: then `new_file` is the local file and the
    // signature is remade from it.
    int SettleFromLocalFile(const PObject& response, ustring& new_file, TempFile& sign_file);
    // A link, FIFO, device or socket at the event path is renamed aside.
    int MoveAsideSpecialEntry();
    // A local file where the server now has a folder: recycled when it is
    // the recorded version, else renamed aside.
    int ReplaceFileByFolder();
    // A file (or a link or special file) standing where the event path needs
    // a folder above it: the server's item lies inside a folder of that
    // name. Recycled when it is the recorded version, else renamed aside;
    // its record goes either way.
    int ReplaceFilesOnTheWay();
    // The name exists only under another case on a folder that folds case.
    bool CaseClash(const ustring& full);
    int RefuseCaseClash();
    void ApplyExecBit(const ustring& path, const PObject& response);

    // ---- The shortcuts (download_shortcuts.cpp) ----------------------------
    bool IsDownloadRemoteFakeEvent(const Event& ev, const LocalFileInfo& local, const DBFileInfo& base);
    int CommitServerEvent(const Event& ev, const LocalFileInfo& local, const DBFileInfo& base);
    int MergeEvent();
    // The server's content copied from the recycle bin or another recorded
    // path into place, and recorded: 0, or -1 when no usable copy was found
    // or placed (the download then fetches it).
    int PrepareFileFromLocal();
    struct LocalCopy;
    // PrepareFileFromLocal's steps: the copy found, read (copied when it is
    // not the bin's) and checked against the server's MD4; then the event
    // path made ready for it (a conflicting entry renamed aside, the copy
    // flushed) with the last look at it in `now`. Each 0 or -1.
    int FindLocalCopy(const Event& ev, FileEventDB& db, LocalCopy& found);
    int ClearWayForLocalCopy(const Event& ev, const LocalCopy& found, worker_fs::Snapshot& now);

    // ---- Replacing a local file (download_replace.cpp) ---------------------
    // Puts the prepared file `new_file` (in the working directory, with the
    // content of MD4 `new_hash`) at the event path; `seen` is the last look
    // at that path. An entry there is swapped out in one step and then
    // recycled with its row (the recorded version), removed (the server's
    // content already), or, when it is not what the look saw, kept under a
    // conflict name beside the path. `placed` tells whether the new file is
    // at the path. Not placed: the rename's result with errno
    // (FS_ERR_TARGET_EXISTS when an entry appeared where the look saw none)
    // and `new_file` still holds the new content. Placed: 0, or ERR_SYS when
    // what it replaced could only be kept in the working directory.
    int ReplaceLocalFile(const ustring& new_file, const worker_fs::Snapshot& seen, const ustring& new_hash,
                         bool& placed);
    // Recorded: the record's version (recycled with a row); Synced: content
    // the server holds, its new version or the recorded one under another
    // time (removed); Other: the user's (kept under a conflict name).
    enum class Replaced { Recorded, Synced, Other };
    // What the swapped-out file at `replaced`, which shows no change since
    // the look `seen`, holds.
    Replaced ReplacedContent(const ustring& replaced, const worker_fs::Snapshot& seen, const ustring& new_hash);
    int SetAsideReplaced(const ustring& replaced, const worker_fs::Snapshot& seen, const ustring& new_hash);
    int KeepInWorkingDirectory(const ustring& replaced);

private:
    // The context's names as the steps use them.
    const ustring& GetPath() const { return ctx_.path(); }
    const ustring& GetFullPath() const { return ctx_.full_path; }
    const ustring& GetServerPath() const { return ctx_.server_path; }
    const ustring& GetWorkingDirectory() const { return ctx_.working_directory; }
    const ustring& GetSignDirectory() const { return ctx_.sign_directory; }
    const ustring& GetLocalWatch() const { return ctx_.session.local_path; }
    const ConnectionInfo& GetConnectionInfo() const { return ctx_.connection; }
    shared_pointer<FileEventDB> GetEventDatabase() const { return ctx_.session.event_db; }
    uint64_t GetViewId() const { return ctx_.session.view_id; }
    uint64_t GetNodeId() const { return ctx_.session.node_id; }
    int GetId() const { return ctx_.worker_id; }
    uint32_t& content_verified_at() { return *ctx_.content_verified_at; }
    // Everything before the last "/".
    static ustring ParentOf(const ustring& path);

    const HandlerContext& ctx_;
    Services& services_;
    Event& event_;
    PObject& cached_request;
    PObject& cached_response;
    ustring& resume_token;
    unsigned& patch_err_count;
    const uint64_t resumable_threshold_;
    const bool whole_file_retry_;
    DownloadDeferral* const deferral_;
    // This attempt's request went without a token: the file may be deferred.
    bool direct_ = false;
    // The digest of the body this download is receiving, while
    // DownloadRemote runs (null otherwise).
    ReceivedBodyDigest* received_digest_ = nullptr;
};
