#include "fs/local_refusal.h"

#include <cerrno>

namespace {

// One per thread: each worker asks about the operations of its own attempt.
thread_local int last_refusal = 0;

}  // namespace

bool IsItemRefusal(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case ENAMETOOLONG:
        case EILSEQ:
        case EINVAL:
        case ELOOP:
        case EROFS:
        case ETXTBSY:
            return true;
        default:
            return false;
    }
}

void NoteLocalRefusal(int err) {
    if (IsItemRefusal(err)) last_refusal = err;
}

int TakeLocalRefusal() {
    int err = last_refusal;
    last_refusal = 0;
    return err;
}
