// Small pieces shared by the worker's download and upload code.
#pragma once

#include <functional>
#include <utility>

#include "base/ustring.h"
#include "store/db_file_info.h"
#include "value/pobject.h"

namespace worker_shared {

// Runs a function when the scope ends, on every path out of it.
class OnExit {
public:
    explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
    ~OnExit() {
        if (f_) f_();
    }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> f_;
};

// Puts a value back as it was when the scope ends (when `active`).
template <typename T>
class RestoreOnExit {
public:
    RestoreOnExit(T& target, bool active) : target_(target), active_(active) {
        if (active_) saved_ = target;
    }
    ~RestoreOnExit() {
        if (active_) target_ = saved_;
    }
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;

private:
    T& target_;
    bool active_;
    T saved_{};
};

// An MD4 digest as the records and the server write it: 32 lower-case
// hexadecimal digits.
bool IsMd4Hex(const ustring& s);

// Creates the folder (and its parents) outside any session folder: 0 or -1.
int MakeFolder(const ustring& path);

// The attribute fields of a record from the members of a download answer or
// an upload request: a member present and not "refer" gives its values,
// otherwise the base record's stay.
void TakeAttributes(const PObject& source, const DBFileInfo& base, DBFileInfo& info);

// The time the "mtime" member of a download answer or an upload request
// gives the entry: its own, or the base record's when it is "refer".
// REQUIRES: `message` has "mtime".
uint32_t MessageTime(const PObject& message, const DBFileInfo& base);

}  // namespace worker_shared
