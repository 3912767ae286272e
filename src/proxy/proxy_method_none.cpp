/*
 * Sends one plain CONNECT on the attempt's socket. Only a 200 succeeds, and every other status,
 * 407 included, gives PROXY_ERR_FAIL without touching the refusal flag.
 */
#include "proxy/proxy_auth.h"
#include "proxy/proxy_log.h"
#include "proxy/proxy_request.h"

int CORVProxyClientHandleNoAuth(ProxyAttempt& attempt) {
    std::string request;
    if (ProxyPlainRequest(attempt.target, request) != 0) return PROXY_ERR_FAIL;
    ProxyHttpResponse response;
    if (ProxyExchange(attempt, request, response) != 0) return PROXY_ERR_FAIL;
    if (response.status == 200) return 0;
    ProxyLog(PROXY_INFO, "no-auth attempt: status %d\n", response.status);
    return PROXY_ERR_FAIL;
}
