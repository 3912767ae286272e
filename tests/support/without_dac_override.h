// Lets a test running as root meet permission refusals: while an object of
// this class lives, the calling thread's effective capability set lacks
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so file modes apply to it as to
// any other user (a folder of mode 000 cannot be listed). The permitted set
// is kept, and the destructor raises both again. Capabilities are per
// thread: other threads of the test keep theirs.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tidewell::testing {

class WithoutDacOverride {
public:
    WithoutDacOverride() {
        if (geteuid() != 0) {
            active_ = true;  // modes apply already
            return;
        }
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, lowered) == 0;
        lowered_ = active_;
    }
    ~WithoutDacOverride() {
        if (lowered_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

    // False when the capabilities could not be lowered (skip the test).
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
    bool lowered_ = false;
};

}  // namespace tidewell::testing
