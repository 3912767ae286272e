/*
 * Helpers the action handlers share: the table that maps an action name to its handler, and checks
 * that each write the protocol error into `answer` and return failure, so the calling handler only
 * has to return. RejectMalformed, AuthorizeView and RequestPath each cover one stage of a request
 * (its fields, its session and view, its path), and TokenView reads the view id out of a resume
 * token so that a handler can test it against the authorized view.
 */
#include "protocol/proto_common.h"
#include "server/actions.h"
#include "server/features.h"
#include "server/server_errors.h"
#include "server/server_paths.h"

namespace tw_server {

const ActionEntry* FindAction(const std::string& name, const ServerOptions& options) {
    // The handler is chosen by name, not by command: the three resume_* actions share
    // SCMD_RESUME_TRANSFER.
    static const ActionEntry kActions[] = {
        {"encrypt_channel", SCMD_REQUEST_SSL_2, 0, false, HandleEncryptChannel},
        {"connect", SCMD_REQUEST_CONNECT, 0, false, HandleConnect},
        {"pull_event", SCMD_EVT_PULL, 0, true, HandlePullEvent},
        // Served only while the "held_pull" feature is offered (see FindAction).
        {"held_pull", SCMD_EVT_PULL, 0, true, HandleHeldPull},
        {"upload", SCMD_EVT_RECV_4, 0, true, HandleUpload},
        {"resume_upload", SCMD_RESUME_TRANSFER, 0, true, HandleResumeUpload},
        {"resume_get_token", SCMD_RESUME_TRANSFER, 0, true, HandleResumeGetToken},
        {"resume_get_status", SCMD_RESUME_TRANSFER, 0, true, HandleResumeGetStatus},
        // The non-resumable form of a download comes with its own command.
        {"resume_download", SCMD_RESUME_TRANSFER, SCMD_EVT_SEND_2, true, HandleResumeDownload},
        {"remove", SCMD_EVT_REMOVE, 0, true, HandleRemove},
    };
    for (const ActionEntry& declared : kActions) {
        if (name != declared.name) continue;
        // A withheld feature's action is unknown, as on a server without it.
        if (IsKnownFeature(name) && options.withheld.count(name)) return nullptr;
        // A pointer into the static table, valid for the life of the program.
        return &declared;
    }
    return nullptr;
}

// An unexpected binary value is reported ahead of any field problem; false means the handler may
// go on.
bool RejectMalformed(RequestContext& rc, Answer& answer) {
    if (rc.fields.ok() && !rc.receipt.unexpected) return false;
    answer.Error(kMalformedRequest, rc.receipt.unexpected ? "a binary value where none belongs" : rc.fields.problem());
    return true;
}

// The checks run session, then view, then read-only, so an unknown session is reported even when
// the view id is also bad.
View* AuthorizeView(RequestContext& rc, Answer& answer, bool write) {
    const PObject& session = rc.request["session"];
    if (!session.isString() || !rc.server.KnownSession(session.asString().str())) {
        answer.Error(SPROTO_ERR_SESSION_MISS, "unknown session");
        return nullptr;
    }
    const PObject& view_id = rc.request["view_id"];
    View* view = view_id.isInteger() ? rc.server.FindView(view_id.asInteger()) : nullptr;
    if (view == nullptr) {
        answer.Error(SPROTO_ERR_INVALID_VIEW_ID, "no such view");
        return nullptr;
    }
    if (write && view->config().read_only) {
        answer.Error(SPROTO_ERR_READ_ONLY, "the view is read-only");
        return nullptr;
    }
    return view;
}

bool RequestPath(RequestContext& rc, Answer& answer, EventPathRoot root, std::string& path) {
    if (!rc.fields.String("path", path)) {
        answer.Error(kMalformedRequest, rc.fields.problem());
        return false;
    }
    const char* problem = ViewPathProblem(path, root);
    if (problem != nullptr) {
        answer.Error(SPROTO_ERR_VIEW_INVALID_PATH, std::string("invalid path: ") + problem);
        return false;
    }
    return true;
}

bool TokenView(const std::string& token, uint64_t& view_id) {
    size_t dash = token.find('-');
    // A token is 1 to 19 decimal digits, a dash, then exactly 32 characters: "42-" plus 32 hex
    // digits has dash 2 and size 35.
    if (dash == 0 || dash == std::string::npos || dash > 19 || token.size() != dash + 33) return false;
    view_id = 0;
    // Nineteen digits are at most 9999999999999999999, below 2^64, so this cannot overflow;
    // leading zeros pass, "007-..." giving 7.
    for (size_t i = 0; i < dash; ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
        view_id = view_id * 10 + static_cast<uint64_t>(token[i] - '0');
    }
    for (size_t i = dash + 1; i < token.size(); ++i) {
        char c = token[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // An id of zero is refused even when the token is otherwise well formed.
    return view_id != 0;
}

}  // namespace tw_server
