#include "stream/xfopen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logger.h"

FILE* xfopen(const ustring& path, const char* mode) {
    int flags;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            break;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        default:
            flags = O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    // A link at `path` is never followed, and only a regular file is read: a
    // FIFO or a device could block the stream for ever or never end.
    // O_NONBLOCK keeps the open from waiting for a FIFO's other end.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        TW_ERROR("stream", "CreateFile(\"%s\"): Error code %d\n", path.c_str(), errno);
        return nullptr;
    }
    struct stat st;
    if (mode[0] == 'r' && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        TW_ERROR("stream", "CreateFile(\"%s\"): not a regular file\n", path.c_str());
        close(fd);
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) {
        TW_ERROR("stream", "_wfdopen(\"%s\", \"%s\"): Error code %d\n", path.c_str(), mode, errno);
        close(fd);
    }
    return fp;
}
