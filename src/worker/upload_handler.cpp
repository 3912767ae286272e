// The upload handler: see upload_handler.h. Every change under the session
// folder goes through its RootedFs.
#include <ctime>

#include "base/logger.h"
#include "delta/simple_file_reader.h"
#include "fs/rooted_fs.h"
#include "fs/temp_file.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "store/file_event_db.h"
#include "store/resume_trans_mgr.h"
#include "sync/event_generator.h"
#include "worker/conflict_name.h"
#include "worker/upload_handler.h"
#include "worker/work_phase.h"
#include "worker/worker_fs.h"
#include "worker/worker_shared.h"

namespace {

const char* const kComponent = "worker_debug";

ustring BaseName(const ustring& path) {
    size_t slash = path.str().rfind('/');
    return slash == std::string::npos ? path : ustring(path.str().substr(slash + 1));
}

}  // namespace

// Runs one upload in stages. It checks the filter and lock, stats the item and tests for a
// base-name clash. PrepareUpload then builds a new request or resumes a cached one. If the request
// changes nothing it is settled without the server, and on a read-only session the event stops
// here. Otherwise the request is sent, and the answer goes to UploadRefused when it carries an
// error or to CommitUpload otherwise.
int UploadHandler::UploadLocal() {
    // The signature file is only made when the content is read. PrepareUpload makes it permanent
    // for a resumable upload so a later attempt can use it.
    TempFile sign_file(GetSignDirectory());
    const Event& ev = ctx_.event;
    const ustring base_name = BaseName(ev.m_path);

    // The token depends only on the session id, the full path and "Upload". A later attempt on the
    // same item gets the same key and so finds the job that an earlier attempt cached.
    resume_token = ResumeTransMgr::GenToken(ev.m_sess_id, GetFullPath(), "Upload");

    int passed = services_.PassesFilterAndLock("UploadLocal", services_.TestUploadLocalFilter());
    // Any result other than 1 from the filter and lock checks is the event's result.
    if (passed != 1) return passed;
    services_.SetCurrentProcessEventInfo(ctx_.session.conn_id, ev.m_sess_id, ev.m_path, WorkerTask::W_TYPE_UPLOAD);
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "UploadLocal: failed to get local file system info of '%s'\n", GetFullPath().c_str());
        return ERR_SYS;
    }
    DBFileInfo base = ctx_.record;
    // A vanished item or an unsupported type ends the event with 0.
    if (IsUploadLocalFakeEvent(local, base)) return 0;

    int clash = services_.TestBaseNameConflict(base_name);
    // A clash result other than 1 is returned as it is.
    if (clash != 1) return clash;

    PObject request;
    PObject response;
    bool resumable = false;
    const int prepared = PrepareUpload(local, base, sign_file, request, resumable);
    if (prepared != 0) return prepared;
    // A request that is not resumed later takes its delta with it on every
    // way out; a resumable one leaves its files to the cached job.
    worker_shared::OnExit clear_request([&] {
        // `resumable` is read when the scope exits, so it holds PrepareUpload's final decision. A
        // resumed or resumable request keeps its delta and data files for the cached job.
        if (!resumable) services_.ClearPObject(request);
    });

    // Only an item with a record can be a no-op here. IsUploadLocalFakeRequest checks that content
    // and every attribute refer to the record.
    if (base.syncID != 0 && IsUploadLocalFakeRequest(base, request)) return SettleUnchangedUpload(base, request);
    if (ctx_.session.read_only) {
        TW_NOTE(kComponent,
                "UploadLocal: File '%s' in registry entry (with session id %llu) is read-only, ignore event\n",
                GetPath().c_str(), static_cast<unsigned long long>(ctx_.session.sess_id));
        services_.SetNotifyEvent(NOTIFY_READ_ONLY);
        return 0;
    }

    int ret = ProtoUpload(resumable, request, response);
    // A negative result leaves the response uncleared, while the request is still cleared by
    // clear_request. The checkpoint is passed only once the server has answered.
    if (ret < 0) return ret;
    services_.Checkpoint("sent");
    // From here on, any files the answer names are cleared on every way out.
    worker_shared::OnExit clear_response([&] { services_.ClearPObject(response); });
    if (response.hasMember("error")) return UploadRefused(request, response);
    return CommitUpload(local, base, resumable, sign_file, request, response);
}

