/*
 * Parses the command line into Options in one pass. The first positional argument is the command
 * and later ones are args; each "--name" is looked up in two fixed sets to decide whether it takes
 * a value. Problems with options are only recorded during the pass and reported after the command
 * is resolved, so an unknown command wins over a bad option, and --help or --version win over
 * both. Options are then checked against those the command accepts, and the configuration's
 * location is resolved.
 */
#include "options.h"

namespace ctl {

namespace {

// Every option of any command that takes a value; the others are flags.
const std::set<std::string> kValueOptions = {
    "config",   "daemon",     "server",         "token",  "view",     "folder", "connection", "config-dir",
    "node",     "remote-path", "recursive",     "read-only", "perm-mode", "server-name", "proxy", "proxy-user",
    "proxy-password", "proxy-domain", "tunnel", "interval", "count",  "ca", "session",
};

// Options that take no value; a name found in neither set is an unknown option.
const std::set<std::string> kFlags = {
    "json", "verbose", "background", "tls", "allow-untrusted", "sync-mode", "watch", "reload-filter", "dir",
};

}  // namespace

// Built on the first call and kept static, so the returned pointer stays valid for the whole run.
const char* UsageText() {
    static const std::string text = GlobalHelp();
    return text.c_str();
}

ParseResult ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    bool help = false, version = false, options_end = false;
    std::string option_error;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-" and anything after "--" count as positional, so both can be passed as
        // arguments.
        bool positional = options_end || a.size() < 2 || a[0] != '-';
        if (!positional && a == "--") {
            options_end = true;
            // A "--" met before the command is not kept in raw; after it, raw keeps the marker so
            // commands that parse raw see where the options ended.
            if (!o.command.empty()) o.raw.push_back(a);
            continue;
        }
        if (positional) {
            if (o.command.empty()) {
                o.command = a;
                continue;
            }
            o.args.push_back(a);
            o.raw.push_back(a);
            continue;
        }
        o.raw.push_back(a);
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        if (a == "--version") {
            version = true;
            continue;
        }
        // A single-dash name such as "-x" keeps its dash and then fails the "--" test below, so it
        // is reported as unknown.
        std::string name = a.compare(0, 2, "--") == 0 ? a.substr(2) : a;
        std::string value;
        bool has_value = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        if (a.compare(0, 2, "--") != 0 || (!kValueOptions.count(name) && !kFlags.count(name))) {
            // Only the first problem is kept, and parsing goes on so the command can still be
            // found and checked.
            if (option_error.empty()) option_error = "unknown option " + a;
            continue;
        }
        if (kFlags.count(name)) {
            // The flag is still recorded even when it was given a value, though the error is
            // reported.
            if (has_value && option_error.empty()) option_error = "--" + name + " takes no value";
            o.flags.insert(name);
            continue;
        }
        // The next argument is taken as the value even if it starts with "-", e.g. "--token -x"
        // sets the token to "-x"; it also goes into raw.
        if (!has_value) {
            if (i + 1 >= argc) {
                if (option_error.empty()) option_error = a + " needs a value";
                continue;
            }
            value = argv[++i];
            o.raw.push_back(value);
        }
        // A repeated option keeps its last value.
        o.values[name] = value;
    }
    if (o.command == "help") {
        // "help COMMAND" is "COMMAND --help".
        help = true;
        // "help" with no further word leaves the command empty, which yields the program's help.
        o.command = o.args.empty() ? "" : o.args[0];
        if (!o.args.empty()) o.args.erase(o.args.begin());
    }
    // --version with a command falls through so that an unknown command is still an error.
    if (version && o.command.empty()) return ParseResult::kVersion;
    if (o.command.empty()) {
        if (help) return ParseResult::kHelp;
        error = "no command";
        return ParseResult::kError;
    }
    o.spec = FindCommand(o.command);
    if (!o.spec) {
        error = "unknown command " + o.command;
        return ParseResult::kError;
    }
    if (help) return ParseResult::kHelp;
    if (version) return ParseResult::kVersion;
    if (!option_error.empty()) {
        error = option_error;
        return ParseResult::kError;
    }
    // Global options are accepted by every command; any other option only by a command whose spec
    // lists it.
    auto check = [&](const std::string& name) {
        if (GlobalOptions().count(name) || o.spec->options.count(name)) return true;
        error = o.command + " takes no option --" + name;
        return false;
    };
    for (const std::string& name : o.flags)
        if (!check(name)) return ParseResult::kError;
    for (const auto& [name, value] : o.values)
        if (!check(name)) return ParseResult::kError;

    o.json = o.flag("json");
    o.verbose = o.flag("verbose");
    if (o.spec->needs_config) {
        o.config = ResolveConfig(o.value("config"), o.config_source, error);
        // An empty result means ResolveConfig failed, and it has already set `error`.
        if (o.config.empty()) return ParseResult::kError;
    }
    return ParseResult::kOk;
}

}  // namespace ctl
