#include "daemon/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

ConfigLock::~ConfigLock() {
    if (fd_ >= 0) close(fd_);
}

std::string ConfigLock::PathFor(const std::string& config) {
    return config + ".lock";
}

ConfigLock::Result ConfigLock::Acquire(const std::string& path) {
    // No O_TRUNC: the holder's pid must survive a second daemon's open.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return Result::kNoFile;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char text[32] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        close(fd);
        if (err != EWOULDBLOCK) {
            error_ = std::strerror(err);
            return Result::kNoFile;
        }
        holder_ = n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
        return Result::kHeld;
    }
    fd_ = fd;
    holder_ = getpid();
    std::string pid = std::to_string(holder_) + "\n";
    // The pid is for messages only; a failure to write it changes nothing.
    if (ftruncate(fd_, 0) == 0) {
        ssize_t ignored = pwrite(fd_, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    return Result::kLocked;
}