int UploadHandler::PrepareUpload(const LocalFileInfo& local, const DBFileInfo& base, TempFile& sign_file,
                                 PObject& request, bool& resumable) {
    ResumeTransMgr::CachedJob job;
    // A cached job taken by the token becomes the handler's request, response and signature. If
    // its request no longer matches the local file, the cache is cleared, so cached_request is
    // empty and a new request is built below.
    if (services_.ResumeJobs().Take(resume_token, job) == 0) {
        cached_request = job.cached_req;
        cached_response = job.cached_resp;
        upload_sign_file = job.upload_sign_file;
        if (!cached_request.isEmpty() && !UsableUploadJob(local, base)) {
            TW_INFO(kComponent, "cached_request is differ from local file system for file '%s', just clear cache\n",
                    GetFullPath().c_str());
            services_.ClearCache();
        }
    }

    resumable = false;
    if (cached_request.isEmpty()) {
        request["session"] = GetConnectionInfo().session;
        request["view_id"] = GetViewId();
        request["node_id"] = GetNodeId();
        request["sync_id"] = base.syncID;
        request["max_id"] = base.maxSyncID;
        request["path"] = GetServerPath();
        if (local.type == FT_DIR) {
            request["is_dir"] = true;
        } else {
            request["is_dir"] = false;
            // A file travels resumably when it is larger than the threshold, or larger than 32
            // bits can hold whatever the threshold. For example, with a 100 MiB threshold a 50 MiB
            // file goes in one request and a 5 GiB file resumably.
            resumable = local.size > resumable_threshold_ || local.size > 0xFFFFFFFFull;
            int ret = PrepareFileBlock(request, sign_file);
            if (ret < 0) {
                TW_WARNING(kComponent, "UploadLocal: failed to prepare file block for '%s'. %s\n", GetPath().c_str(),
                           GetErrorString(ret));
                return ret;
            }
            // The exec bit is only prepared for files.
            PrepareExecBit(base, request);
        }
        // A failure discards the half-built request and returns ERR_SYS. As written, PrepareMtime
        // always returns 0.
        if (PrepareMtime(local, base, request) < 0) {
            TW_WARNING(kComponent, "UploadLocal: Failed to PrepareMtime for '%s', retry ...\n", GetPath().c_str());
            services_.ClearPObject(request);
            return ERR_SYS;
        }
        // A resumable request is kept as cached_request. Its signature is made permanent and
        // remembered, so the next attempt finds both through the cached job.
        if (resumable) {
            InitRequest(request, "resume_upload");
            cached_request = request;
            if (!sign_file.getPath().empty()) {
                sign_file.convert_permanent();
                upload_sign_file = sign_file.getPath();
            }
        } else {
            InitRequest(request, "upload");
        }
    } else {
        // A resumed request is reused exactly as cached and is always resumable.
        request = cached_request;
        resumable = true;
    }
    return 0;
}

