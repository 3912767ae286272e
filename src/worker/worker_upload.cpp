// The worker's side of the uploads: the entry point that hands a local change
// to UploadHandler (upload_handler.h), and the transfer state it lends.
#include "worker/upload_handler.h"
#include "worker/worker.h"

int Worker::UploadLocal() {
    const HandlerContext handler_context = MakeHandlerContext();
    return UploadHandler(handler_context, *this, MakeTransferState()).UploadLocal();
}

TransferState Worker::MakeTransferState() {
    return TransferState{
        cached_request,  cached_response,         resume_token, upload_sign_file, options.resumable_threshold,
        patch_err_count, context.whole_file_retry, &deferral_};
}

void Worker::SetNotifyEvent(NotifyEventType type) {
    notify_event_type = type;
}
