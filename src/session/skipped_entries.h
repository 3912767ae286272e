// The entries of each session folder that are never synchronised (links,
// FIFOs, sockets, devices, names that are not valid UTF-8), counted for the
// status report so that a user learns that something stays behind. The
// walks and the detector note each one as they skip it, with a log line
// that names it; a path is counted once however often it is seen, from the
// time the session was added until it is removed.
//
// Thread safety: every method takes `lock`, which guards `paths` and is
// never held while anything else is locked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/ustring.h"
#include "fs/file_op.h"

class SkippedEntries {
public:
    static SkippedEntries& getInstance();

    // Logs at NOTE, to the caller's log `component` and with `who` (the
    // caller's name) first, that `path` (an event path of session
    // `sess_id`) of kind `type` is skipped, and counts it.
    void Note(const char* component, const char* who, uint64_t sess_id, const ustring& path, FILE_TYPE type);
    // The same for a name that is not valid UTF-8 (of any kind).
    void NoteInvalidName(const char* component, const char* who, uint64_t sess_id, const ustring& path);
    // The distinct paths noted for `sess_id`.
    uint64_t Count(uint64_t sess_id);
    // Forgets `sess_id` (a removed session).
    void Forget(uint64_t sess_id);

private:
    void Add(uint64_t sess_id, const ustring& path);

    // Past this many paths a session's count stops growing: the report is
    // to tell that entries stay behind, not to hold them all.
    static constexpr size_t kMaxPaths = 100000;

    std::mutex lock;
    std::map<uint64_t, std::set<std::string>> paths;  // guarded by `lock`
};