int UploadHandler::SettleUnchangedUpload(const DBFileInfo& base, const PObject& request) {
    const Event& ev = ctx_.event;
    const PObject& mtime = request["mtime"];
    // Nothing but the time differs from the record, so the local time is set back to the recorded
    // one instead of being sent.
    if (mtime.isMap() && !mtime["refer"].asBool()) {
        TW_INFO(kComponent, "UploadLocal: Dir attr of '%s' is not changed, adjust mtime back\n", GetPath().c_str());
        worker_fs::SetModificationTime(ctx_.fs, GetFullPath(), base.fileModTime);
    } else if (base.IsFile() && content_verified_at() > base.verifiedTime) {
        // The content was compared just now: the record vouches from this
        // moment on, so the file is not hashed at every look.
        DBFileInfo verified = base;
        verified.verifiedTime = content_verified_at();
        verified.signaturePath.clear();
        if (services_.UpdateDatabaseInfo(verified) != 0)
            TW_WARNING(kComponent, "UploadLocal: failed to note that '%s' was compared\n", GetPath().c_str());
    }
    // A change that held against a server removal in the event tree and
    // turns out to be none (say, the echo of this worker's own download):
    // the removal stands after all.
    if (!ev.isServerEvent() && !ev.isDir() && ev.isConflict() && ev.m_sync_id != 0) {
        TW_INFO(kComponent, "UploadLocal: '%s' is unchanged since its record, the server removal %llu stands\n",
                GetPath().c_str(), static_cast<unsigned long long>(ev.m_sync_id));
        Registry::Entry reg = ctx_.session;  // the event generator takes it mutable
        ::PushServerRemoveEvent(reg, GetPath(), false, ev.m_sync_id, ev.m_max_id, *ctx_.events);
    }
    return 0;
}

int UploadHandler::UploadRefused(const PObject& request, const PObject& response) {
    // Every refusal clears the cached job, so the next attempt builds a new request.
    services_.ClearCache();
    const uint64_t code = response["error"]["code"].asUInt64();
    // The record is removed, and ERR_INT ends the attempt. The next attempt then starts with no
    // base.
    if (code == SPROTO_ERR_UPLOAD_NOBASE) {
        TW_INFO(kComponent, "UploadFile: file is removed during transfer, try it again.\n");
        services_.RemoveDatabaseInfo();
        return ERR_INT;
    }
    if (code == SPROTO_ERR_UPLOAD_BASE_CHANGED) {
        TW_INFO(kComponent, "UploadFile: '%s' is changed on the server side, wait \n", GetPath().c_str());
        // The upload waits for the server's change to arrive, and the event ends with 0.
        return 0;
    }
    if (code == SPROTO_ERR_UPLOAD && request["file"]["is_delta"].asBool()) {
        // The server could not rebuild the file from the delta: the
        // record's signature is not of the server's version (damaged, or
        // left from another content). Sent again it would be refused
        // again; without a signature the next attempt sends the whole
        // file. The record stops naming the signature before it goes, so
        // a crash between the two leaves no record of a missing file.
        TW_WARNING(kComponent, "UploadFile: the server refused the delta of '%s', it is sent whole next\n",
                   GetPath().c_str());
        DBFileInfo record = ctx_.record;
        const ustring signature = record.signaturePath;
        record.signaturePath.clear();
        // The record is only rewritten when one exists. If the write fails, the signature file
        // stays where it is and the result is ERR_SYS.
        if (record.syncID != 0 && services_.UpdateDatabaseInfo(record) != 0) return ERR_SYS;
        // The context copy is updated too, so the rest of this event sees no signature.
        ctx_.record = record;
        if (!signature.empty()) FSRemove(signature, false);
        return ERR_INT;
    }
    if (code == SPROTO_ERR_CONFLICT_MAC_ATTR) {
        TW_INFO(kComponent, "UploadFile: wait until '%s' is synced with server ... \n", GetPath().c_str());
        return 0;
    }
    if (IsConflictError(code)) {
        TW_INFO(kComponent, "UploadFile: Pathname '%s' conflict.\n", GetPath().c_str());
        // The local item is renamed to a conflict name built from the computer name and the
        // current time. Success ends the attempt as ERR_INT, and a failed rename gives ERR_SYS.
        return ConflictRename(ctx_.fs, GetPath(), GetConnectionInfo().computer_name, conflict::kConflict,
                              time(nullptr)) != 0
                   ? ERR_SYS
                   : ERR_INT;
    }
    if (code == SPROTO_ERR_INTERNAL) {
        // An internal server error drops the record and ends the attempt as ERR_INT.
        TW_ERROR(kComponent, "UploadFile: Bad response: %s\n", GetErrorString(services_.ProtoResp2ErrorCode(code)));
        services_.RemoveDatabaseInfo();
        return ERR_INT;
    }
    // A resume error ends the attempt as ERR_INT. The cache is already cleared, so the next
    // attempt fetches a new token.
    if (IsResumeError(code)) return ERR_INT;
    // Every other code is translated by ServerRefusal, and that result is returned.
    int mapped = services_.ServerRefusal(code);
    TW_ERROR(kComponent, "UploadFile: Bad response: %s\n", GetErrorString(mapped));
    return mapped;
}

