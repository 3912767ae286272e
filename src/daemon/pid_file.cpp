/*
 * Writes this process's pid to a file and later deletes it only while the path still names that
 * same file (device and inode) and the file still holds this pid.
 */
#include "daemon/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

bool PidFile::Create(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    std::fprintf(fp, "%u\n", static_cast<unsigned>(getpid()));
    struct stat st;
    // Device and inode come from the open file, so Remove can tell it from any later file at that
    // path; if fstat fails, Remove does nothing.
    bool known = fstat(fileno(fp), &st) == 0;
    bool ok = std::fclose(fp) == 0;
    if (known) {
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    return ok;
}

void PidFile::Remove() {
    if (path_.empty()) return;
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        // The same file may have been rewritten by another process.
        FILE* fp = std::fopen(path_.c_str(), "r");
        unsigned pid = 0;
        bool ours = fp && std::fscanf(fp, "%u", &pid) == 1 && pid == static_cast<unsigned>(getpid());
        if (fp) std::fclose(fp);
        if (ours) unlink(path_.c_str());
    }
    path_.clear();
}
