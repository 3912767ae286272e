// The handler of the rescan's walk: puts every file and folder it is shown
// into a FileList, below the list directory of the folder being walked.
// Links, devices and the other kinds are left out (and not descended), and
// so are names that are not valid UTF-8; each is noted as skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ustring.h"
#include "fs/file_op.h"

class FileList;

struct FileListBuilder {
    FileList* list = nullptr;
    int dir_id = 0;         // list directory that receives the walked folder's entries; 0 is the root
    size_t root_len = 0;    // length of the walked root's full path, to shorten log lines
    int worker_id = 0;      // for log lines
    // Receives the full path of a folder or file that could not be added
    // (its contents, or it, would be missing from the list); may be null.
    std::vector<ustring>* unlisted = nullptr;
    // The session whose links, special files and undecodable names are
    // noted as skipped (fs/skipped_entry.h), and the length of its folder's
    // full path, which turns a walked path into its event path.
    uint64_t sess_id = 0;
    size_t event_root_len = 0;

    // True when the walk should go into the entry (a folder that was added).
    bool operator()(const DIR_ENTRY& entry, const ustring& path);
};
