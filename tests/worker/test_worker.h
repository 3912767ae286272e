// The worker with its inner steps reachable, for the worker tests and the
// crash helper program.
#pragma once

#include <cstdio>

#include "net/error_codes.h"
#include "store/file_event_db.h"
#include "worker/worker.h"

namespace tidewell::testing {

// The worker with its inner steps reachable, and stand-ins for the checks
// that a session makes before it touches anything (filters pass, a local
// change is told by size and time and, where given, by hash, a conflicting
// local file is moved aside under "<name>.local-copy").
class TestWorker : public Worker {
public:
    using Worker::Worker;
    // The thread must be gone before the overrides below are.
    ~TestWorker() override {
        Stop();
        Join();
    }
    using Worker::abort_flag;
    using Worker::cached_request;
    using Worker::cached_response;
    using Worker::ClearCache;
    using Worker::ClearPObject;
    using Worker::context;
    using Worker::DoneEvent;
    using Worker::RedoEvent;
    using Worker::GetWorkingStatus;
    using Worker::SetAbort;
    using Worker::GetEvent;
    using Worker::HandleError;
    using Worker::ItemWait;
    using Worker::notify_event_type;
    using Worker::patch_err_count;
    using Worker::ProtoResp2ErrorCode;
    using Worker::RunOnePass;
    using Worker::ServerRefusal;
    using Worker::streamErr2DaemonErr;
    using Worker::sys_err_count;
    using Worker::trans_stream;
    using Worker::UpdateContext;

    bool stand_ins = true;

    int TestDownloadRemoteFilter() override { return stand_ins ? 1 : Worker::TestDownloadRemoteFilter(); }
    int TestUploadLocalFilter() override { return stand_ins ? 1 : Worker::TestUploadLocalFilter(); }
    int TestBaseNameConflict(const ustring& name) override {
        return stand_ins ? 1 : Worker::TestBaseNameConflict(name);
    }
    bool LocallyModified(const LocalFileInfo& cur, const DBFileInfo& base, const ustring& hash) override {
        if (!stand_ins) return Worker::LocallyModified(cur, base, hash);
        if (cur.type == FT_DIR) return !base.IsDir();
        if (base.IsDir()) return true;
        if (cur.type != FT_FILE) return false;
        if (cur.size != base.fileSize || cur.mtime != base.fileModTime) return true;
        return !hash.empty() && hash != base.fileCheckSum;
    }
    int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response) override {
        if (!stand_ins) return Worker::TestDownloadConflict(local, base, response);
        if (base.syncID != 0 && !local.isExist) return 3;
        if (!local.isExist) return 0;
        if (local.type == FT_DIR) return response["is_dir"].asBool() ? 2 : 1;
        ustring hash;
        if (CalculateMD4(GetFullPath(), hash) != 0) return ERR_SYS;
        if (hash == response["file"]["hash"].asString()) return 2;
        if (base.syncID != 0 && base.IsFile() && hash == base.fileCheckSum) return 0;
        return 1;
    }
    int HandleDownloadConflict(const PObject& response) override {
        if (!stand_ins) return Worker::HandleDownloadConflict(response);
        LocalFileInfo local;
        if (GetFilesystemInfo(local) != 0) return ERR_SYS;
        if (!local.isExist) return 0;
        int r = TestDownloadConflict(local, context.database_record, response);
        if (r < 0) return r;
        if (r != 1) return 0;
        ++conflict_renames;
        return std::rename(GetFullPath().c_str(), (GetFullPath() + ".local-copy").c_str()) == 0 ? 0 : ERR_SYS;
    }
    int RemoveDatabaseInfo() override {
        if (!stand_ins) return Worker::RemoveDatabaseInfo();
        context.database_record.Clear();
        return GetEventDatabase() && GetEventDatabase()->rmEventInfo(GetPath()) == 0 ? 0 : -1;
    }

    int conflict_renames = 0;
};

}  // namespace tidewell::testing
