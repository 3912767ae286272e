// PidFile: the daemon's pid file. Removal takes only the file this process
// wrote: when its path was taken over meanwhile (its folder removed and made
// again, and another daemon started there), the other daemon's file stays.
#pragma once

#include <sys/types.h>

#include <string>

class PidFile {
public:
    // Writes the pid of this process to `path` ("%u\n"): false when the file
    // cannot be written.
    bool Create(const std::string& path);
    // Removes the file if it is still the one Create wrote.
    void Remove();

private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
