// Upload of one local change: preparing the content (nothing but attributes,
// a delta against the last signature, or the whole file), the resumable
// exchange with the server's dedup dry run, and the record of the new server
// version.
//
// Results are the worker's handler results (net/error_codes.h): 0 done
// (applied or deliberately refused), ERR_INT handed back, others as the
// worker's error table reads them. The context must name the working and
// signature directories.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "fs/file_op.h"
#include "store/db_file_info.h"
#include "value/pobject.h"
#include "worker/handler_context.h"
#include "worker/transfer_services.h"

class TempFile;

class UploadHandler {
public:
    // What an upload needs of the worker beyond any transfer's services:
    // the checks a session makes before it sends anything.
    class Services : public TransferServices {
    public:
        // 1 pass, 0 filtered, or a result code.
        virtual int TestUploadLocalFilter() = 0;
        // 1 no clash, 0 moved aside, ERR_SYS when moving failed.
        virtual int TestBaseNameConflict(const ustring& base_name) = 0;
    };

    UploadHandler(const HandlerContext& context, Services& services, const TransferState& state)
        : ctx_(context),
          services_(services),
          cached_request(state.cached_request),
          cached_response(state.cached_response),
          resume_token(state.resume_token),
          upload_sign_file(state.upload_sign_file),
          resumable_threshold_(state.resumable_threshold) {}

    // The handler of a local change: its steps below, in order.
    int UploadLocal();
    // The request: the cached resumable one when it still describes the
    // local file and the record, else a new one (a file's block, execute
    // bit and time; a resumable one is cached with its signature). 0, or the
    // handler's result. `resumable` tells whether the request outlives this
    // attempt.
    int PrepareUpload(const LocalFileInfo& local, const DBFileInfo& base, TempFile& sign_file, PObject& request,
                      bool& resumable);
    // A request that would change nothing on the server is not sent: the
    // folder's time is set back, or the record notes the content compared,
    // and a server removal the change held back stands. 0.
    int SettleUnchangedUpload(const DBFileInfo& base, const PObject& request);
    // The result for an answer that carried "error".
    int UploadRefused(const PObject& request, const PObject& response);
    // The answer checked and recorded, with the follow-ups of a file that
    // changed while it was sent.
    int CommitUpload(const LocalFileInfo& local, const DBFileInfo& base, bool resumable, const TempFile& sign_file,
                     PObject& request, const PObject& response);
    int PrepareFileBlock(PObject& request, TempFile& sign_file);
    int PrepareMtime(const LocalFileInfo& local, const DBFileInfo& base, PObject& request);
    bool IsUploadLocalFakeEvent(const LocalFileInfo& local, const DBFileInfo& base);
    bool IsUploadLocalFakeRequest(const DBFileInfo& base, const PObject& request);
    int ProtoUpload(bool resumable, PObject& request, PObject& response);
    int ProtoUploadObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadFile(Channel& ch, const PObject& request, PObject& response);
    int ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response);
    int CommitDatabaseUpload(const PObject& request, const PObject& response, const DBFileInfo& base,
                             const ustring& sign_file);
    int CheckLocalModification(const PObject& request, const PObject& response);
    // Whether the taken job still describes the local file and the record.
    bool UsableUploadJob(const LocalFileInfo& local, const DBFileInfo& base);
    // The "exec_bit" member of a file's request.
    void PrepareExecBit(const DBFileInfo& base, PObject& request);

private:
    // The context's and the services' names as the steps use them.
    const ustring& GetPath() const { return ctx_.path(); }
    const ustring& GetFullPath() const { return ctx_.full_path; }
    const ustring& GetServerPath() const { return ctx_.server_path; }
    const ustring& GetWorkingDirectory() const { return ctx_.working_directory; }
    const ustring& GetSignDirectory() const { return ctx_.sign_directory; }
    const ConnectionInfo& GetConnectionInfo() const { return ctx_.connection; }
    uint64_t GetViewId() const { return ctx_.session.view_id; }
    uint64_t GetNodeId() const { return ctx_.session.node_id; }
    int GetId() const { return ctx_.worker_id; }
    uint32_t& content_verified_at() { return *ctx_.content_verified_at; }

    const HandlerContext& ctx_;
    Services& services_;
    PObject& cached_request;
    PObject& cached_response;
    ustring& resume_token;
    ustring& upload_sign_file;
    const uint64_t resumable_threshold_;
};
