/*
 * Runs every request a task makes of the sync server. RunPooledRequest borrows a pooled channel
 * and sets one deadline on it. It admits the channel through RequestChannel when the channel's
 * state is expired; with SSL that goes through EncryptChannel and ConvertToSsl. It then runs the
 * request through RunProtocol, which sends the header and the request and reads values until one
 * is not a keep-alive notice. The shared state is the channel's deadline, time limit and watched
 * flag: RunProtocol puts back the deadline it found, and DeadlineReset clears it before the
 * channel is given back. The SessionForm is only read.
 */
#include "protocol/server_session.h"

#include <algorithm>
#include <ctime>

#include "base/logger.h"
#include "net/error_codes.h"
#include "protocol/proto_common.h"
#include "route/pooled_channel.h"

namespace {

// The text of a value for a debug line; built only when the line is written,
// since requests and answers can be large.
ustring TextIfDebug(const SessionForm& form, const PObject& value) {
    return Logger::Enabled(Logger::L_DEBUG, form.component) ? value.toString() : ustring();
}

// Keeps a failed exchange from ever returning 0 or a positive value. With no translator, or a
// translator that answers 0 or more, the result is ERR_IO; only a negative translation passes
// through.
int StreamFailure(const SessionForm& form, int stream_code) {
    if (!form.stream_error) return ERR_IO;
    int result = form.stream_error(stream_code);
    return result < 0 ? result : ERR_IO;
}

// Only a "type" of exactly "keep_alive" keeps the answer loop going; any other type ends the wait.
bool IsKeepAlive(const PObject& value) {
    return value["type"].asString() == "keep_alive";
}

// Only these three limits go to the stream; the answer and send seconds are applied as the
// channel's time limit in RunProtocol.
PStream::Limits AnswerLimits(const SessionLimits& limits) {
    PStream::Limits stream_limits;
    stream_limits.max_values = limits.answer_values;
    stream_limits.max_message_bytes = limits.answer_bytes;
    stream_limits.piece_seconds = limits.piece_seconds;
    return stream_limits;
}

// The deadline `seconds` from now (0: none), or the `outer` one when that
// comes first.
int64_t DeadlineWithin(int64_t outer, uint32_t seconds) {
    // Example: with outer 0 and 3600 seconds the result is now plus 3,600,000 ms; with an outer
    // deadline earlier than that, outer wins; with 0 seconds, outer comes back unchanged, even
    // when it is 0.
    if (seconds == 0) return outer;
    int64_t own = Channel::SteadyMs() + int64_t{seconds} * 1000;
    return outer != 0 && outer < own ? outer : own;
}

// Leaves a borrowed channel without the deadline of the request that used it.
class DeadlineReset {
public:
    explicit DeadlineReset(Channel& ch) : ch_(ch) {}
    // Runs however the borrowing function returns, so the next borrower of the pooled channel does
    // not inherit this request's deadline.
    ~DeadlineReset() { ch_.SetDeadline(0); }
    DeadlineReset(const DeadlineReset&) = delete;
    DeadlineReset& operator=(const DeadlineReset&) = delete;

private:
    Channel& ch_;
};

// These are the only actions for which the worker's runner swaps in `answer_flag` while the answer
// is awaited.
bool IsUploadAction(const ustring& action) {
    return action == "upload" || action == "resume_upload";
}

// The untrust setting and hostname are set before the conversion so that the TLS handshake uses
// them. Any non-zero conversion result is reported as ERR_IO.
int ConvertToSsl(Channel& ch, const ConnectionInfo& info, const SessionForm& form) {
    const char* name = form.name.c_str();
    TW_DEBUG(form.component, "%s: convert to SSL channel\n", name);
    ch.SetAllowUntrust(info.ssl_allow_untrust);
    ch.SetSSLHostname(info.server_name);
    int ret = ch.ConvertToSSLChannel(false);
    if (ret != 0) {
        TW_ERROR(form.component, "%s: Convert to SSL channel failed (%d)\n", name, ret);
        return ERR_IO;
    }
    TW_INFO(form.component, "%s: channel is now encrypted using SSL\n", name);
    return 0;
}

// "encrypt_channel", then TLS.
int EncryptChannel(Channel& ch, const ConnectionInfo& info, const SessionForm& form) {
    const char* name = form.name.c_str();
    TW_INFO(form.component, "%s: request ssl channel\n", name);
    PObject request;
    PObject response;
    InitRequest(request, "encrypt_channel");
    // Goes through RunProtocol, so the form's limits and the channel's deadline bound this step
    // too. An "error" answer gives ERR_IO, not a translated server code.
    int ret = RunProtocol(ch, SCMD_REQUEST_SSL_2, request, response, form);
    if (ret < 0) return ret;
    if (response.hasMember("error")) {
        TW_ERROR(form.component, "%s: request SSL: %s\n", name, response.toString().c_str());
        return ERR_IO;
    }
    return ConvertToSsl(ch, info, form);
}

}  // namespace

