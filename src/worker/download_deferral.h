// A small downloaded file whose last steps wait for its group.
//
// Flushing each small file, its signature and its folder, and committing its
// record, one file at a time costs several disk flushes per file; a group of
// files shares them instead. A download handler that is offered a deferral
// stops a plain new file after it is received, checked and stamped in the
// working directory, and hands it over here unflushed and unplaced; the
// worker then flushes the group's files, renames each into place, flushes
// each folder once and commits the group's records in one transaction. The
// order per file stays the one a single download keeps: content durable,
// then its name, then its folder, then its record.
#pragma once

#include <cstdint>
#include <optional>

#include "base/ustring.h"
#include "store/db_file_info.h"
#include "value/pobject.h"

// One file between its download and its group's commit. It owns `new_file`
// and `sign_file` until they are placed, recorded or dropped.
struct PendingDownload {
    PObject response;  // the server's answer; its body member is detached (the body is `new_file`)
    DBFileInfo base;   // the record the download started from (cleared: none)
    ustring new_file;  // the received content, in the working directory
    ustring sign_file; // its signature, in the signature folder
    uint32_t content_verified_at = 0;
};

// What a worker offers a download handler for one attempt.
struct DownloadDeferral {
    // The worker takes a deferred file this attempt.
    bool offered = false;
    // Set by the handler when it deferred the file: the attempt then ends
    // with 0 without a record, and the worker owns the rest.
    std::optional<PendingDownload> taken;
};
