// What the local file system last refused on this thread, when the refusal
// is about the item itself (its name, its permissions, a link in its way)
// rather than the machine's state (a full disk, an I/O error, a race with
// another process). RootedFs notes every refusal of its operations here, so
// that a caller several layers up, which only sees "failed", can tell an
// item that will fail every time from a failure that may pass.
#pragma once

// Whether `err` (an errno value) refuses the item itself: EACCES, EPERM,
// ENAMETOOLONG, EILSEQ, EINVAL, ELOOP, EROFS, ETXTBSY.
bool IsItemRefusal(int err);

// Notes `err` for this thread when IsItemRefusal(err); otherwise nothing.
void NoteLocalRefusal(int err);

// The refusal noted on this thread since the last call (0 when none), which
// is forgotten.
int TakeLocalRefusal();
