/*
 * Keeps removals held by the guard in held_removal_table of a database file, and counts the
 * event_table files such removals would take. Each public function opens its own Connection, which
 * opens the file read-write without creating it, sets a busy timeout, creates the table if absent
 * and closes when the function returns. Add and Remove step one prepared statement per item inside
 * a BEGIN IMMEDIATE transaction and roll back at the first failure. Failures are logged through
 * Fail and returned as -1.
 */
#include "store/held_removal_db.h"

#include <sqlite3.h>

#include <set>
#include <string>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

const char* const kLog = "event_db_debug";

// The key (direction, path) allows one row per path and side, which is what lets Add's INSERT OR
// REPLACE replace a path already held.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS held_removal_table (direction TEXT NOT NULL, path TEXT NOT NULL, "
    "isDir INTEGER NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, PRIMARY KEY (direction, path));";

// The guard runs beside the workers, which write the same file through the
// event database's connection; a writer waits for the other instead of
// failing at once.
constexpr int kBusyMs = 10000;

// One connection for one call; closed on destruction.
class Connection {
public:
    explicit Connection(const ustring& path) {
        // No SQLITE_OPEN_CREATE flag: a missing file fails here rather than becoming an empty
        // database. SQLite may hand back a handle even on failure, so close() releases it and
        // get() then returns null, which every caller checks.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            TW_ERROR(kLog, "held removals: cannot open '%s': %s\n", path.c_str(),
                     db_ ? sqlite3_errmsg(db_) : "out of memory");
            close();
            return;
        }
        sqlite3_busy_timeout(db_, kBusyMs);
        if (sqlite3_exec(db_, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) {
            TW_ERROR(kLog, "held removals: cannot create the table in '%s': %s\n", path.c_str(), sqlite3_errmsg(db_));
            close();
        }
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }

private:
    // sqlite3_close_v2 accepts a null handle, so closing after a failed open, or twice, does
    // nothing.
    void close() {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* db_ = nullptr;
};

int Fail(sqlite3* db, const char* what) {
    TW_ERROR(kLog, "held removals: %s: %s\n", what, sqlite3_errmsg(db));
    return -1;
}

// A null text pointer leaves that parameter unbound, which SQLite reads as NULL; the result is the
// first column of the first row, or -1 if opening, preparing or stepping fails.
int64_t CountQuery(const ustring& db_path, const char* sql, const ustring* text1, const ustring* text2) {
    Connection c(db_path);
    if (!c.get()) return -1;
    tw_store::Statement st;
    if (st.prepare(c.get(), sql) != SQLITE_OK) return Fail(c.get(), "count");
    if (text1) sqlite3_bind_text(st.get(), 1, text1->c_str(), -1, SQLITE_TRANSIENT);
    if (text2) sqlite3_bind_text(st.get(), 2, text2->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_ROW) return Fail(c.get(), "count");
    return sqlite3_column_int64(st.get(), 0);
}

// Whether `path` lies strictly below one of `folders` (event paths).
bool InsideOneOf(const std::set<std::string>& folders, const std::string& path) {
    // Each "/" after the first character ends an ancestor: for "/a/b/c" the prefixes "/a" and
    // "/a/b" are tried, never the path itself, and starting at 1 skips the empty prefix before the
    // leading "/".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (folders.count(path.substr(0, slash)) != 0) return true;
    return false;
}

}  // namespace

