// An rsync daemon on a free loopback port, serving one writable module
// ("dest") from a folder, for benchmarks that measure against rsync; and
// the client run that sends a folder or a file to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tidewell::bench {

class RsyncDaemon {
public:
    // `dir`: its configuration, log and the module's folder (dir/dest).
    explicit RsyncDaemon(std::string dir);
    ~RsyncDaemon();  // stops it
    RsyncDaemon(const RsyncDaemon&) = delete;
    RsyncDaemon& operator=(const RsyncDaemon&) = delete;

    // Starts it and waits until it accepts connections; false when it will not.
    bool Start(std::string& error);
    const std::string& dest() const { return dest_; }

    struct Run {
        bool ok = false;
        double seconds = 0;
        uint64_t sent = 0;      // "Total bytes sent" (client to daemon)
        uint64_t received = 0;  // "Total bytes received"
        std::string output;
    };
    // rsync -a --stats SOURCE rsync://127.0.0.1:PORT/dest/TARGET, timed.
    Run Send(const std::string& source, const std::string& target);

private:
    std::string dir_;
    std::string dest_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tidewell::bench
