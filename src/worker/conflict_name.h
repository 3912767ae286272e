// Conflict names: how an entry that cannot keep its name (changed on both
// sides, or a name the server cannot hold) is renamed aside. The suffix
// "_<computer>_<time>_<reason>" goes before the last extension, with a
// counter "_1" ... "_100" when that name is taken too.
//
// Paths are full local paths. Results: 0, or the failing rename's negative
// result (FS_ERR_NAME_TOO_LONG for a path that is too long).
#pragma once

#include "base/ustring.h"

// The name `old_path` is renamed to (the first free one).
ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason);
// Renames `old_path` aside under GenerateNewFileName's name.
int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason);
// Renames an entry whose name ends with spaces to the trimmed name, or to a
// conflict name of it when the trimmed name is taken.
int WhiteSpaceConflictRename(const ustring& full_path, const ustring& base_name, const ustring& client_name);