SessionForm SyncerSessionForm(int* abort_flag) {
    SessionForm form;
    form.abort_flag = abort_flag;
    return form;
}

// Only the connect line says "ProgressSyncer"; `name` stays "Syncer", so the other log texts still
// begin with "Syncer".
SessionForm ProgressSyncerSessionForm(int* abort_flag) {
    SessionForm form;
    form.component = "progress_syncer_debug";
    form.connect_name = "ProgressSyncer";
    form.log_server_build = false;
    form.abort_flag = abort_flag;
    return form;
}

SessionForm WorkerSessionForm(int worker_id, int* abort_flag, PStream* stream,
                              std::function<int(int)> stream_error) {
    SessionForm form;
    form.errors = ServerErrorTable::kWorker;
    form.component = "worker_debug";
    // Example: worker_id 3 gives "Worker (3)", used for both the log texts and the connect line.
    form.name = "Worker (" + std::to_string(worker_id) + ")";
    form.connect_name = form.name;
    form.worker_runner = true;
    form.abort_flag = abort_flag;
    form.stream = stream;
    form.stream_error = std::move(stream_error);
    return form;
}

std::vector<std::string> OfferedFeatures(const PObject& connect_answer) {
    std::vector<std::string> features;
    for (const PObject& name : connect_answer["features"].asArray()) {
        // Entries that are not strings are skipped silently.
        if (name.isString()) features.push_back(name.asString().str());
    }
    return features;
}

uint32_t AliveSeconds(const PObject& response) {
    // Caps at 0xFFFFFFFF, so an "alive" of 2^40 becomes 4294967295 instead of wrapping to its low
    // 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(response["alive"].asUInt64(), 0xFFFFFFFFu));
}

int RequestChannel(Channel& ch, const ConnectionInfo& info, uint64_t view_id, const SessionForm& form,
                   PObject* answer) {
    const char* name = form.name.c_str();
    // Closing first means every admission starts on a freshly opened connection, even if the
    // channel was still open.
    ch.Close();
    TW_DEBUG(form.component, "%s: Connect to server (%s:%d).\n", form.connect_name.c_str(), info.server_ip.c_str(),
             info.server_port);
    int ret = ch.Open(info.server_ip.c_str(), info.server_port);
    if (ret < 0) {
        TW_ERROR(form.component, "%s: failed to connect to server.\n", name);
        // A route that cannot be mended by retrying (a proxy refusing the
        // user's password) is the connection's trouble, which the UI is told.
        return ret == ERR_IO ? ch.OpenFailure() : ret;
    }

    // True only for SSL with the one-step form. In the two-step form with SSL, TLS is set up
    // before "connect", so the session token is sent encrypted.
    const bool ssl_after_connect = info.use_ssl && form.handshake == HandshakeForm::kOneStep;
    if (info.use_ssl && !ssl_after_connect) {
        ret = EncryptChannel(ch, info, form);
        if (ret < 0) return ret;
    }

    PObject request;
    PObject response;
    InitRequest(request, "connect");
    request["session"] = info.session;
    request["view_id"] = view_id;
    if (ssl_after_connect) {
        TW_INFO(form.component, "%s: request ssl channel\n", name);
        request["do_ssl"] = true;
    }
    ret = RunProtocol(ch, SCMD_REQUEST_CONNECT, request, response, form);
    if (ret < 0) return ret;
    // Copied before the error check, so the caller also sees the answer when "connect" is refused.
    if (answer != nullptr) *answer = response;
    if (response.hasMember("error")) {
        TW_ERROR(form.component, "%s: request channel: %s\n", name, response["error"].toString().c_str());
        return ResponseErrorCode(response, form.errors, form.component);
    }
    if (form.log_server_build) {
        unsigned long build = 2402;  // servers too old to say
        if (response.hasMember("server")) build = response["server"]["package_version"]["build"].asUInt64();
        TW_INFO(form.component, "Connect with Tidewell server build %lu\n", build);
    }
    // An "alive" of 0 means the server will not keep the channel; this gives ERR_IO, not a server
    // code.
    if (AliveSeconds(response) == 0) {
        TW_INFO(form.component, "%s: connection refused by server.\n", name);
        return ERR_IO;
    }
    // In the one-step form TLS starts only after an accepted "connect" answer.
    if (ssl_after_connect) return ConvertToSsl(ch, info, form);
    return 0;
}

