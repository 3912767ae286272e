// The download handler: see download_handler.h. Every change under the
// session folder goes through its RootedFs.
#include <cerrno>
#include <cinttypes>
#include <ctime>

#include "base/logger.h"
#include "delta/delta_file_reader.h"
#include "delta/simple_file_reader.h"
#include "fs/event_path.h"
#include "fs/rooted_fs.h"
#include "fs/temp_file.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "protocol/server_session.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "store/resume_trans_mgr.h"
#include "session/ui_ipc.h"
#include "worker/conflict_name.h"
#include "worker/download_handler.h"
#include "worker/received_body_digest.h"
#include "worker/work_phase.h"
#include "worker/worker_fs.h"
#include "worker/worker_shared.h"

namespace {

const char* const kComponent = "worker_debug";

using worker_shared::IsMd4Hex;

}  // namespace

int DownloadHandler::DownloadRemote() {
    TempFile sign_file(GetSignDirectory());
    Event& ev = event_;

    resume_token = ResumeTransMgr::GenToken(ev.m_sess_id, GetFullPath(), "Download");

    int passed = services_.PassesFilterAndLock("DownloadRemote", services_.TestDownloadRemoteFilter());
    if (passed != 1) return passed;
    services_.SetCurrentProcessEventInfo(ctx_.session.conn_id, ev.m_sess_id, ev.m_path, WorkerTask::W_TYPE_DOWNLOAD);
    DBFileInfo base = ctx_.record;

    const bool forced = ev.m_sync_id == Event::kMadeUpSyncId;
    if (base.syncID == 0 && forced) {
        TW_NOTE(kComponent, "Force download '%s' but cannot find any record in event DB, skipping....\n",
                GetPath().c_str());
        return 0;
    }

    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "DownloadRemote: Failed to get local file info (%s)\n", GetFullPath().c_str());
        return ERR_SYS;
    }
    if (!local.isExist && CaseClash(GetFullPath())) return RefuseCaseClash();

    // A forced download works on this attempt's copy of the event: should the
    // attempt be retried, it is still a forced download, never an echo of the
    // version it was converted to.
    worker_shared::RestoreOnExit<Event> keep_event(ev, forced);
    const int prepared = PrepareDownload(forced, local, base);
    if (prepared != 1) return prepared;
    TW_DEBUG(kComponent, "DownloadRemote: Cannot PreparFileFromLocal, download from server directly.\n");

    PObject request;
    PObject response;
    // A whole file's hash and signature are made while it arrives.
    ReceivedBodyDigest digest(GetWorkingDirectory(), ctx_.abort_flag);
    received_digest_ = &digest;
    services_.WatchReceivedBodies(&digest);
    worker_shared::OnExit unwatch([&] {
        services_.WatchReceivedBodies(nullptr);
        received_digest_ = nullptr;
    });
    int ret = ExchangeDownload(base, request, response);
    if (ret < 0) return ret;
    services_.Checkpoint("received");
    // From here on every file the answer brought goes when this attempt
    // ends, whatever it ends with.
    worker_shared::OnExit clear_transfer([&] {
        services_.ClearPObject(response);
        services_.ClearPObject(request);
    });
    if (response.hasMember("error")) return DownloadRefused(response);
    return ApplyDownload(request, response, base, sign_file);
}

int DownloadHandler::PrepareDownload(bool forced, const LocalFileInfo& local, DBFileInfo& base) {
    Event& ev = event_;
    if (forced) {
        if (local.isExist && !services_.LocallyModified(local, base, ustring())) {
            TW_INFO(kComponent, "Force download event but NOT LocallyModified.\n");
            return 0;
        }
        ev.m_sync_id = base.syncID;
        ev.m_max_id = base.maxSyncID;
        TW_INFO(kComponent, "(%d) Convert MAX_SYNC_ID  to target_sync_id [%llu]\n", GetId(),
                static_cast<unsigned long long>(ev.m_sync_id));
        base.Clear();
    }
    if (base.syncID != 0 && base.IsFile() && !IsFileExist(base.signaturePath, false)) {
        TW_NOTE(kComponent, "DownloadRemote: missing signature while downloading '%s'.\n", GetPath().c_str());
    }
    if (!local.isExist) {
        base.Clear();
        if (ev.isFile()) services_.RemoveDatabaseInfo();
    }
    if (base.syncID >= ev.m_sync_id) {
        TW_INFO(kComponent, "DownloadRemote: File '%s' is already up-to-date (server echo).\n", GetPath().c_str());
        // A local change may have been merged into this event while the
        // upload it echoes was under way (the tree keeps the server's event,
        // marked as a conflict): the echo ends the event, so the change goes
        // up here, as the upload it is, or it stays local for good. A new
        // event for it would merge into this one again.
        if (base.syncID != 0 && local.isExist && services_.LocallyModified(local, base, ustring())) {
            TW_INFO(kComponent, "DownloadRemote: '%s' changed here since its record, it goes up\n",
                    GetPath().c_str());
            worker_shared::RestoreOnExit<Event> as_upload(ev, true);
            ev.m_mode &= ~static_cast<uint32_t>(Event::F_SERVER | Event::F_CONFLICT);
            ev.m_type = Event::EV_MODIFY;
            ev.m_sync_id = 0;
            ev.m_max_id = 0;
            return services_.UploadLocal();
        }
        return 0;
    }
    if (IsDownloadRemoteFakeEvent(ev, local, base)) {
        TW_INFO(kComponent, "DownloadRemote: fast event merge for '%s'.\n", GetPath().c_str());
        return CommitServerEvent(ev, local, base) == 0 ? 0 : ERR_SYS;
    }
    // The local file is read (the conflict check, the patch basis) and then
    // replaced by a rename: write permission on it is never needed.
    if (services_.LockedAgainst(GENERIC_READ | DELETE)) return ERR_LOCKED_FILE;
    if (MergeEvent() == 0) {
        TW_INFO(kComponent, "DownloadRemote: '%s' is merged successfully\n", GetPath().c_str());
        return 0;
    }
    if (ev.isFile() && PrepareFileFromLocal() == 0) {
        TW_INFO(kComponent, "DownloadRemote: PreparFileFromLocal successfully.\n");
        services_.SetNotifyEvent(NOTIFY_SERVER_MODIFY);
        return 0;
    }
    return 1;
}

