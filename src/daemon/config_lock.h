// ConfigLock: the exclusive lock (flock) that lets one daemon at a time run
// on a configuration. The lock file lies beside the configuration
// (CONFIG.lock), holds the holder's pid for the message a second daemon
// gives, and is held for the whole life of the process: the kernel lets go
// of it when the process ends, however it ends. The file itself is never
// removed, since unlinking a lock file lets a later daemon lock a new file
// while an older one still holds the unlinked one.
#pragma once

#include <sys/types.h>

#include <string>

class ConfigLock {
public:
    enum class Result {
        kLocked,  // this process holds it now
        kHeld,    // another process holds it: `holder()` names it (0 unknown)
        kNoFile,  // the lock file cannot be opened (a missing folder, no
                  // permission): nothing is held
    };

    ConfigLock() = default;
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
    ~ConfigLock();

    // The lock file of the configuration `config`.
    static std::string PathFor(const std::string& config);

    // Takes the lock on `path` without waiting.
    Result Acquire(const std::string& path);
    pid_t holder() const { return holder_; }
    // The reason of kNoFile (an errno text).
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    pid_t holder_ = 0;
    std::string error_;
};
