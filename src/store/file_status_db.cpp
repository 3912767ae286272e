/*
 * Keeps a file type and sync status for each path in one SQLite table, and answers lookups by
 * exact path, by folder subtree and by the direct children of a folder. initialize() records the
 * database path under g_path_lock and bumps g_generation. Every operation then goes through
 * acquire(), which gives each thread its own cached connection and reopens it once the generation
 * has moved, so initialize() and destroy() reach each thread at its next call. setFileSyncStat and
 * the deletes reuse statements cached on that connection, the reads prepare a tw_store::Statement
 * on each call, and the maintenance batches use sqlite3_exec. Folder queries turn a folder into
 * the byte range between "dir/" and "dir0".
 */
#include "store/file_status_db.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

constexpr const char* kLog = "fstat_db_debug";
// Busy timeout in milliseconds, five minutes: a connection that finds the file locked by another
// connection keeps retrying this long before the call fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 300000;

// Run only by initialize(). The unique constraint on path is what lets setFileSyncStat's insert or
// replace swap a row by path, and synchronous = OFF lets SQLite hand writes to the system without
// waiting for them to reach the disk.
constexpr const char* kCreateTable =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = OFF;"
    "CREATE TABLE IF NOT EXISTS fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text unique NOT NULL, "
    "fileType integer NOT NULL, syncStatus integer NOT NULL);";
// Like the table, created only when missing, so running initialize() again on an existing file
// keeps its rows.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";

// The database path and a generation that changes with every initialize and
// destroy, so that each thread's cached connection knows when to reopen.
// g_path_lock guards g_path (the generation is atomic); a leaf lock.
std::mutex g_path_lock;
std::string g_path;
// Starts above the 0 that a closed ThreadConnection holds, and every initialize() and destroy()
// adds one.
std::atomic<uint64_t> g_generation{1};

// One thread's open connection, the generation and path it was opened under, and the statements
// prepared on it. Closing finalizes the statements before the connection, since they belong to
// that connection and are of no use on a later one.
struct ThreadConnection {
    sqlite3* db = nullptr;
    uint64_t generation = 0;
    std::string path;
    // The statements of the frequent operations, prepared on first use and
    // kept with the connection: every file that starts or ends syncing
    // passes here, and preparing costs more than running them. Keyed by
    // the statement's text.
    std::vector<std::pair<std::string, sqlite3_stmt*>> statements;

    // Runs when the owning thread exits, so each thread's connection and statements are released
    // with it.
    ~ThreadConnection() { close(); }
    void close() {
        for (auto& entry : statements) sqlite3_finalize(entry.second);
        statements.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        generation = 0;
        path.clear();
    }
    // The prepared statement of `sql` on this connection (ready to bind:
    // its user resets it, see tw_store::StatementUse); SQLITE_OK or the
    // code of preparing it.
    int statement(const char* sql, sqlite3_stmt** out) {
        // Linear search that compares the text, not the pointer, so call sites passing equal SQL
        // share one statement. Only the fixed texts of setFileSyncStat and run_change's callers
        // ever land here.
        for (auto& entry : statements)
            if (entry.first == sql) {
                *out = entry.second;
                return SQLITE_OK;
            }
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare is not cached, so the next call for the same text tries again.
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept for long.
        int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return rc;
        }
        statements.emplace_back(sql, stmt);
        *out = stmt;
        return SQLITE_OK;
    }
};

// One per thread, built on that thread's first use. Only its own thread touches it, so it needs no
// lock, but every statement taken from it must run on the thread that acquired the connection.
thread_local ThreadConnection t_connection;