int DownloadHandler::ExchangeDownload(const DBFileInfo& base, PObject& request, PObject& response) {
    const Event& ev = event_;
    if (services_.EnsureWorkingDirectory() != 0) return ERR_SYS;

    // The request this attempt sends: a whole file when earlier patches
    // failed, else a patch against the local record's version.
    const uint64_t from_sync_id = whole_file_retry_ ? 0 : base.syncID;
    const uint64_t from_max_id = whole_file_retry_ ? 0 : base.maxSyncID;
    ResumeTransMgr::CachedJob job;
    if (services_.ResumeJobs().Take(resume_token, job) == 0) {
        TW_DEBUG(kComponent, "cached request: %s\n", job.cached_req.toString().c_str());
        TW_DEBUG(kComponent, "cached response: %s\n", job.cached_resp.toString().c_str());
        if (UsableDownloadJob(job, ev, from_sync_id, from_max_id)) {
            cached_request = job.cached_req;
            cached_response = job.cached_resp;
        } else {
            TW_INFO(kComponent, "Worker (%d): the cached download of '%s' is of another version, start again\n",
                    GetId(), GetPath().c_str());
            job.working_dir = GetWorkingDirectory();
            job.Clear();
        }
    }
    if (cached_request.isEmpty()) {
        request["session"] = GetConnectionInfo().session;
        request["view_id"] = GetViewId();
        request["node_id"] = GetNodeId();
        request["sync_id"] = from_sync_id;
        request["max_id"] = from_max_id;
        request["target_sync_id"] = ev.m_sync_id;
        request["path"] = GetServerPath();
        request["file"]["offset"] = static_cast<uint64_t>(0);
        request["mtime"]["offset"] = static_cast<uint64_t>(0);
        request["force_current_version"] = false;
        InitRequest(request, "resume_download");
        cached_request = request;
    } else {
        request = cached_request;
        const PObject::binary_type& partial = cached_response["file"]["data"].asBinary();
        if (!partial.empty()) {
            request["file"]["offset"] = partial.length;
            PObject::binary_type preset = partial;
            preset.offset = partial.length;
            response["file"]["data"] = preset;
            TW_INFO(kComponent, "Worker (%d): continue download file to %s, offset %llu\n", GetId(),
                    partial.path.c_str(), static_cast<unsigned long long>(partial.length));
        }
    }

    int ret = ProtoDownload(true, request, response);
    if (ret < 0) {
        TW_ERROR(kComponent, "Worker (%d): failed to download '%s'. %s.\n", GetId(), GetPath().c_str(),
                 GetErrorString(ret));
        if (!request.hasMember("_resume_token")) {
            // Sent without a token (a direct download): there is nothing to
            // resume, so the partial body goes now and the next attempt
            // starts afresh.
            services_.ClearPObject(response);
            services_.ClearCache();
            return ret;
        }
        const PObject::binary_type& got = response["file"]["data"].asBinary();
        if (!got.empty()) {
            TW_INFO(kComponent, "partial file in response is stored (at '%s' with size %llu).\n", got.path.c_str(),
                    static_cast<unsigned long long>(got.length));
            cached_response["file"]["data"] = got;
        }
        return ret;
    }
    return 0;
}

int DownloadHandler::DownloadRefused(const PObject& response) {
    services_.ClearCache();
    const uint64_t code = response["error"]["code"].asUInt64();
    if (code == SPROTO_ERR_DOWNLOAD_NOFILE) {
        TW_INFO(kComponent, "DownloadRemote: Object %s is removed, fake event, abort anyway\n", GetPath().c_str());
        return services_.RemoveLocal();
    }
    if (IsResumeError(code)) return ERR_INT;
    int mapped = services_.ServerRefusal(code);
    TW_ERROR(kComponent, "DownloadRemote: Bad response: %s\n", GetErrorString(mapped));
    return mapped;
}