int UploadHandler::CommitUpload(const LocalFileInfo& local, const DBFileInfo& base, bool resumable,
                                const TempFile& sign_file, PObject& request, const PObject& response) {
    // The answer is only accepted with a non-zero integer sync_id and an is_dir that agrees with
    // the request. Anything else clears the cache and ends as ERR_INT.
    if (!response["sync_id"].isInteger() || response["sync_id"].asUInt64() == 0 || !response["is_dir"].isInteger() ||
        response["is_dir"].asBool() != request["is_dir"].asBool()) {
        TW_ERROR(kComponent, "UploadLocal: refused answer for '%s': %.512s\n", GetPath().c_str(),
                 response.toString().c_str());
        services_.ClearCache();
        return ERR_INT;
    }

    // The file may have changed while it was read and sent: the server's new
    // version then is what was sent, and the record must not vouch for the
    // local file. It keeps what was sent and no signature, so the change is
    // uploaded whole by the next pass. A rewrite in the second the content
    // was read leaves size and time as they were: the record then keeps that
    // moment (`content_verified_at`), which its time cannot vouch for, and
    // the next look (the change's own event, or a rescan) compares content.
    ustring signature = resumable ? upload_sign_file : sign_file.getPath();
    bool changed_while_sent = false;
    LocalFileInfo after;
    // `local` was taken before the request was prepared. For a file, a failed stat or any
    // difference now counts as a change during sending.
    if (local.type == FT_FILE && (services_.GetFilesystemInfo(after) != 0 || after != local)) {
        TW_INFO(kComponent, "UploadLocal: '%s' changed while it was sent, the next upload is whole\n",
                GetPath().c_str());
        // Both the record's old signature and the new one are deleted, so no delta is made against
        // content the server may not hold.
        if (!ctx_.record.signaturePath.empty()) FSRemove(ctx_.record.signaturePath, false);
        if (!signature.empty()) FSRemove(signature, false);
        signature.clear();
        // The change's own notice may already have been merged into this
        // event, and the server's echo of what was sent is then taken for
        // up to date: without an upload of its own the change would stay
        // local for good.
        changed_while_sent = true;
    }
    // The signature is flushed before the record that names it is committed.
    if (!signature.empty()) worker_fs::SyncPlainFile(signature);
    if (CommitDatabaseUpload(request, response, base, signature) != 0) {
        TW_ERROR(kComponent, "UploadLocal: Failed to update local event database.\n");
        services_.ClearPObject(request);
        return ERR_SYS;
    }
    services_.Checkpoint("recorded");
    // The follow-up upload is pushed after the commit, so it starts from the record of what was
    // sent.
    if (changed_while_sent) services_.PushUploadEvent(GetPath(), false);
    // A failure here is only logged; the upload stays committed.
    if (CheckLocalModification(request, response) != 0)
        TW_WARNING(kComponent, "UploadLocal: Failed to CheckLocalModification.\n");
    services_.SetNotifyEvent(NOTIFY_CLIENT_MODIFY);
    services_.ClearPObject(request);
    return 0;
}

