// Removals held back by the mass-removal guard, kept in the session's file
// event database (table held_removal_table) so that they outlive a restart
// until the user confirms or rejects them.
//
// Each call opens its own short-lived connection to the database file: the
// table is touched only when a guard trips or the user decides, so sharing
// the event database's connection and its lock buys nothing. The table is
// created on first use (CREATE IF NOT EXISTS), so a database made before it
// existed reads as "nothing held".
//
// Thread safety: every function may be called from any thread; SQLite's
// own locking (with a busy timeout) orders concurrent writers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ustring.h"

struct HeldRemoval {
    ustring path;            // event path: "/" separators, leading "/"
    bool is_dir = false;
    uint64_t sync_id = 0;    // the server record's ids (a server removal only)
    uint64_t max_id = 0;
};

namespace held_removal_db {

// The two sides a removal can come from, as the UI and the control actions
// name them.
constexpr const char* kServer = "server";
constexpr const char* kLocal = "local";
// Server removals not yet judged: they wait until the server's removals
// have settled (sync/server_removal_guard.h).
constexpr const char* kStaged = "server_staged";

// Adds `removals` for `direction`; a path already held is replaced. 0 or -1.
int Add(const ustring& db_path, const char* direction, const std::vector<HeldRemoval>& removals);
// The held removals of `direction` in path order: 0 or -1.
int List(const ustring& db_path, const char* direction, std::vector<HeldRemoval>& out);
// How many removals of `direction` are held, or -1.
int64_t Count(const ustring& db_path, const char* direction);
// How many removals of either direction are held, in one look, or -1.
int64_t Count(const ustring& db_path, const char* direction, const char* other_direction);
// Forgets the removals of `direction` at `paths`: 0 or -1.
int Remove(const ustring& db_path, const char* direction, const std::vector<ustring>& paths);
// Forgets every held removal of `direction`: 0 or -1.
int Clear(const ustring& db_path, const char* direction);
// The session's recorded files (folders not counted), or -1.
int64_t CountFiles(const ustring& db_path);
// The recorded files at or below `path`, or -1.
int64_t CountFilesUnder(const ustring& db_path, const ustring& path);
// The recorded files `removals` would take: a file counts once, a folder
// counts the files below it, and a removal inside a folder that is removed
// too counts nothing more (the watcher reports what a removed folder held
// beside the folder itself).
uint64_t FilesTaken(const ustring& db_path, const std::vector<HeldRemoval>& removals);

}  // namespace held_removal_db