int DownloadHandler::ApplyDownload(const PObject& request, PObject& response, const DBFileInfo& base,
                                   TempFile& sign_file) {
    if (!ValidDownloadAnswer(response, base)) {
        services_.ClearCache();
        return ERR_INT;
    }
    if (ctx_.session.isMSDOS) AdjustMtimeForMSDOS(response);
    direct_ = DownloadsDirectly(request);
    if (response["sync_id"].asUInt64() == request["sync_id"].asUInt64()) {
        TW_INFO(kComponent, "DownloadRemote: %s is already up to date\n", GetPath().c_str());
        services_.SetNotifyEvent(NOTIFY_SERVER_MODIFY);
        return 0;
    }
    int ret =
        response["is_dir"].asBool() ? ProcessDownloadDirectory(response) : ProcessDownloadFile(response, sign_file);
    if (IsFileServiceCode(ret)) {
        // The one place a file service's code becomes a handler's result: a
        // name this file system cannot hold is refused for good (the file is
        // not placed, nothing is recorded); no other such code comes here.
        if (ret == FS_ERR_NAME_TOO_LONG) {
            TW_CRIT(kComponent, "ProcessDownloadFile : encounter MAX_PATH_ERR when renaming '%s'.\n",
                    GetPath().c_str());
            return 0;
        }
        return ERR_SYS;
    }
    if (ret < 0) return ret;
    // A deferred file is flushed, placed and recorded with its group.
    if (deferral_ != nullptr && deferral_->taken) return 0;
    if (CommitDatabaseDownload(response, base, sign_file.getPath()) != 0) {
        TW_ERROR(kComponent, "DownloadRemote: Failed to commit changes to '%s' into local database. Error Code = %d\n",
                 GetPath().c_str(), ERR_SYS);
        return ERR_SYS;
    }
    services_.Checkpoint("recorded");
    services_.SetNotifyEvent(NOTIFY_SERVER_MODIFY);
    return 0;
}

bool DownloadHandler::UsableDownloadJob(const ResumeTransMgr::CachedJob& job, const Event& ev, uint64_t from_sync_id,
                                        uint64_t from_max_id) {
    const PObject& req = job.cached_req;
    if (req.isEmpty() || req["target_sync_id"].asUInt64() != ev.m_sync_id ||
        req["sync_id"].asUInt64() != from_sync_id || req["max_id"].asUInt64() != from_max_id ||
        req["path"].asString() != GetServerPath() || !req.hasMember("_resume_token"))
        return false;
    const PObject::binary_type& partial = job.cached_resp["file"]["data"].asBinary();
    if (partial.empty()) return true;
    if (!services_.InWorkingDirectory(partial.path)) return false;
    LocalFileInfo info;
    return worker_fs::Lstat(ctx_.fs, partial.path, info) == 0 && info.isExist && info.type == FT_FILE &&
           info.size == partial.length && partial.offset == partial.length;
}

bool DownloadHandler::ValidDownloadAnswer(const PObject& response, const DBFileInfo& base) {
    const char* problem = nullptr;
    if (!response["sync_id"].isInteger() || response["sync_id"].asUInt64() == 0) {
        problem = "no sync_id";
    } else if (!response["is_dir"].isInteger()) {
        problem = "no is_dir";
    } else if (!response["is_dir"].asBool()) {
        const PObject& file = response["file"];
        if (!file.isMap() || file["refer"].asBool()) {
            // The content stays as it is: there must be a recorded local file
            // that holds it.
            LocalFileInfo local;
            if (base.syncID == 0 || !base.IsFile()) {
                problem = "an unchanged content without a recorded base";
            } else if (services_.GetFilesystemInfo(local) != 0 || !local.isExist || local.type != FT_FILE) {
                problem = "an unchanged content while the local base is gone";
            }
        } else if (file["data"].asBinary().empty()) {
            problem = "no file data";
        } else if (!IsMd4Hex(file["hash"].asString())) {
            problem = "no file hash";
        }
    }
    if (problem == nullptr) return true;
    TW_ERROR(kComponent, "DownloadRemote: refused answer for '%s' (%s): %.512s\n", GetPath().c_str(), problem,
             response.toString().c_str());
    return false;
}

int DownloadHandler::ProtoDownload(bool resumable, PObject& request, PObject& response) {
    return services_.RunOnChannel(
        [&](Channel& ch, PObject& answer) {
            // Decided on the admitted channel: the server's features are
            // known from its "connect" answer by then.
            if (resumable && DownloadsDirectly(request)) return ProtoDownloadObject(ch, request, answer);
            return resumable ? ProtoResumeDownloadObject(ch, request, answer)
                             : ProtoDownloadObject(ch, request, answer);
        },
        response);
}

