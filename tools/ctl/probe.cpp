/*
 * Checks from the command line whether a server can be reached and will open a channel with a
 * login token, without a daemon. ParseProbeOptions fills ProbeOptions from an argument list with
 * no program name. RunProbe calls ProbeServer, which resolves names, builds the connection, proxy
 * and tunnel descriptions, and opens a route channel. ProbeServer then sends the connect request,
 * prints each step to `out`, and sorts any failure into a ProbeFailure with an error code and a
 * sentence. RunProbe turns that into one line on `err` and exit code 1, or "result: ok" and 0.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <utility>

#include "net/connection_info.h"
#include "net/error_codes.h"
#include "proxy/proxy_channel.h"
#include "protocol/server_session.h"
#include "route/route_channel.h"
#include "setup_requests.h"
#include "value/pobject.h"

namespace {

// "host:port" with a port of 1 to 65535.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    // Splits at the last colon, so "h:8443" gives "h" and 8443; ":80" and "h:" are refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    char* end = nullptr;
    long value = std::strtol(text.c_str() + colon + 1, &end, 10);
    // `end` must reach the terminator, so "80x" is refused, and so are 0 and 65536. `host` is
    // already written when the port is refused, but callers stop on false.
    if (*end != '\0' || value < 1 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// The dotted IPv4 address of `host` (which may already be one), or "".
std::string ResolveIPv4(const std::string& host) {
    // Asks for AF_INET only, so the result is always an IPv4 address, taken from the first result.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Any resolution failure gives "", which callers report as kUnresolved.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

// printf to `out` unless it is null.
__attribute__((format(printf, 2, 3))) void Say(FILE* out, const char* format, ...) {
    // A null `out` lets callers run the steps silently.
    if (!out) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

ProbeOutcome Failed(ProbeFailure failure, int code, std::string what) {
    return ProbeOutcome{failure, code, std::move(what)};
}

}  // namespace

// Scans from index 0, since run_probe passes the options without a program name. Returns 2 with
// `error` on the first bad option and 0 on success; a repeated option overrides the earlier one.
int ParseProbeOptions(int argc, char** argv, ProbeOptions& o, std::string& error) {
    bool has_server = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--tls") {
            o.tls = true;
        } else if (a == "--allow-untrusted") {
            o.allow_untrusted = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--server" || a == "--proxy" || a == "--tunnel") {
            if (!value(v)) return 2;
            // One branch serves all three options: the references pick the host, port and has-flag
            // fields by option name.
            std::string& host = a == "--server" ? o.server_host : a == "--proxy" ? o.proxy_host : o.tunnel_host;
            int& port = a == "--server" ? o.server_port : a == "--proxy" ? o.proxy_port : o.tunnel_port;
            if (!SplitHostPort(v, host, port)) {
                error = a + " takes HOST:PORT with a port of 1 to 65535, not \"" + v + "\"";
                return 2;
            }
            (a == "--server" ? has_server : a == "--proxy" ? o.has_proxy : o.has_tunnel) = true;
        } else if (a == "--token") {
            if (!value(o.token)) return 2;
        } else if (a == "--ca") {
            if (!value(o.ca_file)) return 2;
        } else if (a == "--proxy-user" || a == "--proxy-password" || a == "--proxy-domain") {
            std::string& out = a == "--proxy-user" ? o.proxy_user : a == "--proxy-password" ? o.proxy_password
                                                                                             : o.proxy_domain;
            if (!value(out)) return 2;
        } else if (a == "--view") {
            if (!value(v)) return 2;
            char* end = nullptr;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // strtoull accepts a leading sign and wraps negatives, so a "-" is refused explicitly;
            // an empty value is refused too.
            if (v.empty() || *end != '\0' || v[0] == '-') {
                error = "--view takes a number, not \"" + v + "\"";
                return 2;
            }
            o.view = n;
        } else {
            error = "unknown probe option " + a;
            return 2;
        }
    }
    // Required options are checked after the loop, so they may come in any order.
    if (!has_server) {
        error = "probe needs --server HOST:PORT";
        return 2;
    }
    if (o.token.empty()) {
        error = "probe needs --token TOKEN (the login session token)";
        return 2;
    }
    // Proxy credentials given without --proxy are refused rather than silently ignored.
    if (!o.has_proxy && (!o.proxy_user.empty() || !o.proxy_password.empty() || !o.proxy_domain.empty())) {
        error = "--proxy-user, --proxy-password and --proxy-domain go with --proxy";
        return 2;
    }
    return 0;
}

ProbeOutcome ProbeServer(const ProbeOptions& o, FILE* out) {
    ConnectionInfo info;
    info.server_name = o.server_host;
    info.server_port = o.server_port;
    info.session = o.token;
    info.use_ssl = o.tls;
    info.ssl_allow_untrust = o.allow_untrusted;
    info.computer_name = ctl::ThisComputerName();
    // Channels connect to an address; the daemon is handed one by the UI.
    std::string server_ip = ResolveIPv4(o.server_host);
    // The server name must resolve before anything is opened; this failure carries the code
    // ERR_INVAL.
    if (server_ip.empty()) return Failed(ProbeFailure::kUnresolved, ERR_INVAL, "cannot resolve the server " + o.server_host);
    info.server_ip = server_ip;

    ProxyInfo proxy;
    if (o.has_proxy) {
        proxy.use_proxy = true;
        // The proxy host is passed as given, while the relay host is resolved below; only a relay
        // that fails to resolve ends the probe here.
        proxy.proxy_ip = o.proxy_host;
        proxy.proxy_port = static_cast<uint16_t>(o.proxy_port);
        proxy.user_name = o.proxy_user;
        proxy.password = o.proxy_password;
        proxy.domain = o.proxy_domain;
        // The proxy's host field carries this computer's name, the same one used as computer_name.
        proxy.host = info.computer_name.str();
    }
    TunnelInfo tunnel;
    if (o.has_tunnel) {
        tunnel.use_tunnel = true;
        tunnel.tunnel_ip = ResolveIPv4(o.tunnel_host);
        tunnel.tunnel_port = static_cast<uint16_t>(o.tunnel_port);
        if (tunnel.tunnel_ip.empty())
            return Failed(ProbeFailure::kUnresolved, ERR_INVAL, "cannot resolve the relay " + o.tunnel_host);
    }

    std::string route;
    if (o.has_proxy) route += "proxy " + o.proxy_host + ":" + std::to_string(o.proxy_port) + ", then ";
    if (o.has_tunnel) route += "relay " + tunnel.tunnel_ip + ":" + std::to_string(o.tunnel_port) + ", then ";
    route += (route.empty() ? "direct to server " : "server ") + server_ip + ":" + std::to_string(o.server_port);
    Say(out, "route: %s\n", route.c_str());

    // Set before the channel is made; when --ca is not given, ca_file is an empty string.
    Channel::SetVerifyCAPath(ustring(o.ca_file));
    std::unique_ptr<Channel> channel =
        MakeRouteChannel(o.has_proxy ? &proxy : nullptr, o.has_tunnel ? &tunnel : nullptr);
    SessionForm form = SyncerSessionForm(nullptr);
    form.name = "Probe";
    form.connect_name = "Probe";
    PObject answer;
    int ret = RequestChannel(*channel, info, o.view, form, &answer);

    // Read before Close below, because the failure class depends on whether the channel ever
    // opened.
    const bool opened = !channel->IsClosed();
    if (auto* proxied = dynamic_cast<ProxyChannel*>(channel.get()); proxied && opened) {
        Say(out, "proxy method: %s\n", CORVProxyAuthName(proxied->ProxyMethod()));
    }
    std::string version;
    long verify = 0;
    if (!o.tls) {
        Say(out, "tls: off\n");
    } else if (channel->GetSSLStatus(version, verify)) {
        if (o.allow_untrusted) {
            // Even with --allow-untrusted, the result a certificate check would have given is
            // still shown.
            Say(out, "tls: %s, certificate not checked (--allow-untrusted; a check would say: %s)\n",
                         version.c_str(), X509_verify_cert_error_string(verify));
        } else {
            Say(out, "tls: %s, certificate verified for %s\n", version.c_str(), o.server_host.c_str());
        }
    }
    // Only a map without "error" counts as the server's answer worth printing.
    if (answer.isMap() && !answer.hasMember("error")) {
        if (answer["server"].isMap()) {
            Say(out, "server build: %llu\n",
                         static_cast<unsigned long long>(answer["server"]["package_version"]["build"].asUInt64()));
        } else {
            Say(out, "server build: not reported\n");
        }
        Say(out, "alive: %llu\n", static_cast<unsigned long long>(AliveSeconds(answer)));
    }
    channel->Close();
    if (ret < 0) {
        std::string what;
        ProbeFailure failure = ProbeFailure::kNoAnswer;
        // Classes are tried in order: refused credentials before the channel opened, then any
        // other failure to open, then a server refusal, then the other answers. kNoAnswer is kept
        // when none of the classes below applies.
        if (!opened && ret == ERR_AUTH) {
            what = "the proxy refused the credentials (check --proxy-user and --proxy-password)";
            failure = ProbeFailure::kProxyRefused;
        } else if (!opened) {
            what = "the route to the server could not be opened";
            failure = ProbeFailure::kUnreachable;
        } else if (answer.hasMember("error")) {
            what = "the server refused the channel: " + answer["error"].toString().str();
            // ERR_AUTH means the token was refused and ERR_VIEW means the --view number is
            // unknown; any other code is a plain refusal.
            failure = ret == ERR_AUTH ? ProbeFailure::kAuthRefused
                      : ret == ERR_VIEW ? ProbeFailure::kUnknownView
                                        : ProbeFailure::kRefused;
        } else if (answer.isMap()) {
            // The answer came back without "error", yet the call still failed; the class stays
            // kNoAnswer.
            what = "the server answered with an alive of 0";
        } else if (o.tls && version.empty()) {
            what = "no TLS session with the server";
            failure = ProbeFailure::kTls;
        } else {
            what = "no answer to \"connect\"";
        }
        // A certificate verification failure is classed as kTls whichever branch chose the wording
        // above.
        if (ret == ERR_SSL_VERIFY_FAIL) failure = ProbeFailure::kTls;
        return Failed(failure, ret, what);
    }
    return ProbeOutcome{};
}

// Step lines go to `out`; a failure is told once, on `err`.
int RunProbe(const ProbeOptions& o, FILE* out, FILE* err) {
    ProbeOutcome outcome = ProbeServer(o, out);
    if (outcome.failure != ProbeFailure::kNone) {
        std::string what = outcome.what;
        // A name that does not resolve is told without the hint: no step
        // was taken.
        if (!o.verbose && outcome.failure != ProbeFailure::kUnresolved) what += " (--verbose shows each step)";
        // Prints, for example, "tidewell-ctl: probe failed: no answer to "connect" (--verbose
        // shows each step): CODE (its description)".
        std::fprintf(err, "tidewell-ctl: probe failed: %s: %d (%s)\n", what.c_str(), outcome.code,
                     GetErrorString(outcome.code));
        return 1;
    }
    std::fprintf(out, "result: ok\n");
    return 0;
}
