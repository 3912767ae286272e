// How a log line names an entry of a session folder that is never
// synchronised: its kind (a symbolic link, a FIFO, a socket, a device), and
// its path in a form that survives the log: bytes that are not part of
// valid UTF-8 become \xNN, so that a name that is not valid UTF-8 shows
// which bytes it has.
#pragma once

#include <string>
#include <string_view>

#include "fs/file_op.h"

// Whether entries of `type` are left out of synchronisation: everything but
// files and folders.
inline bool IsSkippedKind(FILE_TYPE type) {
    return type != FT_FILE && type != FT_DIR;
}

// "symbolic link", "FIFO", "socket", "device", "hard link", or "unknown
// kind"; "file" and "folder" for the others.
const char* EntryKindName(FILE_TYPE type);

// `bytes` with every byte outside a valid UTF-8 sequence written as \xNN
// (two lower-case hex digits), and "\" itself as "\\" so the form cannot be
// mistaken.
std::string EscapedPath(std::string_view bytes);
