/*
 * Acts as a TLS relay for tunnel tests, running on a LoopbackServer that calls Serve on a thread
 * per connection. Each connection gets a handshake with a freshly made self-signed identity and an
 * HTTP upgrade check whose token must decrypt to the requested target. The reply is shaped by the
 * RelayScript, and when that reply allows it, bytes are forwarded raw to a loopback target. When
 * Serve ends, the connection's outcome is appended to seen_ under mu_; Seen and
 * WaitConnectionsDone read that list.
 */
#include "support/stand_in_relay.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "relay/relay_config.h"
#include "relay/relay_token.h"

namespace tidewell::testing {

namespace {

// A fresh P-256 key and a self-signed certificate for the relay's name; the
// client does not check it.
bool UseSelfSignedIdentity(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one hour before now until one day after.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kRelayHostName),
                                   -1, -1, 0);
        // Issuer equal to subject, signed with its own key, makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    // Freeing here is right on success too: the context took its own references to the certificate
    // and key.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

bool SslWriteAll(SSL* ssl, const std::string& text, bool byte_per_record) {
    // With byte_per_record, each byte goes out in its own SSL_write and so its own TLS record:
    // "abc" takes three writes. Empty text writes nothing and returns true.
    size_t step = byte_per_record ? 1 : text.size();
    for (size_t at = 0; at < text.size(); at += step) {
        size_t n = text.size() - at < step ? text.size() - at : step;
        if (SSL_write(ssl, text.data() + at, static_cast<int>(n)) != static_cast<int>(n)) return false;
    }
    return true;
}

// The request head, read one byte at a time so that nothing after it is
// taken into the TLS layer's hands.
bool SslReadHead(SSL* ssl, std::string& head) {
    head.clear();
    // A head longer than 16384 bytes fails. Forwarding later reads the raw fd, so any byte that
    // larger reads had pulled into the SSL buffer would be lost to the tunnel.
    while (head.size() < 16384) {
        char c;
        if (SSL_read(ssl, &c, 1) != 1) return false;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

// The status the relay's own checks give: 0 when the request is well formed
// and the token names the target of its headers.
int CheckRequest(RelaySeen& seen) {
    const std::string& head = seen.head;
    if (head.compare(0, 27, "GET /corv-tunnel HTTP/1.1\r\n") != 0 ||
        HttpHeaderValue(head, "Host") != kRelayHostName || HttpHeaderValue(head, "Upgrade") != "CorvexaTunnel") {
        return kRelayStatusBadRequest;
    }
    seen.target_host = HttpHeaderValue(head, "X-Target-Host");
    std::string port_text = HttpHeaderValue(head, "X-Target-Port");
    // atoi gives 0 for an absent or non-numeric port.
    seen.target_port = atoi(port_text.c_str());
    std::string token = HttpHeaderValue(head, "X-AuthToken");
    std::string record(token.size(), '\0');
    int record_len = CORVCryptoBase64Decode(record.data(), record.size(), token.data(), token.size());
    if (record_len <= 0) return kRelayStatusBadToken;
    char plain[1024];
    int plain_len = CORVCryptoDecrypt(plain, sizeof plain, record.data(), static_cast<size_t>(record_len));
    std::string expected = seen.target_host + ":" + port_text;
    expected.push_back('\0');
    seen.token_ok = plain_len > 0 && std::string(plain, static_cast<size_t>(plain_len)) == expected;
    return seen.token_ok ? 0 : kRelayStatusBadToken;
}

SSL_CTX* MakeRelayContext(const RelayScript& script) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || !UseSelfSignedIdentity(ctx)) abort();
    // 0 leaves the library's default maximum in place.
    if (script.max_tls_version != 0) SSL_CTX_set_max_proto_version(ctx, script.max_tls_version);
    return ctx;
}

}  // namespace

StandInRelay::StandInRelay(RelayScript script)
    : script_(script), ctx_(MakeRelayContext(script_)), server_([this](int fd) { Serve(fd); }) {}

