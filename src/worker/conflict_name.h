// Names for entries moved aside: a local entry that clashes with the
// server's version of it, or whose name cannot live on the server, is renamed
// to a name that records the computer, the local time and the reason, and is
// then uploaded as a new entry.
//
// Name form, for a path P, computer C, time text T ("%b-%d-%H%M%S-%Y" in the
// C locale, local time) and reason R: the suffix "_C_T_R" goes before P's
// extension (its last "."), or at the end when P has no "." in its last
// component or ends with "."; a counter "_1" ... "_100" follows the suffix
// when the plain name is taken. So a.txt becomes a_PC_T_Conflict.txt, then
// a_PC_T_Conflict_1.txt; archive.tar.gz becomes archive.tar_PC_T_Conflict.gz;
// .profile becomes _PC_T_Conflict.profile; notes. becomes notes._PC_T_Conflict.
// "/" and "\" both count as separators of P.
//
// The renames never replace anything: each candidate is tried with a
// no-replace rename, and a clash (a file made meanwhile, or a name that
// differs only in case on a case-insensitive folder) moves on to the next
// counter. When "_100" is taken as well the rename fails with ERR_SYS and
// nothing has moved.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "base/ustring.h"
#include "fs/conflict_form.h"

class RootedFs;

namespace conflict {

// The computer name as it may appear inside a file name: "/" and NUL become
// "_" (the name comes from the UI and must never add a path component).
ustring SafeComputerName(std::string_view computer_name);

// "%b-%d-%H%M%S-%Y" of `when` in local time, with the C locale's month
// abbreviations whatever the process locale is.
ustring TimeText(time_t when);

// Candidate `counter` (0 = no counter) for `old_path`. Its last component
// fits kMaxNameBytes: a longer one loses the end of its stem, cut between
// two UTF-8 characters, while the suffix and the extension stay whole (only
// an extension too long to leave room for the suffix is cut as well).
ustring CandidateName(const ustring& old_path, const ustring& client_name, const ustring& reason, time_t when,
                      int counter);

// The length of the longest prefix of `text` of at most `max_bytes` bytes
// that ends between two UTF-8 characters.
size_t Utf8Prefix(std::string_view text, size_t max_bytes);

// Shortens `stem` (and, only when that is not enough, `extension`) so that
// stem + suffix + extension fits kMaxNameBytes.
void FitName(std::string& stem, const std::string& suffix, std::string& extension);

}  // namespace conflict

// The first candidate name for `old_path` (a full local path) at which no
// entry exists now; the last candidate when all are taken. A name to show:
// the renames below do not trust a probe.
ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason);

// Moves the entry at the full local path `old_path` to the first free
// candidate name: 0, FS_ERR_NAME_TOO_LONG or -1 from a failing rename,
// ERR_SYS when every candidate is taken. `new_path` (when given) receives
// the name used.
int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason,
                   ustring* new_path = nullptr);

// Moves the entry whose name `base_name` ends in spaces to the same name
// without them, or, when that is taken, to a candidate name of the trimmed
// name with reason "WhiteSpaceConflict". A name made of spaces only goes
// straight to a candidate name of itself (trimmed, it would name the folder).
int WhiteSpaceConflictRename(const ustring& full_path, const ustring& base_name, const ustring& client_name,
                             ustring* new_path = nullptr);

// The same two renames on event paths below the root of `fs`, so that no
// link inside the session folder can redirect them; `when` is the time that
// goes into the names.
int ConflictRename(const RootedFs& fs, const ustring& old_path, const ustring& client_name, const ustring& reason,
                   time_t when, ustring* new_path = nullptr);
int WhiteSpaceConflictRename(const RootedFs& fs, const ustring& event_path, const ustring& base_name,
                             const ustring& client_name, time_t when, ustring* new_path = nullptr);
// ConflictRename of an entry that stood at `old_path` and now lies at
// `from` (event paths below the root of `fs`): it goes to the first free
// candidate name of `old_path`, beside where it stood.
int ConflictRenameFrom(const RootedFs& fs, const ustring& from, const ustring& old_path, const ustring& client_name,
                       const ustring& reason, time_t when, ustring* new_path = nullptr);
