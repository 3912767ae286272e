// A system user made for one test and removed after it, so that a test run
// by root can run a program under an ordinary user's permissions (file
// modes then bind it). Made with useradd and removed with userdel; the name
// carries the test process's pid so that runs side by side never share one.
#pragma once

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tidewell::testing {

class TemporaryUser {
public:
    // The new user, or null with `why` (not root, no useradd, or it failed).
    static std::unique_ptr<TemporaryUser> Create(std::string& why) {
        if (geteuid() != 0) {
            why = "making a user needs root";
            return nullptr;
        }
        std::string name = "tw-test-" + std::to_string(getpid());
        if (Run({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                 name}) != 0) {
            why = "useradd " + name + " failed";
            return nullptr;
        }
        std::unique_ptr<TemporaryUser> user(new TemporaryUser(name));
        passwd* entry = getpwnam(name.c_str());
        if (!entry) {
            why = "no passwd entry for " + name + " after useradd";
            return nullptr;
        }
        user->uid_ = entry->pw_uid;
        user->gid_ = entry->pw_gid;
        return user;
    }
    ~TemporaryUser() { Run({"/usr/sbin/userdel", name_}); }
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    explicit TemporaryUser(std::string name) : name_(std::move(name)) {}

    // Runs `argv` quietly to its end; its exit status, or -1.
    static int Run(std::initializer_list<std::string> args) {
        std::vector<std::string> copy(args);
        std::vector<char*> argv;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// While it lives, the calling thread's file accesses are those of `uid` and
// `gid` (setfsuid: per thread, and it drops the file capabilities while the
// ids are not root's), so files it makes belong to that user. A no-op for
// uid -1.
class FileAccessAs {
public:
    FileAccessAs(uid_t uid, gid_t gid) : active_(uid != static_cast<uid_t>(-1)) {
        if (!active_) return;
        old_gid_ = setfsgid(gid);
        old_uid_ = setfsuid(uid);
    }
    ~FileAccessAs() {
        if (!active_) return;
        setfsuid(old_uid_);
        setfsgid(old_gid_);
    }
    FileAccessAs(const FileAccessAs&) = delete;
    FileAccessAs& operator=(const FileAccessAs&) = delete;

private:
    bool active_;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
};

}  // namespace tidewell::testing
