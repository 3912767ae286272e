// Opening a tunnel: the parameter checks, one method on one connection, and
// the automatic mode that runs all four methods at once.
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "proxy/proxy_auth.h"
#include "proxy/proxy_io.h"
#include "proxy/proxy_log.h"

// The table order is the automatic mode's preference: HandleProxyAnyAuth keeps the lowest-index
// success.
const CORV_PROXY_AUTH_CONTROL AuthControlList[4] = {
    {PROXY_NO_AUTH, "NO Auth", CORVProxyClientHandleNoAuth},
    {PROXY_BASIC_AUTH, "BASIC Auth", CORVProxyClientHandleBASICAuth},
    {PROXY_NTLM_AUTH, "NTLMv1 Auth", CORVProxyClientHandleNTLMv1Auth},
    {PROXY_NTLMv2_AUTH, "NTLMv2 Auth", CORVProxyClientHandleNTLMv2Auth},
};

namespace {

bool Present(const char* s) {
    return s != nullptr && s[0] != '\0';
}

// A target address goes into the request line and a header as it is: a
// blank or control character would end or split them.
bool PrintableToken(const char* s) {
    // Bytes are read unsigned, so only blanks, control characters and DEL are refused, and bytes
    // at or above 0x80 pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

bool AddressesValid(const PROXY_SERVER_INFO& server, const PROXY_TARGET_INFO& target) {
    // The proxy address only needs to be non-empty. Only the target address is checked for
    // printable bytes.
    return Present(server.szProxyAddress) && Present(target.szTargetAddress) && PrintableToken(target.szTargetAddress);
}

bool CredentialsPresent(const CORV_PROXY_AUTH_DATA& auth) {
    // Only null pointers are refused here; empty strings pass.
    return auth.szUserName && auth.szUserPasswd && auth.szDomainName && auth.szHostName;
}

}  // namespace

const char* CORVProxyAuthName(PROXY_AUTH_TYPE type) {
    for (const CORV_PROXY_AUTH_CONTROL& row : AuthControlList) {
        if (row.type == type) return row.auth_str;
    }
    // PROXY_AUTO_AUTH has no table row, so its name is supplied here.
    return type == PROXY_AUTO_AUTH ? "AUTO Auth" : "unknown";
}

void CORVProxyTunnelClose(int socket) {
    if (socket < 0) return;
    // A failed shutdown is only logged, and close still runs.
    if (shutdown(socket, SHUT_RDWR) != 0) ProxyLog(PROXY_DEBUG, "shutdown of socket %d failed\n", socket);
    close(socket);
}

int HandleProxyAuthByProto(PROXY_AUTH_TYPE type, const PROXY_SERVER_INFO& server, const PROXY_TARGET_INFO& target,
                           const CORV_PROXY_AUTH_DATA& auth, bool* refused) {
    // Cleared first so the flag is defined on every return, including parameter errors and failed
    // connections.
    if (refused) *refused = false;
    if (!AddressesValid(server, target) || !CredentialsPresent(auth)) return PROXY_ERR_PARAM;
    const CORV_PROXY_AUTH_CONTROL* row = nullptr;
    // The last row with a matching type wins; the table has one row per type.
    for (const CORV_PROXY_AUTH_CONTROL& r : AuthControlList) {
        if (r.type == type) row = &r;
    }
    if (row == nullptr) {
        ProxyLog(PROXY_ERR, "unknown proxy authentication method %d\n", static_cast<int>(type));
        return PROXY_ERR_AUTH;
    }
    ProxyAttempt attempt;
    attempt.server = server;
    attempt.target = target;
    attempt.auth = auth;
    attempt.sock = CORVProxyConnect(server.szProxyAddress, server.ProxyPort);
    // A failed connection gives PROXY_ERR_AUTH with `refused` left false, as no credentials were
    // sent.
    if (attempt.sock < 0) return PROXY_ERR_AUTH;
    int ret = row->auth_cb(attempt);
    if (ret >= 0) {
        ProxyLog(PROXY_INFO, "%s: tunnel to %s:%d open\n", row->auth_str, target.szTargetAddress, target.TargetPort);
        // On success the socket is handed to the caller open. On failure it is closed below before
        // returning.
        return attempt.sock;
    }
    ProxyLog(PROXY_INFO, "%s: failed (%d)%s\n", row->auth_str, ret,
             attempt.credentials_refused ? ", the proxy refused the credentials" : "");
    if (refused) *refused = attempt.credentials_refused;
    CORVProxyTunnelClose(attempt.sock);
    return PROXY_ERR_AUTH;
}

int HandleProxyAnyAuth(const PROXY_SERVER_INFO& server, const PROXY_TARGET_INFO& target,
                       const CORV_PROXY_AUTH_DATA& auth, PROXY_AUTH_TYPE* won, bool* refused) {
    if (refused) *refused = false;
    if (!AddressesValid(server, target)) return PROXY_ERR_PARAM;
    constexpr size_t kRows = sizeof AuthControlList / sizeof AuthControlList[0];
    int results[kRows];
    bool refusals[kRows] = {};
    std::thread threads[kRows];
    for (size_t i = 0; i < kRows; ++i) {
        // Preset to failure so a row whose thread could not start counts as failed when the
        // results are read.
        results[i] = PROXY_ERR_FAIL;
        try {
            // The lambda captures the arrays and arguments by reference. This holds only because
            // every started thread is joined below before the function returns.
            threads[i] = std::thread([&, i] {
                results[i] = HandleProxyAuthByProto(AuthControlList[i].type, server, target, auth, &refusals[i]);
            });
        } catch (const std::system_error& e) {
            ProxyLog(PROXY_ERR, "%s: cannot start its thread: %s\n", AuthControlList[i].auth_str, e.what());
        }
    }
    int chosen = PROXY_ERR_FAIL;
    // Threads are joined in table order, so the winner is the first success by index, not by
    // finishing time. If NTLMv2 finishes before NO Auth and both succeed, NO Auth's socket is
    // returned and NTLMv2's is closed.
    for (size_t i = 0; i < kRows; ++i) {
        if (threads[i].joinable()) threads[i].join();
        if (results[i] < 0) {
            if (refused && refusals[i]) *refused = true;
            continue;
        }
        if (chosen < 0) {
            chosen = results[i];
            if (won) *won = AuthControlList[i].type;
        } else {
            CORVProxyTunnelClose(results[i]);
        }
    }
    // A refusal reported by one method no longer counts once another method has opened the tunnel.
    if (chosen >= 0 && refused) *refused = false;
    return chosen;
}

int CORVProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                        const PROXY_AUTH_INFO* auth, PROXY_AUTH_TYPE* method, bool* refused) {
    if (refused) *refused = false;
    if (server == nullptr || target == nullptr || auth == nullptr || !AddressesValid(*server, *target)) {
        return PROXY_ERR_PARAM;
    }
    CORV_PROXY_AUTH_DATA data;
    data.szUserName = auth->szUserName;
    data.szUserPasswd = auth->szUserPasswd;
    data.szDomainName = auth->szUserDomain;
    data.szHostName = auth->szUserHost;
    // Any of the four strings may be empty, but none may be null.
    if (!CredentialsPresent(data)) return PROXY_ERR_PARAM;
    int ret;
    if (auth->AuthType == PROXY_AUTO_AUTH) {
        ret = HandleProxyAnyAuth(*server, *target, data, method, refused);
    } else {
        ret = HandleProxyAuthByProto(auth->AuthType, *server, *target, data, refused);
        if (ret >= 0 && method) *method = auth->AuthType;
    }
    // Every negative result from either path, PROXY_ERR_FAIL included, is reported as
    // PROXY_ERR_AUTH.
    return ret < 0 ? PROXY_ERR_AUTH : ret;
}