bool UploadHandler::UsableUploadJob(const LocalFileInfo& local, const DBFileInfo& base) {
    const PObject& req = cached_request;
    // A cached job is usable only for a file request with the record's ids and the same server
    // path, whose time and size still equal the local file.
    const PObject& file = req["file"];
    if (req["sync_id"].asUInt64() != base.syncID || req["max_id"].asUInt64() != base.maxSyncID ||
        req["path"].asString() != GetServerPath() || req["is_dir"].asBool() || !file.isMap())
        return false;
    if (worker_shared::MessageTime(req, base) != local.mtime || file["size"].asUInt64() != local.size) return false;
    // If the job carries bytes, their file must still exist with size equal to offset plus length.
    // For example, data of offset 0 and length 4096 needs a 4096-byte file.
    if (!file["refer"].asBool()) {
        // The bytes to send must still be there, of the length prepared.
        const PObject::binary_type& data = file["data"].asBinary();
        if (data.empty()) return false;
        LocalFileInfo info;
        if (FSStat(data.path, info, false) != 0 || !info.isExist || info.type != FT_FILE ||
            info.size != data.offset + data.length)
            return false;
    }
    // A signature named by the job must still be on disk.
    return upload_sign_file.empty() || IsFileExist(upload_sign_file, false);
}

bool UploadHandler::IsUploadLocalFakeEvent(const LocalFileInfo& local, const DBFileInfo&) {
    if (!local.isExist) {
        TW_INFO(kComponent, "UploadLocal: '%s' cannot be uploaded (vanish)\n", GetPath().c_str());
        return true;
    }
    if (local.type != FT_FILE && local.type != FT_DIR) {
        TW_INFO(kComponent, "UploadLocal: '%s' cannot be uploaded (unsupported file)\n", GetPath().c_str());
        services_.SetNotifyEvent(NOTIFY_FILTERED);
        return true;
    }
    return false;
}

bool UploadHandler::IsUploadLocalFakeRequest(const DBFileInfo&, const PObject& request) {
    // A file request with content to send is never a no-op.
    if (!request["is_dir"].asBool() && request.hasMember("file") && !request["file"]["refer"].asBool()) return false;
    // Any attribute sent with refer false makes the request real. An absent attribute counts as
    // unchanged.
    for (const char* member : {"mac_attribute", "exec_bit", "unix_perm", "corvexa_acl", "share_priv"}) {
        if (request.hasMember(member) && !request[member]["refer"].asBool()) return false;
    }
    TW_DEBUG(kComponent, "upload fake request\n");
    return true;
}