namespace held_removal_db {

int Add(const ustring& db_path, const char* direction, const std::vector<HeldRemoval>& removals) {
    Connection c(db_path);
    if (!c.get()) return -1;
    tw_store::Statement st;
    if (st.prepare(c.get(), "INSERT OR REPLACE INTO held_removal_table VALUES (?1, ?2, ?3, ?4, ?5);") != SQLITE_OK)
        return Fail(c.get(), "add");
    // One transaction: a crash keeps all of the pull's removals held or none,
    // and none means the pull is not stored either and comes again.
    if (sqlite3_exec(c.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(c.get(), "add");
    // BEGIN IMMEDIATE took the write lock before the first row, so a busy writer is waited out
    // there and not midway; an empty list commits an empty transaction and returns 0.
    for (const HeldRemoval& r : removals) {
        // SQLITE_STATIC keeps only the pointer: direction must stay valid until the statement is
        // finalised, as the kServer, kLocal and kStaged literals do.
        sqlite3_bind_text(st.get(), 1, direction, -1, SQLITE_STATIC);
        sqlite3_bind_text(st.get(), 2, r.path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st.get(), 3, r.is_dir ? 1 : 0);
        sqlite3_bind_int64(st.get(), 4, static_cast<sqlite3_int64>(r.sync_id));
        sqlite3_bind_int64(st.get(), 5, static_cast<sqlite3_int64>(r.max_id));
        if (sqlite3_step(st.get()) != SQLITE_DONE) {
            Fail(c.get(), "add");
            sqlite3_exec(c.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
            return -1;
        }
        // Reset lets the same statement step again for the next row.
        sqlite3_reset(st.get());
    }
    if (sqlite3_exec(c.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(c.get(), "add");
        // A failed COMMIT can leave the transaction open, so it is rolled back to release the
        // write lock.
        sqlite3_exec(c.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

int List(const ustring& db_path, const char* direction, std::vector<HeldRemoval>& out) {
    out.clear();
    Connection c(db_path);
    if (!c.get()) return -1;
    tw_store::Statement st;
    if (st.prepare(c.get(),
                   "SELECT path, isDir, syncID, maxSyncID FROM held_removal_table WHERE direction = ?1 "
                   "ORDER BY path;") != SQLITE_OK)
        return Fail(c.get(), "list");
    sqlite3_bind_text(st.get(), 1, direction, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        HeldRemoval r;
        // path is NOT NULL in the table, so the column text is never null here.
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
        r.is_dir = sqlite3_column_int(st.get(), 1) != 0;
        r.sync_id = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 2));
        r.max_id = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 3));
        out.push_back(r);
    }
    if (rc != SQLITE_DONE) return Fail(c.get(), "list");
    return 0;
}

int64_t Count(const ustring& db_path, const char* direction) {
    ustring d(direction);
    return CountQuery(db_path, "SELECT count(*) FROM held_removal_table WHERE direction = ?1;", &d, nullptr);
}

int64_t Count(const ustring& db_path, const char* direction, const char* other_direction) {
    ustring d(direction), o(other_direction);
    return CountQuery(db_path, "SELECT count(*) FROM held_removal_table WHERE direction IN (?1, ?2);", &d, &o);
}

int Clear(const ustring& db_path, const char* direction) {
    Connection c(db_path);
    if (!c.get()) return -1;
    tw_store::Statement st;
    if (st.prepare(c.get(), "DELETE FROM held_removal_table WHERE direction = ?1;") != SQLITE_OK)
        return Fail(c.get(), "clear");
    sqlite3_bind_text(st.get(), 1, direction, -1, SQLITE_STATIC);
    // Deleting no row still ends in SQLITE_DONE, so clearing a side with nothing held returns 0.
    if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail(c.get(), "clear");
    return 0;
}

int Remove(const ustring& db_path, const char* direction, const std::vector<ustring>& paths) {
    Connection c(db_path);
    if (!c.get()) return -1;
    tw_store::Statement st;
    if (st.prepare(c.get(), "DELETE FROM held_removal_table WHERE direction = ?1 AND path = ?2;") != SQLITE_OK)
        return Fail(c.get(), "remove");
    if (sqlite3_exec(c.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Fail(c.get(), "remove");
    for (const ustring& path : paths) {
        sqlite3_bind_text(st.get(), 1, direction, -1, SQLITE_STATIC);
        sqlite3_bind_text(st.get(), 2, path.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st.get()) != SQLITE_DONE) {
            Fail(c.get(), "remove");
            sqlite3_exec(c.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
            return -1;
        }
        sqlite3_reset(st.get());
    }
    if (sqlite3_exec(c.get(), "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(c.get(), "remove");
        sqlite3_exec(c.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

int64_t CountFiles(const ustring& db_path) {
    // event_table is not created here; if it is absent the prepare fails and -1 is returned. Only
    // rows with fileType 0 are counted.
    return CountQuery(db_path, "SELECT count(*) FROM event_table WHERE fileType = 0;", nullptr, nullptr);
}

int64_t CountFilesUnder(const ustring& db_path, const ustring& path) {
    // Byte ranges, not LIKE: no character of a path is a wildcard. "0" is
    // the byte after "/", so [path + "/", path + "0") is everything below.
    ustring after = path + "0";
    // For "/a" the range is ["/a/", "/a0"): "/a/x" is counted, while "/ab" sorts after "/a0" and
    // "/a.txt" before "/a/", so neither is; path = ?1 adds the path's own row when it is a file.
    return CountQuery(db_path,
                      "SELECT count(*) FROM event_table WHERE fileType = 0 AND (path = ?1 OR "
                      "(path >= ?1 || '/' AND path < ?2));",
                      &path, &after);
}

uint64_t FilesTaken(const ustring& db_path, const std::vector<HeldRemoval>& removals) {
    // Folder paths of the removals, used to skip anything lying inside another removed folder.
    std::set<std::string> folders;
    for (const HeldRemoval& r : removals)
        if (r.is_dir) folders.insert(r.path.str());
    uint64_t files = 0;
    for (const HeldRemoval& r : removals) {
        // Example: /d (folder), /d/f and /g (files) give /g one file and /d the files below it;
        // /d/f, or a folder inside /d, adds nothing.
        if (!folders.empty() && InsideOneOf(folders, r.path.str())) continue;
        if (!r.is_dir) {
            ++files;
            continue;
        }
        const int64_t below = CountFilesUnder(db_path, r.path);
        // A failed count (-1) or an empty folder adds nothing.
        if (below > 0) files += static_cast<uint64_t>(below);
    }
    return files;
}

}  // namespace held_removal_db
