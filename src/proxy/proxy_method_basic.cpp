/*
 * Runs the Basic attempt on the attempt's connection. It sends a plain CONNECT first, then, only
 * after a 407 that offers Basic, the same request carrying Basic credentials, and it reconnects
 * when the proxy will not keep the first connection.
 */
#include "proxy/proxy_auth.h"
#include "proxy/proxy_io.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_request.h"

namespace {

// The key is compared with case, unlike in KeepsAlive. The value passes as "Basic" alone or
// followed by a space and parameters.
bool OffersBasic(const ProxyHttpResponse& response) {
    for (const ProxyHttpHeader& h : response.headers) {
        if (h.key == "Proxy-Authenticate" && ProxyOffersScheme(h.value, "Basic")) return true;
    }
    return false;
}

}  // namespace

int CORVProxyClientHandleBASICAuth(ProxyAttempt& attempt) {
    if (!auth_parameter_valid_check(attempt)) return PROXY_ERR_PARAM;

    // Ask without credentials first: a proxy that needs none, or only NTLM,
    // never sees the password.
    std::string request;
    if (ProxyPlainRequest(attempt.target, request) != 0) return PROXY_ERR_FAIL;
    ProxyHttpResponse response;
    if (ProxyExchange(attempt, request, response) != 0) return PROXY_ERR_FAIL;
    if (response.status == 200) return 0;
    if (response.status != 407) {
        ProxyLog(PROXY_INFO, "Basic attempt: status %d\n", response.status);
        return PROXY_ERR_STATUS;
    }
    if (!OffersBasic(response)) {
        ProxyLog(PROXY_INFO, "Basic attempt: the proxy does not offer Basic\n");
        return PROXY_ERR_NEED_AUTH;
    }

    // A proxy may close after a 407 even when it promised keep-alive. The new socket is opened
    // before the old one closes, so a failed reconnect leaves attempt.sock unchanged.
    if (!response.KeepsAlive() || ProxyPeerHasClosed(attempt.sock)) {
        int sock = CORVProxyConnect(attempt.server.szProxyAddress, attempt.server.ProxyPort);
        if (sock < 0) return PROXY_ERR_FAIL;
        CORVProxyTunnelClose(attempt.sock);
        attempt.sock = sock;
    }
    if (ProxyAuthRequest(attempt.target, "Basic",
                         ProxyBasicCredential(attempt.auth.szUserName, attempt.auth.szUserPasswd), request) != 0) {
        return PROXY_ERR_RESOURCE;
    }
    // A failed exchange here is reported as an authentication failure, not PROXY_ERR_FAIL.
    if (ProxyExchange(attempt, request, response) != 0) return PROXY_ERR_AUTH;
    if (response.status == 200) return 0;
    // Only a second 407 marks the credentials refused, and any other status clears the flag.
    attempt.credentials_refused = response.status == 407;
    ProxyLog(PROXY_INFO, "Basic attempt: status %d with credentials\n", response.status);
    return PROXY_ERR_AUTH;
}