int UploadHandler::PrepareFileBlock(PObject& request, TempFile& sign_file) {
    LocalFileInfo start;
    if (services_.GetFilesystemInfo(start) != 0) {
        TW_ERROR(kComponent, "PrepareFileBlock: Failed to get file status for '%s', redo\n", GetPath().c_str());
        return ERR_SYS;
    }
    const DBFileInfo& base = ctx_.record;
    ustring hash;
    bool refer = false;
    bool is_delta = false;
    TempFile delta(GetWorkingDirectory());
    LocalFileInfo end = start;
    // With a record and no change by the weak check (no hash given), the recorded checksum stands
    // and the content is referred to, not read.
    if (base.syncID != 0 && !services_.LocallyModified(start, base, ustring())) {
        TW_DEBUG(kComponent, "PrepareFileBlock: File '%s' is not modified (weak check)\n", GetPath().c_str());
        hash = base.fileCheckSum;
        refer = true;
        // Vouched for by its time, or hashed just now.
        if (content_verified_at() == 0) content_verified_at() = base.verifiedTime;
    } else {
        // Taken before the first byte is read: a later write stamps the file
        // with this second or a later one.
        const uint32_t read_at = static_cast<uint32_t>(time(nullptr));
        // The worker is shown as hashing for the life of this scope.
        WorkPhase hashing(services_, ctx_, WorkerTask::W_TYPE_HASH, WorkerTask::W_TYPE_UPLOAD);
        if (worker_shared::MakeFolder(GetSignDirectory()) != 0 || sign_file.create() != 0) {
            TW_ERROR(kComponent, "PrepareFileBlock: Failed to create signature \n");
            return ERR_SYS;
        }
        SimpleFileReader reader;
        reader.setAbortFlag(ctx_.abort_flag);
        reader.setFile(GetFullPath());
        // One pass of the reader yields the hash and a new signature, and a delta when set below.
        reader.setHashString(hash);
        reader.setSignature(sign_file.getPath(), 2048, 8);
        // A delta is made only against a record of a non-empty file whose signature is still on
        // disk.
        if (base.syncID != 0 && base.IsFile() && base.fileSize != 0 && !base.signaturePath.empty() &&
            IsFileExist(base.signaturePath, false)) {
            if (services_.EnsureWorkingDirectory() != 0 || delta.create() != 0) {
                TW_ERROR(kComponent, "PrepareFileBlock: Failed to create temporary delta file, try it again\n");
                return ERR_SYS;
            }
            TW_DEBUG(kComponent, "PrepareFileBlock: prepare delta file at '%s'\n", delta.getPath().c_str());
            reader.setDelta(delta.getPath(), base.signaturePath);
            is_delta = true;
        } else {
            TW_DEBUG(kComponent, "PrepareFileBlock: Cannot retrieve base event info for file '%s'\n",
                     GetPath().c_str());
        }
        if (reader.readFile() != FileReader::SUCCESS) {
            TW_ERROR(kComponent, "PrepareFileBlock: Failed to read file for '%s', try it again\n", GetPath().c_str());
            return ERR_SYS;
        }
        // The moment taken before reading becomes the verification time, so a write in that same
        // second is not vouched for.
        content_verified_at() = read_at;
        // Content equal to the record's is referred to, and no second stat is needed.
        if (!base.fileCheckSum.empty() && hash == base.fileCheckSum) {
            TW_DEBUG(kComponent, "PrepareFileBlock: File content of '%s' is not changed, do refer\n",
                     GetPath().c_str());
            refer = true;
        } else {
            // Otherwise the file is stat-ed again. Any difference from `start` means it changed
            // while being read, and the attempt ends as ERR_INT.
            if (services_.GetFilesystemInfo(end) != 0) {
                TW_ERROR(kComponent, "PrepareFileBlock: Failed to get file status for '%s', undo\n",
                         GetPath().c_str());
                return ERR_SYS;
            }
            if (end != start) {
                TW_INFO(kComponent,
                        "PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it "
                        "again\n",
                        GetPath().c_str());
                return ERR_INT;
            }
        }
    }

    PObject& file = request["file"];
    // The size is the one from before reading. When content is sent, `end` equals `start` at this
    // point.
    file["size"] = start.size;
    file["hash"] = hash;
    if (refer) {
        file["refer"] = true;
        return 0;
    }
    file["refer"] = false;
    file["is_delta"] = is_delta;
    PObject::binary_type data;
    data.offset = 0;
    // A delta is sent from its own file, which is made permanent so the data outlives the
    // TempFile. It is sent whole, at its stat-ed length. Otherwise the local file itself is sent,
    // at its size after reading.
    if (is_delta) {
        LocalFileInfo info;
        int rc = FSStat(delta.getPath(), info, false);
        if (rc != 0 || !info.isExist) {
            TW_ERROR(kComponent, "PrepareFileBlock: FSStat(%s) returns %d\n", delta.getPath().c_str(), rc);
            return ERR_SYS;
        }
        delta.convert_permanent();
        data.path = delta.getPath();
        data.length = info.size;
    } else {
        data.path = GetFullPath();
        data.length = end.size;
    }
    file["data"] = data;
    return 0;
}

