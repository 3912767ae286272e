/*
 * Builds the PObject requests the daemon takes for connections, sessions and pausing from the
 * saved setup records, and parses HOST:PORT text. Each builder only fills in fields and leaves
 * sending to the caller.
 */
#include "setup_requests.h"

#include <unistd.h>

#include <cstdlib>

namespace ctl {

std::string ThisComputerName() {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back from gethostname, so the name stays
    // terminated even when truncated; a failure gives "".
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

PObject ConnectionRequest(const ConnectionSetup& c, const char* action) {
    PObject msg;
    msg["action"] = action;
    msg["connection_id"] = c.id;
    msg["server_ip"] = ustring(c.server);
    msg["server_port"] = static_cast<uint64_t>(c.port);
    msg["session"] = ustring(c.token);
    // The daemon puts it into the names of conflict copies, so that a user
    // can tell which computer made which version.
    msg["computer_name"] = ustring(ThisComputerName());
    msg["use_ssl"] = c.tls;
    msg["ssl_allow_untrust"] = c.allow_untrusted;
    // The hostname checked for TLS falls back to the server address when no separate server name
    // is set.
    msg["ssl_server_hostname"] = ustring(c.server_name.empty() ? c.server : c.server_name);
    // Proxy and tunnel fields are added only when their host is non-empty; otherwise the request
    // leaves them out.
    if (!c.proxy_host.empty()) {
        msg["use_proxy"] = true;
        msg["proxy_ip"] = ustring(c.proxy_host);
        msg["proxy_port"] = static_cast<uint64_t>(c.proxy_port);
        msg["proxy_username"] = ustring(c.proxy_user);
        msg["proxy_password"] = ustring(c.proxy_password);
    }
    if (!c.tunnel_host.empty()) {
        msg["use_tunnel"] = true;
        msg["tunnel_ip"] = ustring(c.tunnel_host);
        msg["tunnel_port"] = static_cast<uint64_t>(c.tunnel_port);
    }
    return msg;
}

PObject AddSessionRequest(const SessionSetup& s) {
    PObject msg;
    msg["action"] = "add_session";
    msg["connection_id"] = s.connection;
    msg["session_id"] = s.id;
    msg["view_id"] = s.view;
    msg["config_path"] = ustring(s.config_dir);
    msg["sync_folder"] = ustring(s.folder);
    // node_id is sent only when nonzero; 0 leaves it out.
    if (s.node != 0) msg["node_id"] = s.node;
    msg["recursive"] = s.recursive;
    msg["remote_path"] = ustring(s.remote_path);
    msg["sync_mode"] = s.sync_mode;
    msg["read_only"] = s.read_only;
    msg["perm_mode"] = ustring(s.perm_mode);
    return msg;
}

PObject PauseRequest(uint64_t session_id, bool pause) {
    PObject msg;
    msg["action"] = pause ? "pause" : "resume";
    msg["session_id"] = session_id;
    return msg;
}

bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& error) {
    // The last colon splits host from port, so "::1:443" gives host "::1". A colon first or last
    // (empty host or port) is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) {
        error = "'" + text + "' is not HOST:PORT";
        return false;
    }
    std::string digits = text.substr(colon + 1);
    char* end = nullptr;
    long value = std::strtol(digits.c_str(), &end, 10);
    // strtol accepts a sign, so "+80" and "-80" are refused explicitly, along with trailing text,
    // 0 and anything above 65535. "srv:8080" gives port 8080, but "srv:80x" fails.
    if (*end != '\0' || value < 1 || value > 65535 || digits[0] == '-' || digits[0] == '+') {
        error = "'" + digits + "' in '" + text + "' is not a port (1 to 65535)";
        return false;
    }
    host = text.substr(0, colon);
    port = static_cast<int>(value);
    return true;
}

}  // namespace ctl
