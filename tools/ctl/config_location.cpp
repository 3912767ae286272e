/*
 * Chooses the configuration path from --config, then TIDEWELL_CONFIG, then the XDG default, and
 * makes the missing folders a new configuration goes into.
 */
#include "config_location.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ctl {

namespace {

// An unset variable comes back as "", so callers treat unset and empty alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string DefaultConfigPath() {
    std::string base = environment("XDG_CONFIG_HOME");
    // Example: XDG_CONFIG_HOME=cfg with HOME=/home/u gives /home/u/.config/tidewell/tidewell.conf.
    // HOME itself is not checked for being absolute.
    if (base.empty() || base[0] != '/') {
        std::string home = environment("HOME");
        if (home.empty()) return "";
        base = home + "/.config";
    }
    return base + "/tidewell/tidewell.conf";
}

// `source` is set on every path, but `error` only when the default path cannot be built, so
// callers test the returned path for "".
std::string ResolveConfig(const std::string& option, ConfigSource& source, std::string& error) {
    if (!option.empty()) {
        source = ConfigSource::kOption;
        return option;
    }
    std::string env = environment("TIDEWELL_CONFIG");
    if (!env.empty()) {
        source = ConfigSource::kEnvironment;
        return env;
    }
    source = ConfigSource::kDefault;
    std::string path = DefaultConfigPath();
    if (path.empty()) error = "no configuration: give --config FILE or set TIDEWELL_CONFIG (HOME is not set)";
    return path;
}

bool MakeParentFolders(const std::string& path, std::string& error) {
    // Starts at index 1 so a leading '/' never asks for mkdir(""). Only the prefixes before each
    // slash are made, never the last component: "/a/b/c.conf" makes "/a" then "/a/b". Folders that
    // already exist pass, and their modes are left unchanged.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace ctl