// A file no larger than what travels without resumption gains little from a
// token: a cut costs at most that much again, while the token costs every
// download a second request (and the server a stored token). A request that
// already holds a token continues resumably.
bool DownloadHandler::DownloadsDirectly(const PObject& request) const {
    return !request.hasMember("_resume_token") && event_.m_data_size <= resumable_threshold_ &&
           services_.ServerOffers(kFeatureDirectDownload);
}

int DownloadHandler::ProtoDownloadObject(Channel& ch, PObject& request, PObject& response) {
    return services_.RunProtocol(ch, SCMD_EVT_SEND_2, request, response);
}

int DownloadHandler::ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response) {
    if (request.hasMember("_resume_token")) return services_.RunProtocol(ch, SCMD_RESUME_TRANSFER, request, response);
    int ret = services_.GetResumeToken(ch, request, response);
    if (ret < 0 || response.hasMember("error")) return ret;
    return services_.RunProtocol(ch, SCMD_RESUME_TRANSFER, request, response);
}

int DownloadHandler::PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file) {
    const PObject& file = response["file"];
    if (!file.isMap() || file["refer"].asBool()) {
        new_file = GetFullPath();
        return 0;
    }
    if (worker_shared::MakeFolder(GetSignDirectory()) != 0 || sign_file.create() != 0) {
        TW_ERROR(kComponent, "PrepareDownloadFile: failed to prepare temporary file\n");
        return ERR_SYS;
    }
    const ustring expected = file["hash"].asString();
    const ustring received = file["data"].asBinary().path;
    ustring hash;
    WorkPhase verifying(services_, ctx_, WorkerTask::W_TYPE_VERIFY, WorkerTask::W_TYPE_DOWNLOAD);
    if (file["is_delta"].asBool()) {
        TW_DEBUG(kComponent, "PrepareDownloadFile: download patch file\n");
        if (FSMktemp(GetWorkingDirectory(), new_file) != 0) {
            TW_ERROR(kComponent, "PrepareDownloadFile: failed to prepare temporary file\n");
            return ERR_SYS;
        }
        TW_DEBUG(kComponent, "new file will be generated at %s\n", new_file.c_str());
        DeltaFileReader reader;
        reader.setAbortFlag(ctx_.abort_flag);
        reader.setFile(received, GetFullPath());
        reader.setNewFile(new_file);
        reader.setHashString(hash);
        reader.setSignature(sign_file.getPath(), 2048, 8);
        if (reader.readFile() != FileReader::SUCCESS) {
            TW_WARNING(kComponent, "PrepareDownloadFile: Check basis file of (%s) after patching failure ...\n",
                       GetFullPath().c_str());
            return SettleFromLocalFile(response, new_file, sign_file);
        }
    } else {
        TW_DEBUG(kComponent, "PrepareDownloadFile: download whole file\n");
        new_file = received;
        if (received_digest_ != nullptr &&
            received_digest_->Take(new_file, file["size"].asUInt64(), hash, sign_file.getPath())) {
            TW_DEBUG(kComponent, "PrepareDownloadFile: hash and signature made as the file arrived\n");
        } else {
            SimpleFileReader reader;
            reader.setAbortFlag(ctx_.abort_flag);
            reader.setFile(new_file);
            reader.setHashString(hash);
            reader.setSignature(sign_file.getPath(), 2048, 8);
            if (reader.readFile() != FileReader::SUCCESS) {
                TW_ERROR(kComponent, "PrepareDownloadFile: Failed to verify new file, try it again.\n");
                return ERR_SYS;
            }
        }
    }
    if (hash == expected) return 0;
    TW_WARNING(kComponent, "PrepareDownloadFile: Check basis file of (%s) after incorrect patch file ...\n",
               GetFullPath().c_str());
    return SettleFromLocalFile(response, new_file, sign_file);
}

int DownloadHandler::SettleFromLocalFile(const PObject& response, ustring& new_file, TempFile& sign_file) {
    int ret = HandleDownloadPatchError(response);
    if (ret < 0) return ret;
    TW_INFO(kComponent, "PrepareDownloadFile: basis file is the same as the new file...\n");
    // The signature made so far is of content that is not the server's: the
    // one committed must come from the local file, and that file must hold
    // the server's content, or the next delta would be built against other
    // bytes.
    if (services_.InWorkingDirectory(new_file) && new_file != response["file"]["data"].asBinary().path)
        worker_fs::Remove(ctx_.fs, new_file);
    new_file = GetFullPath();
    sign_file.remove();
    if (sign_file.create() != 0) {
        TW_ERROR(kComponent, "PrepareDownloadFile: failed to prepare temporary file\n");
        return ERR_SYS;
    }
    ustring hash;
    SimpleFileReader reader;
    reader.setAbortFlag(ctx_.abort_flag);
    reader.setFile(new_file);
    reader.setHashString(hash);
    reader.setSignature(sign_file.getPath(), 2048, 8);
    if (reader.readFile() != FileReader::SUCCESS || hash != response["file"]["hash"].asString()) {
        TW_WARNING(kComponent, "PrepareDownloadFile: the local file of '%s' is not the server's version, redo\n",
                   GetPath().c_str());
        return ERR_INT;
    }
    return 0;
}