int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response, const SessionForm& form) {
    const char* name = form.name.c_str();
    const ustring action = request["_action"].asString();
    PStream own_stream;
    // The form's stream lets a worker's progress and receive location carry across calls;
    // otherwise each call uses a stream of its own.
    PStream& stream = form.stream != nullptr ? *form.stream : own_stream;
    const PObject initial = response;

    if (form.worker_runner) {
        TW_DEBUG(form.component, "%s: RunProtocol <<< %s\n", name, TextIfDebug(form, request).c_str());
    } else {
        TW_DEBUG(form.component, "%s >>>: %s\n", name, TextIfDebug(form, request).c_str());
    }
    // Set on every call, because a worker's earlier exchange may have left `answer_flag` or null
    // on the channel.
    ch.SetFlag(form.abort_flag);
    stream.SetLimits(AnswerLimits(form.limits));
    // A deadline already on the channel is that of the sequence this
    // exchange is part of (a handshake and its request).
    const int64_t outer_deadline = ch.Deadline();
    // Example: under RunPooledRequest's deadline T, the own deadline of now plus 3600 s comes
    // after T, so T bounds this exchange.
    const int64_t deadline = DeadlineWithin(outer_deadline, form.limits.request_seconds);
    ch.SetDeadline(deadline);

    int result = 0;
    // A header failure becomes ERR_IO directly and is not passed through the stream translator.
    int ret = ProtoWriteHeader(ch, 0, cmd);
    if (ret < 0) {
        if (form.worker_runner) {
            TW_ERROR(form.component, "%s: RunProtocol(%s): failed to send header, stream error code = %d.\n", name,
                     action.c_str(), ret);
        } else {
            TW_ERROR(form.component, "%s: RunProtocol(%s): failed to send header (%d)\n", name, action.c_str(), ret);
        }
        result = ERR_IO;
    }
    // Steps are chained on `result` instead of returning early, so the restoring steps after the
    // loop run on every path.
    if (result == 0) {
        ret = stream.Send(ch, request);
        if (ret < 0) {
            if (form.worker_runner) {
                TW_ERROR(form.component, "%s: failed to send request. stream error code = %d.\n", name, ret);
            } else {
                TW_ERROR(form.component, "%s: RunProtocol(%s): failed to send request (%d)\n", name, action.c_str(),
                         ret);
            }
            result = StreamFailure(form, ret);
        }
    }
    if (result == 0) {
        ch.SetTimeout(form.limits.answer_seconds);
        // For uploads the task's abort flag no longer interrupts the wait; a null `answer_flag`
        // leaves nothing watched.
        if (form.worker_runner && IsUploadAction(action)) ch.SetFlag(form.answer_flag);
        for (;;) {
            // A fresh copy each time: receiving merges into what the value
            // holds, and a notice's members must not reach the answer.
            response = initial;
            ret = stream.Recv(ch, response);
            // The limit check comes first, so an answer past its limits gives ERR_PROTO rather
            // than the stream failure code.
            if (ret < 0 && stream.LimitPassed()) {
                TW_ERROR(form.component,
                         "%s: RunProtocol(%s): the answer passes its limits of %llu bytes and %llu values, "
                         "refused\n",
                         name, action.c_str(), static_cast<unsigned long long>(form.limits.answer_bytes),
                         static_cast<unsigned long long>(form.limits.answer_values));
                result = ERR_PROTO;
                break;
            }
            if (ret < 0) {
                // This only logs that the deadline passed; the result is still the stream failure
                // code.
                if (deadline != 0 && Channel::SteadyMs() >= deadline) {
                    TW_ERROR(form.component, "%s: RunProtocol(%s): no answer within the request's deadline (%u s)\n",
                             name, action.c_str(), form.limits.request_seconds);
                }
                if (form.worker_runner) {
                    TW_ERROR(form.component, "%s: failed to recv response. stream error code = %d.\n", name, ret);
                } else {
                    TW_ERROR(form.component, "%s: RunProtocol(%s): failed to recv response (%d)\n", name,
                             action.c_str(), ret);
                }
                result = StreamFailure(form, ret);
                break;
            }
            if (!response.isMap()) {
                TW_ERROR(form.component, "%s: RunProtocol(%s): the answer is not a map: %s\n", name, action.c_str(),
                         response.toString().c_str());
                result = ERR_PROTO;
                break;
            }
            if (!IsKeepAlive(response)) break;
            if (form.worker_runner) TW_DEBUG(form.component, "%s: get keepalive message\n", name);
        }
    }

    // Puts back the send limit and the deadline found on entry, whatever `result` is.
    ch.SetTimeout(form.limits.send_seconds);
    ch.SetDeadline(outer_deadline);
    if (form.worker_runner) {
        // Only the worker's runner takes the flag off; other tasks leave their abort flag on the
        // channel.
        ch.SetFlag(nullptr);
        TW_DEBUG(form.component, "%s: RunProtocol >>> %s\n", name, TextIfDebug(form, response).c_str());
    } else {
        TW_DEBUG(form.component, "%s <<<: %s\n", name, TextIfDebug(form, response).c_str());
    }
    return result;
}