int UploadHandler::PrepareMtime(const LocalFileInfo& local, const DBFileInfo& base, PObject& request) {
    PObject& mtime = request["mtime"];
    // The time is referred to only when there is a record with exactly the same time.
    if (base.syncID != 0 && local.mtime == base.fileModTime) {
        mtime["refer"] = true;
        TW_DEBUG(kComponent, "modify time: same as the base version\n");
    } else {
        mtime["refer"] = false;
        mtime["mtime"] = static_cast<uint64_t>(local.mtime);
        TW_DEBUG(kComponent, "modify time: %u\n", local.mtime);
    }
    return 0;
}

void UploadHandler::PrepareExecBit(const DBFileInfo& base, PObject& request) {
    int executable = worker_fs::IsExecutable(ctx_.fs, GetFullPath());
    // When the bit cannot be read, the request carries no exec_bit member, which counts as
    // unchanged.
    if (executable < 0) return;
    PObject& exec = request["exec_bit"];
    // The bit is referred to when the record is a file whose recorded bit matches the local one.
    if (base.syncID != 0 && base.IsFile() && (base.execBit != 0) == (executable == 1)) {
        exec["refer"] = true;
    } else {
        exec["refer"] = false;
        exec["exec_bit"] = static_cast<uint64_t>(executable == 1 ? 1 : 0);
    }
}

int UploadHandler::ProtoUpload(bool resumable, PObject& request, PObject& response) {
    return services_.RunOnChannel(
        [&](Channel& ch, PObject& answer) {
            return resumable ? ProtoResumeUploadObject(ch, request, answer) : ProtoUploadObject(ch, request, answer);
        },
        response);
}

int UploadHandler::ProtoUploadObject(Channel& ch, const PObject& request, PObject& response) {
    return request["is_dir"].asBool() ? ProtoUploadDirectory(ch, request, response)
                                      : ProtoUploadFile(ch, request, response);
}

int UploadHandler::ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response) {
    return services_.RunProtocol(ch, SCMD_EVT_RECV_4, request, response);
}

int UploadHandler::ProtoUploadFile(Channel& ch, const PObject& request, PObject& response) {
    return services_.RunProtocol(ch, SCMD_EVT_RECV_4, request, response);
}

int UploadHandler::ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response) {
    // A request with a token resumes. The server is first asked how much it already holds.
    if (request.hasMember("_resume_token")) {
        PObject status;
        InitRequest(status, "resume_get_status");
        status["session"] = GetConnectionInfo().session;
        status["view_id"] = GetViewId();
        status["_resume_token"] = request["_resume_token"];
        PObject answer;
        int ret = services_.RunProtocol(ch, SCMD_RESUME_TRANSFER, status, answer);
        if (ret < 0) return ret;
        // An error in the status answer becomes the response, with 0.
        if (answer.hasMember("error")) {
            response = answer;
            return 0;
        }
        // The range to send now is counted from the request as prepared,
        // every time: what the server holds is skipped once, never twice.
        PObject attempt = request;
        const PObject::binary_type& prepared = request["file"]["data"].asBinary();
        const uint64_t held = answer["file"]["offset"].asUInt64();
        if (!prepared.empty() && answer["file"].hasMember("offset")) {
            // The server claims more than was prepared, so the token is dropped from both the
            // request and the cache. The call repeats without a token, which fetches a new one and
            // uploads from the start.
            if (held > prepared.length) {
                TW_WARNING(kComponent, "Worker (%d): the server holds %llu bytes of %llu, upload again\n", GetId(),
                           static_cast<unsigned long long>(held), static_cast<unsigned long long>(prepared.length));
                request.asMap().erase("_resume_token");
                cached_request.asMap().erase("_resume_token");
                return ProtoResumeUploadObject(ch, request, response);
            }
            TW_INFO(kComponent, "Worker (%d): adjust upload file offset to %llu\n", GetId(),
                    static_cast<unsigned long long>(held));
            PObject::binary_type range = prepared;
            // For example, prepared offset 0 and length 1000 with 400 held are sent as offset 400,
            // length 600.
            range.offset = prepared.offset + held;
            range.length = prepared.length - held;
            attempt["file"]["data"] = range;
        }
        return services_.RunProtocol(ch, SCMD_RESUME_TRANSFER, attempt, response);
    }

    int ret = services_.GetResumeToken(ch, request, response);
    // A failed exchange or an error answer from the token request ends the call.
    if (ret < 0 || response.hasMember("error")) return ret;

    // A dry run of a plain upload without the bytes shows whether the server already holds this
    // content.
    PObject dry = request;
    dry.asMap().erase("_action");
    InitRequest(dry, "upload");
    dry["dry_run"] = true;
    if (dry["file"].isMap()) dry["file"].asMap().erase("data");
    if (dry["mac_attribute"].isMap()) dry["mac_attribute"].asMap().erase("data");
    PObject answer;
    ret = services_.RunProtocol(ch, SCMD_EVT_RECV_4, dry, answer);
    if (ret < 0) return ret;
    if (answer.hasMember("error")) {
        TW_ERROR(kComponent, "Worker (%d): upload file: %s\n", GetId(), answer.toString().c_str());
        response = answer;
        return 0;
    }
    const uint64_t file_id = answer["file"]["file_id"].asUInt64();
    // A non-zero file_id means the server has the content. The request refers to it by id and
    // drops its data, and the request is changed in place.
    if (file_id != 0) {
        TW_INFO(kComponent, "Server side has same file hash '%s' in file_id '%llu'.\n",
                request["file"]["hash"].asString().c_str(), static_cast<unsigned long long>(file_id));
        request["file"]["refer"] = true;
        request["file"]["file_id"] = file_id;
        request["file"].asMap().erase("data");
    }
    return services_.RunProtocol(ch, SCMD_RESUME_TRANSFER, request, response);
}

