/*
 * Turns the command line into ServerOptions or LsOptions. Each argument is checked as it is read,
 * against a fixed list of option names and a range for each option. The first bad argument ends
 * parsing with -1 and a message in `error`. Required options and the TLS pair are checked only
 * after the loop; then a default view and fault file are filled in. Token files are read during
 * parsing, so their lines join the --token values in command-line order.
 */
#include "server/server_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "server/features.h"

namespace tw_server {

namespace {

// Accepts only plain digits, and at most 19 of them. The largest 19-digit number,
// 9999999999999999999, is below 2^64, so strtoull cannot overflow. Signs, spaces and hex are
// refused, and the range check comes last. For example, "065535" with max 65535 gives 65535, while
// "65536" fails.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::strtoull(text.c_str(), nullptr, 10);
    return out <= max;
}

bool ParseListen(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    uint64_t value = 0;
    if (!ParseUnsigned(text.substr(colon + 1), 65535, value)) return false;
    port = static_cast<int>(value);
    return true;
}

bool ReadTokenFile(const std::string& path, std::vector<std::string>& tokens, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the token file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        tokens.push_back(line.substr(start));
    }
    return true;
}

}  // namespace

const char* UsageText() {
    return "usage: tidewell-server --root DIR --listen HOST:PORT (--token TOKEN | --token-file FILE)...\n"
           "                       [--view ID[:ro]]... [--tls-cert FILE --tls-key FILE]\n"
           "                       [--page-size N] [--keep-versions N] [--keepalive-seconds N]\n"
           "                       [--kept-patches N] [--kept-patch-bytes N]\n"
           "                       [--max-resume-tokens N] [--withhold FEATURE]... [--held-pull-seconds N]\n"
           "                       [--max-connections N]\n"
           "                       [--no-fsync] [--fault-file FILE] [--port-file FILE]\n"
           "       tidewell-server ls --root DIR [--view ID]\n"
           "       tidewell-server --help | --version\n";
}