// This thread's connection to the current database file, opened on first use
// (with the WAL pragma and the busy timeout). SQLITE_OK, or the result code of
// opening with `errmsg` set; `dbpath` is the path opened.
int acquire(sqlite3** out, std::string& dbpath, std::string& errmsg) {
    ThreadConnection& conn = t_connection;
    uint64_t generation = g_generation.load(std::memory_order_acquire);
    // Fast path without the lock: a connection opened under the current generation is reused as
    // is.
    if (conn.db && conn.generation == generation) {
        *out = conn.db;
        dbpath = conn.path;
        return SQLITE_OK;
    }
    // The connection is stale or missing. Closing first drops the statements prepared on it and
    // leaves the slot empty if the open below fails, so the next call retries.
    conn.close();
    {
        // Path and generation are read together under the lock, as initialize() and destroy()
        // change them together, so the generation stored below always matches the path actually
        // opened. A change made after this block bumps the generation again and is caught by the
        // next call.
        std::lock_guard<std::mutex> guard(g_path_lock);
        dbpath = g_path;
        generation = g_generation.load(std::memory_order_acquire);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(dbpath.c_str(), &db);
    if (rc != SQLITE_OK) {
        // sqlite3_open can return a handle even when it fails. Its message is more specific than
        // the generic text for the code, and the handle must still be closed.
        errmsg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return rc;
    }
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    conn.db = db;
    conn.generation = generation;
    conn.path = dbpath;
    *out = db;
    return SQLITE_OK;
}

// acquire() for one operation, logging a failure as "<failed> db-path:[..]
// errCode:[..] errmsg:[..]"; SQLITE_OK or the failure code.
int acquire_logged(sqlite3** db, const char* failed = "open db failed.") {
    std::string dbpath, errmsg;
    int rc = acquire(db, dbpath, errmsg);
    if (rc != SQLITE_OK)
        TW_ERROR(kLog, "%s db-path:[%s] errCode:[%d] errmsg:[%s]\n", failed, dbpath.c_str(), rc, errmsg.c_str());
    return rc;
}

// "dir/" for a folder path (the folder itself when it already ends in "/").
std::string folder_prefix(const ustring& dir) {
    // Example: "a/b" gives "a/b/", and "a/b/" stays "a/b/".
    std::string prefix = dir.str();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return prefix;
}

// The first text after every text that starts with `prefix` (which ends in
// "/"): the same text with its last "/" turned into "0".
std::string folder_upper(const std::string& prefix) {
    // '0' is the byte right after '/', so "a/b/" gives "a/b0". With the column's default binary
    // comparison, "a/b/c" and "a/b/c/d" sort strictly between the two, while "a/bc" sorts above
    // "a/b0" and "a/b-x" below "a/b/".
    return prefix.substr(0, prefix.size() - 1) + "0";
}

// Reads columns by the FSTAT_DB_* indexes, which must match the select lists in this file; the id
// column is not copied.
void fill_entry(sqlite3_stmt* stmt, FileStatusInfo& info) {
    info.clear();
    info.path = tw_store::column_text(stmt, FSTAT_DB_PATH);
    info.fileType = sqlite3_column_int(stmt, FSTAT_DB_FILETYPE);
    info.syncStatus = sqlite3_column_int(stmt, FSTAT_DB_SYNCSTATUS);
}

// Runs one change statement with its text parameters bound in order; 0 or the
// failing SQLite result code (logged).
int run_change(sqlite3* db, const char* sql, std::initializer_list<const std::string*> params,
               const ustring& path_for_log) {
    sqlite3_stmt* stmt = nullptr;
    // Taken from this thread's cache, so `db` must be the connection this same thread acquired.
    int rc = t_connection.statement(sql, &stmt);
    if (rc == SQLITE_NOMEM) {
        TW_ERROR(kLog, "sqlite3_mprintf error. filename:(%s)\n", path_for_log.c_str());
        return rc;
    }
    if (rc == SQLITE_OK) {
        // The texts are bound with SQLITE_STATIC, so SQLite reads the caller's strings directly;
        // they live until run_change returns, after the step.
        tw_store::StatementUse use(stmt);
        int index = 1;
        for (const std::string* param : params) {
            rc = sqlite3_bind_text(stmt, index++, param->data(), static_cast<int>(param->size()), SQLITE_STATIC);
            if (rc != SQLITE_OK) break;
        }
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            // SQLITE_ROW counts as success too, so a statement that yields rows is treated as done
            // after its first step.
            if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK) {
        // Prefers the connection's extended code when it holds one, else keeps the code from
        // preparing or binding; either way the result here is non-zero.
        rc = sqlite3_errcode(db) != SQLITE_OK ? sqlite3_extended_errcode(db) : rc;
        TW_ERROR(kLog, "sqlite3_exec error. errCode:(%d) error:[%s]\n", rc, sqlite3_errmsg(db));
        return rc;
    }
    return 0;
}

// Runs a batch on this thread's connection for the maintenance operations:
// 0 or -1 (logged).
int run_maintenance(const char* sql) {
    sqlite3* db = nullptr;
    std::string dbpath, errmsg;
    if (acquire(&db, dbpath, errmsg) != SQLITE_OK) {
        TW_ERROR(kLog, "FileStatusDB: failed to open database (%s)\n", dbpath.c_str());
        return -1;
    }
    char* err = nullptr;
    // sqlite3_exec runs the statements of the batch in turn and stops at the first error, leaving
    // the earlier ones applied.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "FileStatusDB: sqlite3_exec: %s  (%d)\n", err ? err : sqlite3_errstr(rc), rc);
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

}  // namespace

// Example: after initialize("/x/f.db") on thread A, thread B's cached connection still carries the
// old generation, so B's next operation closes it and opens "/x/f.db". A failure returns -1, and
// the new path stays recorded.
int FileStatusDB::initialize(const ustring& location) {
    if (location.empty()) {
        TW_ERROR(kLog, "fstat-db path is empty.\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_path_lock);
        g_path = location.str();
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    sqlite3* db = nullptr;
    std::string dbpath, errmsg;
    if (acquire(&db, dbpath, errmsg) != SQLITE_OK) {
        TW_ERROR(kLog, "open db failed. db-path:[%s] errmsg:[%s]\n", location.c_str(), errmsg.c_str());
        return -1;
    }
    // The schema runs on the connection this thread just opened. On failure only that connection
    // is closed; the recorded path stays, and later operations reopen it.
    for (const char* sql : {kCreateTable, kCreateIndex}) {
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            TW_ERROR(kLog, "sqlite3_exec error. cmd:(%s)  error:(%s)\n", sql, err ? err : sqlite3_errstr(rc));
            sqlite3_free(err);
            t_connection.close();
            return -1;
        }
    }
    return 0;
}

// Closes no connection itself. Each thread sees the new generation at its next call and reopens
// with the cleared path, and a thread that makes no further call keeps its connection until it
// exits.
void FileStatusDB::destroy() {
    std::lock_guard<std::mutex> guard(g_path_lock);
    g_path.clear();
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string FileStatusDB::path() {
    std::lock_guard<std::mutex> guard(g_path_lock);
    return g_path;
}

int FileStatusDB::removeAllEntry() {
    // Deletes every row, then ANALYZE and VACUUM shrink the file. Returns 0 or -1 rather than an
    // SQLite code.
    return run_maintenance("DELETE FROM fstatinfo;ANALYZE;VACUUM;");
}

int FileStatusDB::updateAllSyncingEntry() {
    // Turns every row with status 2 into status 1 in one statement; returns 0 or -1.
    return run_maintenance("UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2");
}

// Returns 0, SQLITE_NOMEM, or the connection's extended code (SQLITE_ERROR if that reads as OK).
// Because id is NULL, a row whose path already exists is deleted and inserted again, so it gets a
// new id.
int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* stmt = nullptr;
    rc = t_connection.statement(
        "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  values(NULL, ?1, ?2, ?3);", &stmt);
    if (rc == SQLITE_OK) {
        tw_store::StatementUse use(stmt);
        sqlite3_bind_text(stmt, 1, info.path.c_str(), static_cast<int>(info.path.size()), SQLITE_STATIC);
        sqlite3_bind_int(stmt, 2, info.fileType);
        sqlite3_bind_int(stmt, 3, info.syncStatus);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return 0;
    }
    if (rc == SQLITE_NOMEM) {
        TW_ERROR(kLog, "sqlite3_mprintf error. filename:(%s)\n", info.path.c_str());
        return rc;
    }
    // After a failed step, the connection's extended code describes the failure. The fallback
    // keeps a failure from being returned as 0, which callers read as success.
    rc = sqlite3_extended_errcode(db);
    TW_ERROR(kLog, "sqlite3_exec error. errCode:(%d) error:[%s]\n", rc, sqlite3_errmsg(db));
    return rc != SQLITE_OK ? rc : SQLITE_ERROR;
}

// Removes only the row of exactly this path, unlike rmFileSyncStat, which also removes everything
// below it. A missing path is not an error and returns 0.
int FileStatusDB::rmFileStatByPath(const ustring& path) {
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db, "Open db failed.");
    if (rc != SQLITE_OK) return rc;
    std::string p = path.str();
    return run_change(db, "delete from fstatinfo where path = ?1;", {&p}, path);
}

int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
    if (info.path.empty()) {
        // Every entry lies "below" an empty path.
        TW_ERROR(kLog, "filepath is empty.\n");
        return SQLITE_MISUSE;
    }
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return rc;
    std::string p = info.path.str();
    // Example: "a/b" deletes "a/b" itself plus the range from "a/b/" to "a/b0", such as "a/b/c/d",
    // while "a/bc" stays.
    std::string lo = folder_prefix(info.path);
    std::string hi = folder_upper(lo);
    return run_change(db, "delete from fstatinfo where (path = ?1 OR (path > ?2 AND path < ?3));", {&p, &lo, &hi},
                      info.path);
}

