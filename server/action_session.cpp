// "encrypt_channel" and "connect": admission of a connection.
#include "server/actions.h"
#include "server/features.h"
#include "server/server_errors.h"

namespace tw_server {

void HandleEncryptChannel(RequestContext& rc, Answer& answer) {
    if (RejectMalformed(rc, answer)) return;
    // TLS is only asked for when the channel is still plain and the server holds a certificate;
    // either failure is an access denial.
    if (rc.conn.tls) {
        answer.Error(SPROTO_ERR_ACCESS_DENY, "the channel is already encrypted");
    } else if (!rc.server.tls_available()) {
        answer.Error(SPROTO_ERR_ACCESS_DENY, "this server has no TLS certificate");
    } else {
        answer.start_tls = true;
    }
}

void HandleConnect(RequestContext& rc, Answer& answer) {
    std::string session;
    uint64_t view_id = 0;
    bool do_ssl = false;
    rc.fields.String("session", session, false);
    rc.fields.Integer("view_id", view_id, false);
    rc.fields.Bool("do_ssl", do_ssl, false);
    if (RejectMalformed(rc, answer)) return;
    // Cleared first, so every refusal or error below leaves the connection unadmitted.
    rc.conn.admitted = false;
    // An injected fault turns the answer into a refusal, which still carries the build below.
    if (rc.server.faults().Take(FaultKind::RefuseConnect, rc.action, nullptr)) {
        answer.refuse = true;
    } else if (AuthorizeView(rc, answer, false) == nullptr) {
        return;
    } else if (do_ssl && rc.conn.tls) {
        answer.Error(SPROTO_ERR_ACCESS_DENY, "the channel is already encrypted");
        return;
    } else if (do_ssl && !rc.server.tls_available()) {
        answer.Error(SPROTO_ERR_ACCESS_DENY, "this server has no TLS certificate");
        return;
    } else {
        rc.conn.admitted = true;
        answer.start_tls = do_ssl;
    }
    // Every path that did not return early gets the build, including a refusal.
    answer.body["server"]["package_version"]["build"] = kServerBuild;
    if (rc.conn.admitted) {
        // Beside the build: a client that knows none of them reads nothing
        // here, and one that does uses only what is listed.
        PObject::vector& features = answer.body["features"].asArray();
        for (const std::string& name : OfferedFeatures(rc.server.options())) features.push_back(PObject(ustring(name)));
    }
}

}  // namespace tw_server
