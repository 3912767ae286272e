// tidewell-ctl probe: the "test connection" a user runs before linking. It
// opens one channel to the sync server by the route the daemon would take
// (directly, through an HTTP proxy, through the relay tunnel, or through
// both), runs the session handshake, and reports what it found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct ProbeOptions {
    std::string server_host;
    int server_port = 0;
    std::string token;
    uint64_t view = 1;  // the view every other command defaults to
    bool tls = false;
    bool allow_untrusted = false;
    std::string ca_file;  // empty: the system's trust store
    bool has_proxy = false;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_domain;
    bool has_tunnel = false;
    std::string tunnel_host;
    int tunnel_port = 0;
    bool verbose = false;
};

// The options after "probe". 0, or 2 with `error` set (a usage error).
int ParseProbeOptions(int argc, char** argv, ProbeOptions& options, std::string& error);

// What stopped the channel short of being admitted, by what the user has
// to change.
enum class ProbeFailure {
    kNone,           // admitted
    kUnresolved,     // the server's or the relay's name has no address
    kProxyRefused,   // the proxy refused the credentials
    kUnreachable,    // nothing answered at the address (wrong host or port, or a firewall)
    kTls,            // no TLS session (a plain server, or a certificate that does not verify)
    kAuthRefused,    // the server does not know the token
    kUnknownView,    // the server has no such view
    kRefused,        // the server refused the channel for another reason
    kNoAnswer,       // the handshake got no usable answer
};

struct ProbeOutcome {
    ProbeFailure failure = ProbeFailure::kNone;
    int code = 0;      // the channel's error code, 0 when admitted
    std::string what;  // the failure in words, "" when admitted
};

// Opens the channel and runs the handshake, writing the report lines (the
// route, TLS, server build, alive) to `out` unless it is null; the outcome
// is left for the caller to tell.
ProbeOutcome ProbeServer(const ProbeOptions& options, FILE* out);

// Runs the probe and writes its report to `out`, a failure also to `err`.
// The exit status: 0 when the server admitted the channel, else 1.
int RunProbe(const ProbeOptions& options, FILE* out, FILE* err);