// 1 with *out filled, 0 when no row has this path (*out cleared), -1 on bad input or any failure.
int FileStatusDB::getFileSyncStat(const ustring& path, FileStatusInfo* out) {
    if (path.empty()) {
        TW_ERROR(kLog, "filepath is empty.\n");
        return -1;
    }
    if (!out) {
        TW_ERROR(kLog, "FileStatusInfo  is NULL.\n");
        return -1;
    }
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return -1;
    tw_store::Statement stmt;
    rc = stmt.prepare(db, "select id, path, fileType, syncStatus from fstatinfo where path = ?1");
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt.get(), 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
        out->clear();
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            fill_entry(stmt.get(), *out);
            return 1;
        }
        if (rc == SQLITE_DONE) return 0;
    }
    TW_ERROR(kLog, "get fstat info failed. file-path:[%s] errCode:[%d] errmsg:[%s]\n", t_connection.path.c_str(),
             sqlite3_errcode(db), sqlite3_errmsg(db));
    return -1;
}

// Returns the direct children of dir in path order, paged by start and limit, as an array the
// caller frees with delete[]. nullptr covers an empty result, an error and an empty dir. size is 0
// in all of these except the empty-dir case, where it is left as passed.
FileStatusInfo* FileStatusDB::getFileSyncStats(const ustring& dir, int start, int limit, int& size) {
    if (dir.empty()) {
        TW_ERROR(kLog, "dirpath is empty.\n");
        return nullptr;
    }
    size = 0;
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return nullptr;
    std::string lo = folder_prefix(dir);
    std::string hi = folder_upper(lo);
    tw_store::Statement stmt;
    // The remainder after the prefix must hold no '/' byte. With lo "a/b/" (4 bytes), ?3 is 5, so
    // "a/b/c" leaves "c" and is kept, while "a/b/c/d" leaves "c/d" and is dropped. The cast to
    // BLOB makes substr count bytes, as lo.size() does, rather than the characters of a multi-byte
    // path.
    rc = stmt.prepare(db,
                      "select id, path, fileType, syncStatus from fstatinfo where path > ?1 and path < ?2 "
                      "and instr(substr(CAST(path AS BLOB), ?3), X'2F') = 0 order by path limit ?4 offset ?5");
    std::vector<FileStatusInfo> rows;
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt.get(), 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt.get(), 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
        sqlite3_bind_int(stmt.get(), 3, static_cast<int>(lo.size()) + 1);
        // In SQLite a negative limit means no limit; a negative start is treated as 0 just below.
        sqlite3_bind_int(stmt.get(), 4, limit);
        sqlite3_bind_int(stmt.get(), 5, start < 0 ? 0 : start);
        // Rows are collected in a vector first, since their count is known only after the last
        // step; an allocation failure while it grows returns nullptr.
        try {
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                rows.emplace_back();
                fill_entry(stmt.get(), rows.back());
            }
        } catch (const std::bad_alloc&) {
            TW_ERROR(kLog, "Don't have enough to show file status");
            return nullptr;
        }
    }
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "get fstat info failed. file-path:[%s] errCode:[%d] errmsg:[%s]\n", t_connection.path.c_str(),
                 sqlite3_errcode(db), sqlite3_errmsg(db));
        return nullptr;
    }
    if (rows.empty()) return nullptr;
    // nothrow new, so running out of memory gives nullptr rather than an exception.
    FileStatusInfo* result = new (std::nothrow) FileStatusInfo[rows.size()];
    if (!result) {
        TW_ERROR(kLog, "Don't have enough to show file status");
        return nullptr;
    }
    for (size_t i = 0; i < rows.size(); ++i) result[i] = rows[i];
    size = static_cast<int>(rows.size());
    return result;
}

