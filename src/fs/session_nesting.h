// Sessions never nest: a session folder inside another session's folder, or
// holding one, would sync the other session's files (and, on the same view,
// copy the view into itself one level deeper on every pass). The check
// must also see sessions of other processes, so it looks at the disk:
// every live session keeps its working directory (".CorvexaWorkingDirectory"
// in its folder) locked for as long as it runs (`FolderLock`, an exclusive
// flock). A working directory that nobody holds is a leftover of a session
// that is gone and does not count.
//
// flock locks belong to open file descriptions, so a lock held by this
// process is seen by a probe of this process as well.
#pragma once

#include <set>
#include <string>

namespace session_nesting {

// The lock a running session holds on its working directory. Not copyable;
// released by Release() or the destructor.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of `working_dir`: 0, or -1 with errno (EWOULDBLOCK:
    // another session holds it). A probe holds the lock for an instant;
    // the attempt is repeated for up to a second so that a probe never makes
    // it fail.
    int Acquire(const std::string& working_dir);
    void Release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether the working directory `working_dir` belongs to a running session
// (its lock is held, by any process).
bool InUse(const std::string& working_dir);

// A running session met by the check: how `folder` stands to it and the
// other session's folder and working directory.
struct Nesting {
    enum Relation { NONE, SAME, INSIDE, HOLDS };
    Relation relation = NONE;
    std::string other_folder;
    std::string working_dir;
};

// Looks for the working directory of a running session in the parent
// folders of `folder` (an absolute path without links), in `folder` itself
// when `include_self`, and in its sub-folders (links are not followed).
// Working directories in `skip` are passed over. The first found, or a
// Nesting with relation NONE.
Nesting FindRunningSession(const std::string& folder, bool include_self, const std::set<std::string>& skip = {});

// The refusal for `found` ("" for NONE), naming the folders and `whose`
// session it is ("another daemon's session", say): for example "/a/b lies
// inside /a, the folder of another daemon's session (its working directory
// /a/.CorvexaWorkingDirectory is in use)".
std::string Describe(const std::string& folder, const Nesting& found, const std::string& whose);

}  // namespace session_nesting