int DownloadHandler::HandleDownloadPatchError(const PObject& response) {
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) return ERR_SYS;
    if (!local.isExist) {
        TW_WARNING(kComponent, "HandleDownloadPatchError: Basis unchanged but cannot prepare file (basis removed)\n");
        return ERR_INT;
    }
    int ret = services_.TestDownloadConflict(local, ctx_.record, response);
    if (ret < 0) return ret;
    if (ret == 0) {
        TW_WARNING(kComponent, "Basis unchanged but cannot prepare file (incorrect patch file)\n");
        ++patch_err_count;
        return ERR_SYS;
    }
    if (ret == 2 || ret == 3) return 0;
    TW_INFO(kComponent, "Basis changed, try to resolve conflict\n");
    if (ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, conflict::kConflict, time(nullptr)) !=
        0)
        return ERR_SYS;
    return ERR_INT;
}

int DownloadHandler::ProcessDownloadFile(PObject& response, TempFile& sign_file) {
    ustring new_file;
    int ret = PrepareDownloadFile(response, new_file, sign_file);
    if (ret < 0) {
        DropNewFile(new_file);
        return ret;
    }
    if (new_file == GetFullPath()) return UpdateInPlace(response);
    UpdateModifyTime(new_file, response);
    ApplyExecBit(new_file, response);
    // The new file takes the path after this moment: any later write to it
    // stamps it with this second or a later one.
    content_verified_at() = static_cast<uint32_t>(time(nullptr));

    const bool defer = MayDefer(response, new_file);
    worker_fs::Snapshot now;
    ret = ClearWayForDownload(response, new_file, sign_file, now, !defer);
    if (ret == 1 && defer && now.exists) {
        // Something appeared at the path after MayDefer looked: the file was
        // not flushed before this look, so it is not placed now; the event
        // is asked again.
        TW_WARNING(kComponent, "DownloadRemote: '%s' appeared during the download, redo\n", GetFullPath().c_str());
        ret = ERR_INT;
    }
    if (ret != 1) {
        DropNewFile(new_file);
        return ret;
    }
    services_.Checkpoint("looked");
    if (defer) return DeferPlacement(response, new_file, sign_file);
    return PlaceDownloadedFile(response, new_file, now);
}

bool DownloadHandler::MayDefer(const PObject& response, const ustring& new_file) {
    if (deferral_ == nullptr || !deferral_->offered || deferral_->taken || !direct_) return false;
    // Only a whole body received into the working directory: a patched
    // file or one built from the local file goes alone.
    if (new_file != response["file"]["data"].asBinary().path || !services_.InWorkingDirectory(new_file)) return false;
    // A file that replaces a local entry goes alone: what it replaces must
    // be looked at last, right before the swap.
    LocalFileInfo local;
    return worker_fs::Lstat(ctx_.fs, GetFullPath(), local) == 0 && !local.isExist;
}

int DownloadHandler::DeferPlacement(PObject& response, const ustring& new_file, TempFile& sign_file) {
    PendingDownload pending;
    pending.response = response;
    pending.base = ctx_.record;
    pending.new_file = new_file;
    pending.sign_file = sign_file.getPath();
    pending.content_verified_at = content_verified_at();
    // The body now belongs to the group: the end of this attempt, which
    // removes the answer's files, must not take it.
    response["file"]["data"].clear();
    pending.response["file"]["data"].clear();
    sign_file.convert_permanent();
    deferral_->taken = std::move(pending);
    TW_DEBUG(kComponent, "DownloadRemote: '%s' waits for its group\n", GetPath().c_str());
    return 0;
}

void DownloadHandler::DropNewFile(const ustring& new_file) {
    if (!new_file.empty() && new_file != GetFullPath() && services_.InWorkingDirectory(new_file))
        worker_fs::Remove(ctx_.fs, new_file);
}

