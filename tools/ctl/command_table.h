// The commands of tidewell-ctl as its command line knows them: each one's
// usage lines, help text and the options it takes, from which the help
// screens and the short usage shown after a mistake are made.
#pragma once

#include <set>
#include <string>

namespace ctl {

struct CommandSpec {
    const char* name;
    const char* group;    // the heading it is listed under in the global help
    const char* summary;  // its line in that list
    // Usage lines, one form a line, each "tidewell-ctl NAME ..." or a
    // continuation indented under the one before.
    const char* usage;
    const char* help;  // what it does, its arguments and options
    std::set<std::string> options;  // besides the options of every command
    bool needs_config;  // works on a configuration (that exists, but for "init")
};

// The command called `name`, or nullptr.
const CommandSpec* FindCommand(const std::string& name);

// The options every command takes.
const std::set<std::string>& GlobalOptions();

// `tidewell-ctl --help`.
std::string GlobalHelp();
// `tidewell-ctl COMMAND --help`.
std::string CommandHelp(const CommandSpec& command);
// The few lines shown after a mistake: the usage of `command` (of the
// program when nullptr) and where to read more.
std::string ShortUsage(const CommandSpec* command);

// The command being run, whose usage UsageError shows.
void SetCurrentCommand(const CommandSpec* command);
const CommandSpec* CurrentCommand();

}  // namespace ctl
