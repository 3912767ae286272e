/*
 * Whole-file read, replace and append on raw POSIX descriptors, for putting bytes into a sync
 * folder and reading them back. Replace and append share one open, write and close path that
 * differs only in the O_TRUNC or O_APPEND flag.
 */
#include "io_util.h"

#include <fcntl.h>
#include <unistd.h>

namespace tidewell::e2e {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A short write resumes at the first unwritten byte; a zero or negative return ends the
        // loop with false.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteWith(const std::string& path, const std::string& bytes, int flags) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes);
    // A failed close also gives false, even when every byte was written.
    return close(fd) == 0 && ok;
}

}  // namespace

std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) { return WriteWith(path, bytes, O_TRUNC); }

bool AppendFile(const std::string& path, const std::string& bytes) { return WriteWith(path, bytes, O_APPEND); }

}  // namespace tidewell::e2e