int DownloadHandler::ClearWayForDownload(const PObject& response, const ustring& new_file, const TempFile& sign_file,
                                         worker_fs::Snapshot& now, bool flush) {
    int ret = ReplaceFilesOnTheWay();
    if (ret < 0) return ret;
    // Something that is neither a file nor a folder at the target (a link, a
    // FIFO, a device) is moved aside whole: nothing is written through it.
    ret = MoveAsideSpecialEntry();
    if (ret < 0) return ret;
    worker_fs::Snapshot before;
    if (worker_fs::TakeSnapshot(GetFullPath(), before) != 0) return ERR_SYS;
    ret = services_.HandleDownloadConflict(response);
    if (ret < 0) {
        TW_ERROR(kComponent, "ProcessDownloadFile: HandleDownloadConflict(%s) failed\n", GetPath().c_str());
        return ret;
    }
    services_.Checkpoint("conflict");
    const ustring parent = ParentOf(GetFullPath());
    if (worker_fs::MakeDirectories(ctx_.fs, parent) != 0) {
        TW_ERROR(kComponent, "DownloadRemote: Cannot create parent directory of '%s'\n", GetFullPath().c_str());
        return ERR_SYS;
    }
    // The content and its signature reach the disk before the name points
    // at them (a deferred file's with its group, before its rename).
    if (flush && (worker_fs::SyncFile(ctx_.fs, new_file) != 0 ||
                  (!sign_file.getPath().empty() && worker_fs::SyncPlainFile(sign_file.getPath()) != 0))) {
        TW_ERROR(kComponent, "DownloadRemote: failed to flush '%s'\n", new_file.c_str());
        return ERR_SYS;
    }
    // A last look: an entry that appeared or changed since the conflict check
    // is a local edit that must not be overwritten. The next pass sees the
    // conflict.
    if (worker_fs::TakeSnapshot(GetFullPath(), now) != 0) return ERR_SYS;
    if (now.exists && (!before.exists || now != before)) {
        TW_WARNING(kComponent, "DownloadRemote: '%s' changed during the download, redo\n", GetFullPath().c_str());
        return ERR_INT;
    }
    if (now.exists && S_ISDIR(now.mode)) {
        TW_WARNING(kComponent, "DownloadRemote: a folder stands at '%s', redo\n", GetFullPath().c_str());
        return ERR_INT;
    }
    if (CaseClash(GetFullPath())) return RefuseCaseClash();
    return 1;
}

int DownloadHandler::PlaceDownloadedFile(const PObject& response, const ustring& new_file,
                                         const worker_fs::Snapshot& now) {
    const ustring parent = ParentOf(GetFullPath());
    // The swap leaves no moment for a write to fall between the look above
    // and the replacement; a write just before it is found on what it took
    // out, and kept.
    TW_DEBUG(kComponent, "rename %s -> %s\n", new_file.c_str(), GetFullPath().c_str());
    bool placed = false;
    const int ret = ReplaceLocalFile(new_file, now, response["file"]["hash"].asString(), placed);
    const int rename_errno = errno;
    if (placed) {
        if (worker_fs::SyncDirectory(ctx_.fs, parent) != 0)
            TW_WARNING(kComponent, "DownloadRemote: failed to flush the folder of '%s'\n", GetFullPath().c_str());
        if (ret != 0) return ERR_SYS;
        services_.Checkpoint("placed");
        return 0;
    }
    if (ret == FS_ERR_TARGET_EXISTS) {
        TW_WARNING(kComponent, "DownloadRemote: '%s' appeared during the download, redo\n", GetFullPath().c_str());
        DropNewFile(new_file);
        return ERR_INT;
    }
    TW_ERROR(kComponent, "MoveFile: fail to rename '%s' -> '%s'.\n", new_file.c_str(), GetFullPath().c_str());
    TW_ERROR(kComponent, "DownloadRemote: Cannot rename from %s -> %s\n", new_file.c_str(), GetFullPath().c_str());
    if (rename_errno == ENAMETOOLONG) {
        DropNewFile(new_file);
        return FS_ERR_NAME_TOO_LONG;
    }
    const PObject& file = response["file"];
    services_.moveFileToRecycleBin(new_file, file["size"].asUInt64(), file["hash"].asString(),
                         response["mac_attribute"]["hash"].asString());
    DropNewFile(new_file);
    return ERR_SYS;
}

int DownloadHandler::UpdateInPlace(const PObject& response) {
    const PObject& file = response["file"];
    if (!file.isMap() || file["refer"].asBool()) {
        int ret = KeepOnlyRecordedContent();
        if (ret < 0) return ret;
    }
    UpdateModifyTime(GetFullPath(), response);
    ApplyExecBit(GetFullPath(), response);
    // Its time was set after the last look at its content: a write in
    // between would hide behind it, so the record vouches for nothing and
    // the content is compared at the next look.
    content_verified_at() = 0;
    return 0;
}

int DownloadHandler::KeepOnlyRecordedContent() {
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) return ERR_SYS;
    if (!local.isExist || local.type != FT_FILE) {
        TW_WARNING(kComponent, "DownloadRemote: the recorded file '%s' is gone, asked again\n", GetPath().c_str());
        return ERR_INT;
    }
    // The same check as before new content replaces the file (its content
    // is hashed: neither size nor time is trusted), against the content the
    // server's version keeps.
    const DBFileInfo& base = ctx_.record;
    PObject kept;
    kept["is_dir"] = false;
    kept["file"]["size"] = base.fileSize;
    kept["file"]["hash"] = base.fileCheckSum;
    int ret = services_.TestDownloadConflict(local, base, kept);
    if (ret < 0) return ret;
    if (ret == 0 || ret == 2) return 0;  // the recorded content; only its time changed
    if (ret == 3) return ERR_INT;
    // Edited here while the server changed no more than attributes: the
    // edit is kept under a conflict name and uploaded from there, and the
    // server's version is fetched whole into the name it frees.
    TW_INFO(kComponent, "DownloadRemote: '%s' was edited here while the server kept its content, kept aside\n",
            GetPath().c_str());
    if (ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, conflict::kConflict,
                       time(nullptr)) != 0)
        return ERR_SYS;
    return ERR_INT;
}

