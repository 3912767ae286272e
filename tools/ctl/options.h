// tidewell-ctl's command line: a command, an optional sub-command and
// positional arguments, options with a value (--name VALUE or --name=VALUE)
// and flags (--name), in any order; options may stand before the command as
// well. "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
#include "config_location.h"

namespace ctl {

struct Options {
    std::string command;
    const CommandSpec* spec = nullptr;  // the command's entry
    std::vector<std::string> args;      // everything after the command that is not an option
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string config;  // --config, or $TIDEWELL_CONFIG, or the default place
    ConfigSource config_source = ConfigSource::kOption;
    bool json = false;
    bool verbose = false;
    // The arguments after the program name but the command, as given: for
    // commands that read their own options.
    std::vector<std::string> raw;

    bool flag(const std::string& name) const { return flags.count(name) != 0; }
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

enum class ParseResult {
    kOk,
    kHelp,     // --help, -h or "help": print `o.spec`'s help, or the program's when null
    kVersion,  // --version
    kError,    // `error` set; `o.spec` is the command when it is known
};

// Fills `o`. The command is checked first (an unknown one is the error
// whatever else is wrong), then the options, then where the configuration
// is; whether it exists is left to the command.
ParseResult ParseOptions(int argc, char** argv, Options& o, std::string& error);

// The program's help text.
const char* UsageText();

}  // namespace ctl
