/*
 * Runs the steps of the relay upgrade in order: SSL setup, binding to the socket, the SSL
 * handshake, then the relay request. Each step runs only after the previous one succeeded. The
 * first failure is reported once through the callback with its step and result, and the SSL state
 * is released on every path.
 */
#include "relay/relay_upgrade.h"

#include <openssl/ssl.h>

#include "relay/relay_client.h"

int RunRelayUpgrade(SOCKET fd, const char* ip, int port, timeval timeout, uint32_t channel_timeout, int* abort_flag,
                    const RelayUpgradeReport& report) {
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    int ret = 0;
    // The first two steps give no result code of their own, so ERR_IO stands in for them.
    if (Channel::InitSSL(ssl, ctx, false, true) != 0) {
        ret = ERR_IO;
        report(RelayUpgradeStep::kInitSsl, ret);
    } else if (SSL_set_fd(ssl, fd) != 1) {
        ret = ERR_IO;
        report(RelayUpgradeStep::kSetFd, ret);
        Channel::log_ssl();
    } else if ((ret = Channel::SSLHandshake(ssl, timeout, channel_timeout, abort_flag)) != 0) {
        report(RelayUpgradeStep::kSslHandshake, ret);
    } else if ((ret = CORVTunnelClientHandshake(ssl, ip, port, timeout, channel_timeout, abort_flag)) != 0) {
        report(RelayUpgradeStep::kRelayHandshake, ret);
    }
    // Quietly: a close notification would reach the relay, which from now
    // on forwards every byte to the target.
    Channel::DeinitSSL(ssl, ctx, true);
    return ret;
}
