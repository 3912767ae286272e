// Trees of one synchronised folder as the three parties hold it: a local
// folder on disk, the server's live tree (from `tidewell-server ls`) and a
// daemon's file event database. Paths are session-relative event paths
// ("/a/b", the root itself left out).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/working_directory.h"

namespace tidewell::e2e {

enum class Kind { kFile, kDir, kOther };

const char* KindName(Kind kind);

struct Item {
    Kind kind = Kind::kFile;
    uint64_t size = 0;
    std::string md4;  // files: 32 lower-case hex digits; otherwise empty
    int64_t mtime = 0;

    bool operator==(const Item& o) const { return kind == o.kind && size == o.size && md4 == o.md4; }
};

using Tree = std::map<std::string, Item>;

// Paths a check leaves out (names that never synchronise).
using PathFilter = std::function<bool(const std::string& path)>;

// The MD4 of a file's bytes, or "" when it cannot be read.
std::string FileMd4(const std::string& path);
std::string Md4Of(const std::string& bytes);

// A local folder, without the working directory and the paths `skip`
// names (nor anything below them). Unreadable entries go to `problems`.
// With `hash` false files carry no MD4 (cheaper, for fingerprints).
Tree ScanFolder(const std::string& root, const PathFilter& skip, std::vector<std::string>& problems,
                bool hash = true);

// Everything under a directory, relative ("/x/y"), nothing skipped.
Tree ScanAll(const std::string& root);

// `tidewell-server ls` output; lines that do not parse go to `problems`.
Tree ParseServerListing(const std::string& text, std::vector<std::string>& problems);

// The existing records of a daemon's file event database and its stored
// sync id; false with `error` when the database cannot be read.
bool ReadEventDb(const std::string& db_path, Tree& records, uint64_t& sync_id, std::string& error);

// Only the stored sync id of a daemon's file event database.
bool ReadStoredSyncId(const std::string& db_path, uint64_t& sync_id, std::string& error);

// The server's last sync id of a view, from its index; false with `error`.
bool ReadServerLastSyncId(const std::string& root, uint64_t view, uint64_t& last, std::string& error);

// "path kind size md4" for a failure message.
std::string Describe(const std::string& path, const Item& item);

}  // namespace tidewell::e2e