int UploadHandler::CommitDatabaseUpload(const PObject& request, const PObject& response, const DBFileInfo& base,
                                        const ustring& sign_file) {
    DBFileInfo info;
    info.isExist = 1;
    info.syncID = response["sync_id"].asUInt64();
    info.maxSyncID = response["max_id"].asUInt64();
    info.fileType = response["is_dir"].asBool() ? 1 : 0;
    info.path = GetPath();
    const PObject& sent = request["file"];
    const PObject& got = response["file"];
    if (info.IsDir()) {
        info.fileSize = 0;
        info.fileCheckSum.clear();
    } else if (sent.isMap() && (!got["refer"].asBool() || got["file_id"].asUInt64() != 0 ||
                                (sent["refer"].asBool() && sent["file_id"].asUInt64() != 0))) {
        // What was sent, or content the server already held (its dedup
        // answer may omit the id: the request's own refer and id stand).
        info.fileSize = sent["size"].asUInt64();
        info.fileCheckSum = sent["hash"].asString();
    } else {
        info.fileSize = base.fileSize;
        info.fileCheckSum = base.fileCheckSum;
    }
    info.fileModTime = services_.RecordedMtime(request, base);
    worker_shared::TakeAttributes(request, base, info);
    // A folder never keeps a signature.
    info.signaturePath = info.IsDir() ? ustring() : sign_file;
    // A resumed upload read its content in an earlier attempt, at a moment
    // not known here: 0, the content is compared at the next look.
    info.verifiedTime = info.IsDir() ? 0 : content_verified_at();
    return services_.CommitRecord(info);
}

int UploadHandler::CheckLocalModification(const PObject& request, const PObject&) {
    LocalFileInfo local;
    if (services_.GetFilesystemInfo(local) != 0) {
        TW_ERROR(kComponent, "Failed to get local file info at '%s'.\n", GetFullPath().c_str());
        return -1;
    }
    // If the item is gone after the commit, its removal is pushed as a new event with the
    // request's kind.
    if (!local.isExist) {
        TW_INFO(kComponent, "File removed during upload progress, add event remove for '%s'\n", GetPath().c_str());
        services_.PushRemoveEvent(GetPath(), request["is_dir"].asBool());
    }
    return 0;
}
