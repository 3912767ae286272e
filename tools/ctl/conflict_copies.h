// The conflict copies in a session folder: the entries the daemon moved
// aside under a name that records the computer, the time and the reason
// ("report_PC_Dec-13-101500-2026_Conflict.docx", with "_1" ... "_100" after
// the reason when the plain name was taken), found by walking the folder and
// read back into their parts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

struct ConflictCopy {
    std::string path;      // below the session folder, starting with "/"
    std::string original;  // the entry it was moved aside from, likewise
    bool original_exists = false;
    bool is_dir = false;
    std::string computer;
    std::string time;  // as in the name: Mon-DD-HHMMSS-YYYY
    std::string reason;  // "Conflict", "TailCharacterConflict" or "WhiteSpaceConflict"
    int counter = 0;     // 0: none
};

// The parts of the entry name `name` when it is a conflict name, else
// nothing. A computer name and a stem may both hold "_", so the split
// between them is chosen by `exists` (of a name beside `name`): the first,
// from the shortest computer name on, whose original exists; without one,
// the shortest computer name. `path`, `original` and `is_dir` are left to
// the caller; `original` holds the original's name.
std::optional<ConflictCopy> ParseConflictName(const std::string& name,
                                              const std::function<bool(const std::string&)>& exists);

// Every conflict copy in `folder` and its sub-folders (links are not
// followed, the session's working directory is skipped), sorted by path.
// False with `error` when the folder cannot be read.
bool FindConflictCopies(const std::string& folder, std::vector<ConflictCopy>& copies, std::string& error);

}  // namespace ctl