int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error) {
    // Reset first, so nothing in the caller's object survives into the result.
    options = ServerOptions{};
    bool listen_given = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as the value and advances i past it. It fails when the option
        // is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t number = 0;
        // --no-fsync is the only option that takes no value.
        if (arg == "--no-fsync") {
            options.fsync = false;
            continue;
        }
        static const char* const kValued[] = {"--root",
                                              "--listen",
                                              "--token",
                                              "--token-file",
                                              "--view",
                                              "--tls-cert",
                                              "--tls-key",
                                              "--page-size",
                                              "--keep-versions",
                                              "--kept-patches",
                                              "--kept-patch-bytes",
                                              "--keepalive-seconds",
                                              "--fault-file",
                                              "--port-file",
                                              "--max-resume-tokens",
                                              "--withhold",
                                              "--held-pull-seconds",
                                              "--max-connections"};
        // An unknown name is refused before any value is consumed.
        if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
            error = "unknown option " + arg;
            return -1;
        }
        if (!value(v)) return -1;
        if (arg == "--root") {
            // A repeated single-valued option such as --root simply replaces the earlier value.
            options.root = v;
        } else if (arg == "--listen") {
            if (!ParseListen(v, options.host, options.port)) {
                error = "--listen takes HOST:PORT with an IPv4 address (or localhost) and a port 0..65535, not " + v;
                return -1;
            }
            listen_given = true;
        } else if (arg == "--token") {
            if (v.empty()) {
                error = "--token takes a non-empty token";
                return -1;
            }
            options.tokens.push_back(v);
        } else if (arg == "--token-file") {
            if (!ReadTokenFile(v, options.tokens, error)) return -1;
        } else if (arg == "--view") {
            ViewDeclaration declared;
            std::string id = v;
            // ":ro" is stripped only when something precedes it. "7:ro" gives a read-only view 7,
            // while a bare ":ro" stays as the id text and fails the number check.
            if (id.size() > 3 && id.compare(id.size() - 3, 3, ":ro") == 0) {
                declared.read_only = true;
                id.resize(id.size() - 3);
            }
            // Id 0 is refused.
            if (!ParseUnsigned(id, UINT64_MAX, number) || number == 0) {
                error = "--view takes a positive view id, optionally followed by :ro, not " + v;
                return -1;
            }
            declared.id = number;
            // Duplicates are judged by id alone, so "3" and "3:ro" clash.
            auto same = [&](const ViewDeclaration& s) { return s.id == declared.id; };
            if (std::any_of(options.views.begin(), options.views.end(), same)) {
                error = "--view " + id + " is given twice";
                return -1;
            }
            options.views.push_back(declared);
        } else if (arg == "--tls-cert") {
            options.tls_cert = v;
        } else if (arg == "--tls-key") {
            options.tls_key = v;
        } else if (arg == "--page-size") {
            if (!ParseUnsigned(v, 100000, number) || number == 0) {
                error = "--page-size takes 1..100000, not " + v;
                return -1;
            }
            options.page_size = static_cast<uint32_t>(number);
        } else if (arg == "--keep-versions") {
            if (!ParseUnsigned(v, 1000, number)) {
                error = "--keep-versions takes 0..1000, not " + v;
                return -1;
            }
            options.keep_versions = static_cast<uint32_t>(number);
        } else if (arg == "--kept-patches") {
            if (!ParseUnsigned(v, 1000000, number)) {
                error = "--kept-patches takes 0..1000000, not " + v;
                return -1;
            }
            options.kept_patches = number;
        } else if (arg == "--kept-patch-bytes") {
            // 1 << 40 is 1099511627776, the bound quoted in the message.
            if (!ParseUnsigned(v, uint64_t{1} << 40, number)) {
                error = "--kept-patch-bytes takes 0..1099511627776, not " + v;
                return -1;
            }
            options.kept_patch_bytes = number;
        } else if (arg == "--max-resume-tokens") {
            if (!ParseUnsigned(v, 10000000, number) || number == 0) {
                error = "--max-resume-tokens takes 1..10000000, not " + v;
                return -1;
            }
            options.max_resume_tokens = number;
        } else if (arg == "--keepalive-seconds") {
            if (!ParseUnsigned(v, 3600, number) || number == 0) {
                error = "--keepalive-seconds takes 1..3600, not " + v;
                return -1;
            }
            options.keepalive_seconds = static_cast<uint32_t>(number);
        } else if (arg == "--withhold") {
            if (!IsKnownFeature(v)) {
                error = "--withhold takes a feature this server offers (" + KnownFeatureList() + "), not " + v;
                return -1;
            }
            // A set, so withholding the same feature twice is harmless.
            options.withheld.insert(v);
        } else if (arg == "--held-pull-seconds") {
            if (!ParseUnsigned(v, 3600, number) || number == 0) {
                error = "--held-pull-seconds takes 1..3600, not " + v;
                return -1;
            }
            options.held_pull_seconds = static_cast<uint32_t>(number);
        } else if (arg == "--max-connections") {
            if (!ParseUnsigned(v, 100000, number) || number == 0) {
                error = "--max-connections takes 1..100000, not " + v;
                return -1;
            }
            options.max_connections = static_cast<uint32_t>(number);
        } else if (arg == "--fault-file") {
            options.fault_file = v;
        } else {
            // Only --port-file reaches this branch, since every other name in kValued has its own
            // branch above.
            options.port_file = v;
        }
    }
    // Checked in this order, and only the first missing requirement is reported.
    if (options.root.empty())
        error = "--root is required";
    else if (!listen_given)
        error = "--listen is required";
    else if (options.tokens.empty())
        error = "at least one --token or --token-file is required";
    else if (options.tls_cert.empty() != options.tls_key.empty())
        error = "--tls-cert and --tls-key go together";
    if (!error.empty()) return -1;
    // With no --view, there is one writable view with id 1, which are ViewDeclaration's defaults.
    if (options.views.empty()) options.views.push_back(ViewDeclaration{});
    // Defaulted here, after the loop, because --root may come after --fault-file.
    if (options.fault_file.empty()) options.fault_file = options.root + "/faults";
    return 0;
}

int ParseLsOptions(int argc, char** argv, LsOptions& options, std::string& error) {
    options = LsOptions{};
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // Every ls argument is taken as a name-value pair, and the value is read before the name
        // is checked. A lone final argument, even an unknown one, is therefore reported as needing
        // a value.
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return -1;
        }
        std::string v = argv[++i];
        uint64_t number = 0;
        if (arg == "--root") {
            options.root = v;
        } else if (arg == "--view") {
            if (!ParseUnsigned(v, UINT64_MAX, number) || number == 0) {
                error = "--view takes a positive view id, not " + v;
                return -1;
            }
            // When --view is absent, the LsOptions default of view 1 stands.
            options.view = number;
        } else {
            error = "unknown option " + arg;
            return -1;
        }
    }
    if (options.root.empty()) {
        error = "--root is required";
        return -1;
    }
    return 0;
}

}  // namespace tw_server
