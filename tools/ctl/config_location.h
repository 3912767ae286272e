// Where tidewell-ctl finds the configuration: --config, else
// $TIDEWELL_CONFIG, else the default place of the user's configuration
// files ($XDG_CONFIG_HOME/tidewell/tidewell.conf, or
// ~/.config/tidewell/tidewell.conf when XDG_CONFIG_HOME is unset, empty or
// not an absolute path, as the XDG base directory rules say).
#pragma once

#include <string>

namespace ctl {

enum class ConfigSource { kOption, kEnvironment, kDefault };

// The default configuration path, or "" when neither XDG_CONFIG_HOME nor
// HOME gives one.
std::string DefaultConfigPath();

// The configuration to use given --config (empty when absent): "" when
// there is none, with `error` set.
std::string ResolveConfig(const std::string& option, ConfigSource& source, std::string& error);

// Makes the folders of `path` that are missing (mode 0700: they will hold
// the servers' tokens): false with `error`.
bool MakeParentFolders(const std::string& path, std::string& error);

}  // namespace ctl