int DownloadHandler::ProcessDownloadDirectory(PObject& response) {
    int ret = ReplaceFilesOnTheWay();
    if (ret < 0) return ret;
    ret = MoveAsideSpecialEntry();
    if (ret < 0) return ret;
    ret = ReplaceFileByFolder();
    if (ret < 0) return ret;
    ret = services_.HandleDownloadConflict(response);
    if (ret < 0) {
        TW_ERROR(kComponent, "ProcessDownloadDirectory: HandleDownloadConflict(%s) failed\n", GetPath().c_str());
        return ret;
    }
    if (worker_fs::MakeDirectories(ctx_.fs, GetFullPath()) != 0) {
        TW_ERROR(kComponent, "ProcessDownloadDirectory: Cannot create directory %s\n", GetFullPath().c_str());
        return ERR_SYS;
    }
    UpdateModifyTime(GetFullPath(), response);
    return 0;
}

int DownloadHandler::MoveAsideSpecialEntry() {
    LocalFileInfo info;
    if (worker_fs::Lstat(ctx_.fs, GetFullPath(), info) != 0) return ERR_SYS;
    if (!info.isExist || info.type == FT_FILE || info.type == FT_DIR) return 0;
    TW_WARNING(kComponent, "DownloadRemote: '%s' is neither a file nor a folder, moved aside\n",
               GetFullPath().c_str());
    return ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, conflict::kConflict,
                          time(nullptr)) == 0
               ? 0
               : ERR_SYS;
}

int DownloadHandler::ReplaceFileByFolder() {
    LocalFileInfo local;
    if (worker_fs::Lstat(ctx_.fs, GetFullPath(), local) != 0) return ERR_SYS;
    if (!local.isExist || local.type != FT_FILE) return 0;
    // A file stands where the server has a folder now. It goes to the
    // recycle bin with its record when it is the recorded version, or is
    // kept under a conflict name when it is not: never deleted.
    const DBFileInfo& base = ctx_.record;
    local.mtime = services_.SessionTime(local.mtime);
    if (base.syncID != 0 && base.IsFile() && !services_.LocallyModified(local, base, ustring())) {
        TW_INFO(kComponent, "DownloadRemote: the file '%s' becomes a folder, recycled\n", GetFullPath().c_str());
        return services_.RenameRemoveFile() == 0 ? 0 : ERR_SYS;
    }
    TW_INFO(kComponent, "DownloadRemote: the file '%s' becomes a folder, the local one is kept aside\n",
            GetFullPath().c_str());
    return ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, conflict::kConflict,
                          time(nullptr)) == 0
               ? 0
               : ERR_SYS;
}

int DownloadHandler::ReplaceFilesOnTheWay() {
    // The folders above the event path, from the top: the first one that is
    // not a folder is the only one to clear, nothing exists below it.
    const std::string path = GetPath().str();
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const ustring above(path.substr(0, slash));
        const ustring full = GetLocalWatch() + above;
        LocalFileInfo local;
        if (worker_fs::Lstat(ctx_.fs, full, local) != 0) return ERR_SYS;
        if (!local.isExist) return 0;
        if (local.type == FT_DIR) continue;

        shared_pointer<FileEventDB> db = GetEventDatabase();
        if (!db) {
            TW_ERROR(kComponent, "DownloadRemote: missing databasehandle\n");
            return ERR_SYS;
        }
        DBFileInfo record;
        const int found = db->getEventInfo(above, record);
        if (found < 0) return ERR_SYS;
        // Recycled only when it is the recorded version for certain: its
        // content is hashed, as the record of another path says nothing of
        // this one's forced-hash rule.
        bool recorded_version = false;
        if (found == 1 && record.syncID != 0 && record.IsFile() && local.type == FT_FILE) {
            const uint32_t mtime = services_.SessionTime(local.mtime);
            ustring hash;
            if (local.size == record.fileSize && mtime == record.fileModTime) {
                if (services_.CalculateMD4(full, hash) != 0) return ERR_SYS;
                recorded_version = hash == record.fileCheckSum;
            }
        }
        if (recorded_version) {
            TW_INFO(kComponent, "DownloadRemote: the file '%s' stands where '%s' needs a folder, recycled\n",
                    above.c_str(), GetPath().c_str());
            if (services_.RenameRemoveFileAt(above, record) != 0) return ERR_SYS;
            services_.InitRecycleTime(static_cast<uint32_t>(time(nullptr)));
            return 0;
        }
        TW_INFO(kComponent, "DownloadRemote: '%s' stands where '%s' needs a folder, the local one is kept aside\n",
                above.c_str(), GetPath().c_str());
        if (ConflictRename(ctx_.fs, above, GetConnectionInfo().computer_name, conflict::kConflict,
                           time(nullptr)) != 0)
            return ERR_SYS;
        // The entry under its new name is uploaded as new; the old name's
        // record would make its removal look like the recorded file's.
        if (found == 1 && (db->rmEventInfo(above) != 0 ||
                           ctx_.filters.rmLocalFilteredEventByPath(event_.m_sess_id, above) != 0)) {
            TW_ERROR(kComponent, "DownloadRemote: failed to forget the record of '%s'\n", above.c_str());
            return ERR_SYS;
        }
        return 0;
    }
    return 0;
}