// True as soon as one row below the folder has status FSTAT_SYNCING. The folder's own row is not
// looked at, since the range starts after "prefix/". An empty prefix and any failure give false,
// the same as none syncing.
bool FileStatusDB::isAnySubFileDirSyncing(const ustring& prefix) {
    if (prefix.empty()) {
        TW_ERROR(kLog, "prefix dirpath is empty.\n");
        return false;
    }
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return false;
    static constexpr const char* kSql =
        "select id from fstatinfo where path > ?1 and path < ?2 and syncStatus = ?3 limit 2";
    std::string lo = folder_prefix(prefix);
    std::string hi = folder_upper(lo);
    tw_store::Statement stmt;
    rc = stmt.prepare(db, kSql);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt.get(), 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt.get(), 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
        sqlite3_bind_int(stmt.get(), 3, FSTAT_SYNCING);
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
    }
    TW_ERROR(kLog, "get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n", kSql, sqlite3_errcode(db),
             sqlite3_errmsg(db));
    return false;
}

bool FileStatusDB::isAnyFileSyncing() {
    sqlite3* db = nullptr;
    int rc = acquire_logged(&db);
    if (rc != SQLITE_OK) return false;
    // Any row of the table with status 2 makes this true; a failure reads as false.
    static constexpr const char* kSql = "select id from fstatinfo where syncStatus = 2 limit 2";
    tw_store::Statement stmt;
    rc = stmt.prepare(db, kSql);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
    }
    TW_ERROR(kLog, "get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n", kSql, sqlite3_errcode(db),
             sqlite3_errmsg(db));
    return false;
}