StandInRelay::~StandInRelay() {
    // Stop shuts down and joins every Serve thread before ctx_, which they use, is freed.
    server_.Stop();
    SSL_CTX_free(ctx_);
}

std::vector<RelaySeen> StandInRelay::Seen() const {
    std::lock_guard<std::mutex> guard(mu_);
    // A copy, so the caller reads it without holding the lock.
    return seen_;
}

bool StandInRelay::WaitConnectionsDone(int n, int timeout_ms) const {
    return WaitFor(
        [&] {
            std::lock_guard<std::mutex> guard(mu_);
            // Record is the last step of Serve, so this counts only connections that have ended.
            return static_cast<int>(seen_.size()) >= n;
        },
        timeout_ms);
}

void StandInRelay::Record(const RelaySeen& seen) {
    std::lock_guard<std::mutex> guard(mu_);
    seen_.push_back(seen);
}

void StandInRelay::Serve(int fd) {
    RelaySeen seen;
    // A client that stops in the middle of the TLS exchange must not hold
    // the relay up.
    timeval limit{20, 0};
    // These limits also bound the head read and the reply write.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int target = -1;
    bool forward = false;
    if (SSL_accept(ssl) == 1) {
        seen.handshake = true;
        seen.request = SslReadHead(ssl, seen.head);
        if (seen.request) {
            int status = CheckRequest(seen);
            if (status == 0) {
                // Only loopback targets are ever connected; any other host, or a refused
                // connection, gives the unreachable status.
                bool loopback = seen.target_host == "127.0.0.1" || seen.target_host == "localhost";
                target = loopback ? ConnectLoopback(seen.target_port) : -1;
                if (target < 0) status = kRelayStatusTargetUnreachable;
            }
            using Reply = RelayScript::Reply;
            std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: CorvexaTunnel\r\n";
            // kNormal and kOneBytePerRecord report the real status and forward on 0. kStatus
            // reports the scripted status and never forwards, even with a target connected.
            // kLowerCaseHeader forwards without filling status_sent. kNoStatusLine sends a head
            // with no status. kCloseBeforeReply and kSilence send nothing.
            switch (script_.reply) {
                case Reply::kNormal:
                case Reply::kOneBytePerRecord:
                    reply += "X-Target-Status: " + std::to_string(status) + "\r\n\r\n";
                    seen.status_sent = status;
                    forward = status == 0;
                    break;
                case Reply::kStatus:
                    reply += "X-Target-Status: " + std::to_string(script_.status) + "\r\n\r\n";
                    seen.status_sent = script_.status;
                    break;
                case Reply::kLowerCaseHeader:
                    reply += "x-target-status: " + std::to_string(status) + "\r\n\r\n";
                    forward = status == 0;
                    break;
                case Reply::kNoStatusLine:
                    reply += "\r\n";
                    break;
                case Reply::kCloseBeforeReply:
                case Reply::kSilence:
                    reply.clear();
                    break;
            }
            if (script_.reply == Reply::kSilence) {
                // Reads the raw fd until the client closes, so the client sees no reply at all.
                DrainUntilClosed(fd);
            } else if (!reply.empty() &&
                       !SslWriteAll(ssl, reply, script_.reply == Reply::kOneBytePerRecord)) {
                // A reply that could not be written cancels forwarding.
                forward = false;
            }
        }
    }
    // No close notification: from here on the stream is the target's.
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_free(ssl);
    if (forward) {
        timeval none{0, 0};
        // Forwarding needs no limit: a tunnel that is quiet for a while must stay open.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        ++tunnels_opened_;
        // Runs until either side closes; bytes from the client to the target go to to_targets_,
        // and the other way to from_targets_.
        PipeBoth(fd, target, &to_targets_, &from_targets_);
    }
    // This also closes a target that was connected but not forwarded to; the client fd is closed
    // by LoopbackServer after Serve returns.
    if (target >= 0) close(target);
    Record(seen);
}

}  // namespace tidewell::testing