bool DownloadHandler::CaseClash(const ustring& full) {
    // The exact name is missing, yet the folder finds an entry under it: a
    // name that differs only in case, on a folder that folds case.
    return IsFileExist(full, false) && !IsFileExist(full, true);
}

int DownloadHandler::RefuseCaseClash() {
    TW_WARNING(kComponent, "DownloadRemote: '%s' clashes with a local name that differs only in case\n",
               GetFullPath().c_str());
    Event notice;
    notice.m_path = GetPath();
    notice.m_sess_id = event_.m_sess_id;
    notice.m_mode = event_.m_mode;
    UI_IPC::ReportFileLockedEventToUI(notice, ERR_CONFLICT);
    services_.SetNotifyEvent(NOTIFY_FILTERED);
    return 0;
}

int DownloadHandler::UpdateModifyTime(const ustring& path, const PObject& response) {
    if (!response.hasMember("mtime")) {
        TW_DEBUG(kComponent, "last motify time is not provided\n");
        return 0;
    }
    if (response["mtime"]["refer"].asBool()) {
        TW_INFO(kComponent, "last motify time is not changed\n");
        return 0;
    }
    worker_fs::SetModificationTime(ctx_.fs, path, response["mtime"]["mtime"].asUInt32());
    return 0;
}

void DownloadHandler::ApplyExecBit(const ustring& path, const PObject& response) {
    const PObject& exec = response["exec_bit"];
    // New content that replaces the local file takes the local file's
    // permission bits: a read-only file stays read-only.
    if (path != GetFullPath()) worker_fs::CopyPermissions(ctx_.fs, GetFullPath(), path);
    bool executable;
    if (exec.isMap() && !exec["refer"].asBool()) {
        executable = exec["exec_bit"].asUInt64() != 0;
    } else if (path == GetFullPath()) {
        return;  // the local file keeps its bits
    } else {
        // It carries the execute bit the local file had, or the record's.
        int local = worker_fs::IsExecutable(ctx_.fs, GetFullPath());
        executable = local >= 0 ? local == 1 : ctx_.record.execBit != 0;
    }
    if (worker_fs::SetExecutable(ctx_.fs, path, executable) != 0)
        TW_WARNING(kComponent, "DownloadRemote: failed to set the execute bits of '%s'\n", path.c_str());
}

void DownloadHandler::AdjustMtimeForMSDOS(PObject& response) {
    if (response.hasMember("mtime")) {
        response["mtime"]["mtime"] = static_cast<uint64_t>(response["mtime"]["mtime"].asUInt32() & ~1u);
    } else if (response.hasMember("common_attribute")) {
        response["common_attribute"]["mtime"] =
            static_cast<uint64_t>(response["common_attribute"]["mtime"].asUInt32() & ~1u);
    }
}

int DownloadHandler::CommitDatabaseDownload(const PObject& response, const DBFileInfo& base, const ustring& sign_file) {
    const DBFileInfo info = DownloadRecord(response, base, sign_file);
    TW_DEBUG(kComponent, "commit upload response '%s'\n", response.toString().c_str());
    return services_.CommitRecord(info);
}

DBFileInfo DownloadHandler::DownloadRecord(const PObject& response, const DBFileInfo& base, const ustring& sign_file) {
    DBFileInfo info;
    info.isExist = 1;
    info.syncID = response["sync_id"].asUInt64();
    info.maxSyncID = response["max_id"].asUInt64();
    info.fileType = response["is_dir"].asBool() ? 1 : 0;
    info.path = GetPath();
    const PObject& file = response["file"];
    if (info.IsDir()) {
        info.fileSize = 0;
        info.fileCheckSum.clear();
    } else if (file.isMap() && !file["refer"].asBool()) {
        info.fileSize = file["size"].asUInt64();
        info.fileCheckSum = file["hash"].asString();
    } else {
        info.fileSize = base.fileSize;
        info.fileCheckSum = base.fileCheckSum;
    }
    info.fileModTime = services_.RecordedMtime(response, base);
    worker_shared::TakeAttributes(response, base, info);
    info.signaturePath = info.IsDir() ? ustring() : sign_file;
    info.inode = 0;
    info.verifiedTime = info.IsDir() ? 0 : content_verified_at();
    return info;
}

ustring DownloadHandler::ParentOf(const ustring& path) {
    size_t slash = path.str().rfind('/');
    if (slash == std::string::npos) return ustring();
    if (slash == 0) return ustring("/");
    return ustring(path.str().substr(0, slash));
}