int RunPooledRequest(Connection& connection, uint64_t view_id, uint8_t cmd, const PObject& request,
                     PObject& response, const SessionForm& form, SessionStage* failed) {
    SessionStage unused;
    // Without a `failed` pointer, the stage is written to a local and dropped.
    SessionStage& stage = failed != nullptr ? *failed : unused;
    stage = SessionStage::kNone;

    // One deadline for the wait for a channel, the handshake and the
    // request: channels held by a stalled server must not keep a task
    // waiting past it either.
    const int64_t deadline = DeadlineWithin(0, form.limits.request_seconds);
    auto past_deadline = [deadline] { return deadline != 0 && Channel::SteadyMs() >= deadline; };
    // The lambdas capture locals declared before `lent`, so they outlive its use.
    PooledChannel lent(connection, form.abort_flag,
                       [&form, &past_deadline] { return (form.stop && form.stop()) || past_deadline(); });
    if (!lent.borrowed()) {
        stage = SessionStage::kChannel;
        // A stop takes precedence: ERR_TIMEOUT is returned only when the deadline passed and no
        // stop was asked; every other failed wait gives ERR_INT.
        if (!(form.stop && form.stop()) && past_deadline()) {
            TW_ERROR(form.component, "%s: no channel came free within the request's deadline (%u s)\n",
                     form.name.c_str(), form.limits.request_seconds);
            return ERR_TIMEOUT;
        }
        TW_DEBUG(form.component, "%s: stopped while waiting for a channel\n", form.name.c_str());
        return ERR_INT;
    }
    // Declared after `lent`, so it is destroyed first and the deadline is cleared before the
    // channel goes back.
    DeadlineReset reset(lent.channel());
    // The handshake and the request both find this as the outer deadline, so the whole sequence
    // shares one budget.
    lent.channel().SetDeadline(deadline);
    // Admission happens only for an expired slot; an unexpired one is reused without a handshake.
    if (lent.stat().isExpired()) {
        PObject admitted;
        int ret = RequestChannel(lent.channel(), connection.getConnectionInfo(), view_id, form, &admitted);
        // A handshake given up for a stop says nothing of the server.
        if (ret != ERR_INT) connection.noteAdmission(ret < 0 ? ret : 0, static_cast<int64_t>(time(nullptr)));
        if (ret < 0) {
            stage = SessionStage::kHandshake;
            return ret;
        }
        // Every admission says it again, so a server restarted with other
        // extensions is followed at the next handshake.
        connection.setServerFeatures(OfferedFeatures(admitted));
        lent.markAdmitted();
    }
    int ret = RunProtocol(lent.channel(), cmd, request, response, form);
    // On failure the function returns before `keep`, and the stage is kRequest.
    if (ret < 0) {
        stage = SessionStage::kRequest;
        return ret;
    }
    // The slot is kept for the "alive" seconds of this answer, capped by AliveSeconds.
    lent.keep(AliveSeconds(response));
    return 0;
}
