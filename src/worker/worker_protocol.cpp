// The worker's side of the server session: the channel around a request,
// the handshake and the request runner in the worker's form, and what
// stream failures and server refusals become.
#include "base/abort_flag.h"
#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "protocol/server_error.h"
#include "route/pooled_channel.h"
#include "worker/worker.h"

namespace {

const char* const kComponent = "worker_debug";

}  // namespace

SessionForm Worker::MakeSessionForm() {
    SessionForm form = WorkerSessionForm(GetId(), &abort_flag, &trans_stream,
                                         [this](int err) { return streamErr2DaemonErr(err); });
    form.answer_flag = &stop_flag;
    form.stop = [this] { return GetState() == STOP; };
    form.limits = options.limits;
    return form;
}

int Worker::streamErr2DaemonErr(int err) {
    if (AbortRequested(&abort_flag)) {
        SetAbortFlag(&abort_flag, 0);
        // Paused: a control action interrupts the transfer, which goes on
        // from where it stopped once the worker resumes.
        if (GetState() == PAUSE) return ERR_CH_CONNECTION_ABORT;
        ClearCache();
        return ERR_INT;
    }
    switch (err) {
        case PStream::ERR_IO:
        case PStream::ERR_TIMEOUT:
            // The partial files stay for the resumed transfer.
            return ERR_IO;
        case PStream::ERR_DISKFULL:
            ClearCache();
            return ERR_LOCAL_DISKFULL;
        default:
            // Anything else the stream reports is a failure of this attempt,
            // never a success.
            ClearCache();
            return ERR_SYS;
    }
}

int Worker::ProtoResp2ErrorCode(uint64_t code) {
    if (code > 0xFFFFFFFFull) {
        TW_CRIT(kComponent, "unhandled error code: %llu\n", static_cast<unsigned long long>(code));
        return 0;
    }
    return ::ProtoResp2ErrorCode(static_cast<uint32_t>(code), ServerErrorTable::kWorker, kComponent);
}

int Worker::ServerRefusal(uint64_t code) {
    // Noted for the error handling: a refusal of this item, however often it
    // comes, must not hold up the rest of the session.
    if (RefusesTheItem(code)) item_refusal = code;
    int mapped = ProtoResp2ErrorCode(code);
    if (mapped < 0) return mapped;
    // No translation: the request was refused all the same, so the change
    // did not happen. The event goes back to its queue instead of passing
    // for done.
    TW_WARNING(kComponent, "Worker (%d): server error %llu has no translation, the event is handed back\n",
               GetId(), static_cast<unsigned long long>(code));
    return ERR_INT;
}

int Worker::RequestChannel(Channel& ch) {
    return ::RequestChannel(ch, GetConnectionInfo(), GetViewId(), MakeSessionForm());
}

int Worker::RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) {
    trans_stream.SetDefaultRecvLocation(GetWorkingDirectory());
    int ret = ::RunProtocol(ch, cmd, request, response, MakeSessionForm());
    return ret > 0 ? 0 : ret;
}

int Worker::RunOnChannel(const std::function<int(Channel&, PObject&)>& exchange, PObject& response) {
    SessionForm form = MakeSessionForm();
    PooledChannel lent(context.connection, &abort_flag, form.stop);
    if (!lent.borrowed()) {
        TW_DEBUG(kComponent, "Worker (%d): stopped while waiting for a channel\n", GetId());
        return ERR_INT;
    }
    if (lent.stat().isExpired()) {
        int ret = ::RequestChannel(lent.channel(), GetConnectionInfo(), GetViewId(), form);
        if (ret < 0) {
            TW_ERROR(kComponent, "Worker (%d): failed to establish the communication channel: %s\n", GetId(),
                     GetErrorString(ret));
            return ret;
        }
        lent.markAdmitted();
    }
    int ret = exchange(lent.channel(), response);
    if (ret < 0) return ret;
    lent.keep(AliveSeconds(response));
    return 0;
}

int Worker::GetResumeToken(Channel& ch, PObject& request, PObject& response) {
    PObject token_request;
    InitRequest(token_request, "resume_get_token");
    token_request["session"] = GetConnectionInfo().session;
    token_request["view_id"] = GetViewId();
    PObject answer;
    int ret = RunProtocol(ch, SCMD_RESUME_TRANSFER, token_request, answer);
    if (ret < 0) return ret;
    if (answer.hasMember("error")) {
        response = answer;
        return 0;
    }
    const ustring token = answer["resume_token"].asString();
    if (token.empty()) {
        TW_ERROR(kComponent, "Worker (%d): the server gave no resume token: %s\n", GetId(), answer.toString().c_str());
        return ERR_INT;
    }
    request["_resume_token"] = token;
    cached_request["_resume_token"] = token;
    return 0;
}
