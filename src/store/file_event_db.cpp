/*
 * Keeps a session's file records in a SQLite database: one event_table row per path, the session's
 * sync id in config_table, and recycled items in recycle_bin_table. initialize opens one
 * connection, creates or upgrades the schema, registers remove_signature and prepares the cached
 * statements. Methods serialize on m_dbMutex; the ...Locked helpers, contains, listInto,
 * hashLookup and recycleQuery rely on a caller holding it. Each deleted event_table row makes the
 * trigger note its signature file, which lives under a "sign" folder beside the database and is
 * named from the row id by path_convert. Noted files are deleted from disk once the change commits
 * and forgotten on rollback. Records are written together with their ancestor folder records in
 * one transaction, and new signature files are moved into place only after that commit.
 */
#include "store/file_event_db.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "base/logger.h"
#include "event/file_list.h"
#include "fs/file_op.h"

namespace {

// How long a write waits for another connection's write to end.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kLog = "event_db_debug";

// Runs on every open. Tables, indexes and the trigger are created only when missing, and the
// config rows are inserted only when absent, so an existing database keeps its data and values.
// The delete trigger calls remove_signature once per deleted event_table row, passing that row's
// id. The function returns 0, which the UPDATE then uses as the rowid to match.
constexpr const char* kSchema =
    "PRAGMA page_size = 1024;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;BEGIN;"
    "CREATE TABLE IF NOT EXISTS event_table (id integer primary key, fileType integer NOT NULL, "
    "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize NUMERIC NOT NULL, "
    "fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, path text unique NOT NULL, "
    "macHash text NOT NULL DEFAULT '', inode INTEGER NOT NULL DEFAULT 0, execBit INTEGER NOT NULL DEFAULT 0, "
    "unixUid INTEGER NOT NULL DEFAULT 0, unixGid INTEGER NOT NULL DEFAULT 0, unixMode INTEGER NOT NULL DEFAULT 0, "
    "unixHash TEXT NOT NULL DEFAULT '', aclAttribute TEXT NOT NULL DEFAULT '', aclHash TEXT NOT NULL DEFAULT '', "
    "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, sharePrivDenyList TEXT NOT NULL DEFAULT '', "
    "sharePrivRoList TEXT NOT NULL DEFAULT '', sharePrivRwList TEXT NOT NULL DEFAULT '', "
    "sharePrivHash TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "INSERT or IGNORE INTO config_table VALUES ('sync_id', '0');"
    "INSERT or IGNORE INTO config_table VALUES ('version', 8);"
    "CREATE TABLE IF NOT EXISTS recycle_bin_table (id integer primary key, path text unique NOT NULL, "
    "fileSize NUMERIC NOT NULL, fileCheckSum text NOT NULL, macHash text default NULL, time NUMERIC NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_table_syncID_idx ON event_table(syncID);"
    "CREATE INDEX IF NOT EXISTS event_table_maxSyncID_idx ON event_table(maxSyncID);"
    "CREATE INDEX IF NOT EXISTS event_table_path_idx ON event_table(path);"
    "CREATE INDEX IF NOT EXISTS event_table_fileCheckSum_idx ON event_table(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS event_table_macHash_idx ON event_table(macHash);"
    "CREATE INDEX IF NOT EXISTS event_table_isExist_idx ON event_table(isExist);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_fileCheckSum_idx ON recycle_bin_table(fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_macHash_idx ON recycle_bin_table(macHash);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_time_idx ON recycle_bin_table(time);"
    "CREATE TRIGGER IF NOT EXISTS event_table_delete_trigger AFTER DELETE ON event_table BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
    "COMMIT;";

// Every record is its own transaction, and each rewrites the same dozen
// table and index pages. Small pages (set before the file is first created)
// make each of those log frames a quarter of the default size. Checkpoints
// come every 4096 frames (4 MiB of log), which folds many rewrites of a page
// into one write of the database file and one disk sync, and the log is cut
// back to 8 MiB after a larger transaction. Reads go through a 32 MiB page
// cache and not through a memory map: with a map, SQLite searches the log's
// index for every page it touches, cached or not. The file is written
// through SQLite's own I/O layer: a faster commit is to come from several
// records per transaction where a caller allows it, never from below SQLite.
constexpr const char* kTuning =
    "PRAGMA wal_autocheckpoint = 4096;PRAGMA journal_size_limit = 8388608;"
    "PRAGMA cache_size = -32768;PRAGMA mmap_size = 0;";

// Columns come back in the order getEventInfo reads them by index, 0 to 23. The id in column 0
// names the record's signature file.
constexpr const char* kSelectRecord =
    "SELECT id, isExist, syncID, maxSyncID, fileType, fileSize, fileCheckSum, macHash, fileModTime, execBit, "
    "unixUid, unixGid, unixMode, unixHash, aclAttribute, aclHash, sharePrivDisabled, sharePrivDenyList, "
    "sharePrivRoList, sharePrivRwList, sharePrivHash, inode, path, verifiedTime FROM event_table  where path = ?1";

// Used by contains: the row id locates a record's signature file, and the sync id is returned with
// it.
constexpr const char* kContains = "SELECT id, syncID FROM event_table WHERE path = ?;";

// The record's fields, bound as ?1 .. ?23 in this order by bind_record(); a
// stored record of the same path is overwritten.
constexpr const char* kUpsertRecord =
    "INSERT INTO event_table (isExist, syncID, maxSyncID,  fileType, fileSize, fileCheckSum,  "
    "fileModTime, execBit, macHash,  unixUid, unixGid, unixMode, unixHash,  aclAttribute, aclHash,  "
    "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash,  inode, path, "
    "verifiedTime) "
    "VALUES (?1, ?2, ?3,  ?4, ?5, ?6,  ?7, ?8, ?9,  ?10, ?11, ?12, ?13,  ?14, ?15,  ?16, ?17, ?18, ?19, ?20,  "
    "?21, ?22, ?23) ON CONFLICT(path) DO UPDATE SET isExist = ?1, syncID = ?2, maxSyncID = ?3, fileType = ?4, "
    "fileSize = ?5, fileCheckSum = ?6, fileModTime = ?7, execBit = ?8, macHash = ?9, unixUid = ?10, "
    "unixGid = ?11, unixMode = ?12, unixHash = ?13, aclAttribute = ?14, aclHash = ?15, sharePrivDisabled = ?16, "
    "sharePrivDenyList = ?17, sharePrivRoList = ?18, sharePrivRwList = ?19, sharePrivHash = ?20, inode = ?21, "
    "verifiedTime = ?23;";

// Databases made before records kept the moment their content was verified
// get the column here; their records read 0 (unknown), so that each file is
// compared by content once before its time is trusted again.
constexpr const char* kHasVerifiedTime =
    "SELECT 1 FROM pragma_table_info('event_table') WHERE name = 'verifiedTime';";
constexpr const char* kAddVerifiedTime =
    "ALTER TABLE event_table ADD COLUMN verifiedTime INTEGER NOT NULL DEFAULT 0;";

// Every database gets the path each recycled item came from here, new ones
// too (the table's creation text stays the one older databases have). Rows
// of an older database read "" (unknown): they are listed by their name in
// the recycle folder and purged as before, but cannot be put back by path.
constexpr const char* kHasOriginPath =
    "SELECT 1 FROM pragma_table_info('recycle_bin_table') WHERE name = 'originPath';";
constexpr const char* kAddOriginPath =
    "ALTER TABLE recycle_bin_table ADD COLUMN originPath TEXT NOT NULL DEFAULT '';";

// The first-level rows (no "/" after the leading one) with the rows below
// each: the range below "p/" ends before "p0" ('0' follows '/'), so the
// unique index on path serves it.
constexpr const char* kRecycledItems =
    "SELECT r.path, r.originPath, r.time, r.fileSize, COUNT(b.id), TOTAL(b.fileSize) FROM recycle_bin_table r "
    "LEFT JOIN recycle_bin_table b ON b.path > r.path || '/' AND b.path < r.path || '0' "
    "WHERE instr(substr(r.path, 2), '/') = 0 GROUP BY r.id ORDER BY r.time DESC, r.id DESC;";

// ?1 max sync id, ?2 path, ?3 modification time. A missing folder record is
// created; an existing one has its maxSyncID raised when it is lower.
constexpr const char* kUpsertParent =
    "INSERT INTO event_table (isExist, syncID, maxSyncID,  fileType, fileSize, fileCheckSum,  inode, "
    "path,  fileModTime, execBit, macHash,  aclAttribute, aclHash,  unixUid, unixGid, unixMode, unixHash,  "
    "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash) VALUES (1, 0, ?1,  "
    "1, 0, '',  0, ?2,  ?3, 1, '',  '', '',  0, 0, 493, '',  0, '', '', '', '') "
    "ON CONFLICT(path) DO UPDATE SET maxSyncID = excluded.maxSyncID WHERE maxSyncID < excluded.maxSyncID;";

// A record and every record below it: ?1 the path, [?2, ?3) the byte range
// of the paths below it (byte-exact: no character is a wildcard).
constexpr const char* kRemoveTree = "DELETE FROM event_table WHERE (path = ?1 OR (path >= ?2 AND path < ?3));";

// Any one recycled row with the given checksum; when several share it, SQLite decides which one
// comes back.
constexpr const char* kRecyclePathByHashSql = "SELECT path FROM recycle_bin_table WHERE fileCheckSum = ?1  LIMIT 1;";

// For messages that may be logged before initialize or after destroy, when there is no connection
// for sqlite3_errmsg to ask.
const char* errmsg_of(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "database is not open";
}

// The folder part of `prefix` without a trailing "/": "" for "" and "/".
std::string folder_base(const ustring& prefix) {
    // Example: both "/docs/" and "/docs" give "/docs". Only one trailing slash is removed.
    std::string base = prefix.str();
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Unix seconds, the same unit that strftime('%s','now') writes into recycle_bin_table's time
// column.
uint64_t now_seconds() {
    return static_cast<uint64_t>(std::time(nullptr));
}

}  // namespace

FileEventDB::FileEventDB() {
    TW_DEBUG(kLog, "event db <%p> is created\n", static_cast<void*>(this));
}

// Closing rolls back any open transaction and forgets noted signature files without deleting them.
FileEventDB::~FileEventDB() {
    destroy();
    TW_DEBUG(kLog, "event db <%p> is deleted\n", static_cast<void*>(this));
}

// Names the signature file of row `row_id`. It takes the row id's big-endian bytes without leading
// zero bytes (the last byte is always kept) and writes each as two lowercase hex digits. Every
// byte but the last becomes a folder, and the last becomes a file name with a leading dot.
// Examples: 0x010203 gives "01/02/.03", 5 gives ".05", and 0 gives ".00".
ustring FileEventDB::path_convert(uint64_t row_id) {
    unsigned char bytes[8];
    int n = 0;
    for (int shift = 56; shift >= 0; shift -= 8) {
        unsigned char b = static_cast<unsigned char>(row_id >> shift);
        // Only leading zero bytes are skipped; once a nonzero byte has been kept, later zeros
        // stay, so 0x0100 gives "01/.00".
        if (n == 0 && b == 0 && shift != 0) continue;  // leading zero bytes
        bytes[n++] = b;
    }
    std::string name;
    char hex[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        if (i == n - 1) {
            name += '.';
            name += hex;
        } else {
            name += hex;
            name += '/';
        }
    }
    return ustring(name);
}

// Called by the delete trigger for every record that goes, in the middle of
// the statement: the signature file is only noted here, since the
// transaction may still roll back and bring the record back.
void FileEventDB::SQLRemoveSignatureFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    FileEventDB* self = static_cast<FileEventDB*>(sqlite3_user_data(ctx));
    // The trigger passes one argument, OLD.id, and `self` is the pointer registered by initialize.
    if (argc == 1 && self) {
        uint64_t row_id = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
        // Row id 0, or a cleared sign folder path, notes nothing.
        if (row_id != 0 && !self->m_signPath.empty()) {
            try {
                self->m_doomedSignatures.push_back(self->m_signPath + "/" + path_convert(row_id));
            } catch (const std::bad_alloc&) {
                // Without the note the statement must not go on: its record
                // would go and its signature file would stay for ever.
                sqlite3_result_error_nomem(ctx);
                return;
            }
        }
    }
    // Returning 0 lets the deleting statement go on.
    sqlite3_result_int(ctx, 0);
}

// Deletes the noted files only for a committed change. Either way the list is emptied, so the next
// change starts with no notes.
void FileEventDB::finishSignatureRemovals(bool committed) {
    if (committed) {
        for (const ustring& file : m_doomedSignatures) FSRemove(file, false);
    }
    m_doomedSignatures.clear();
}

// Opens or creates the database at `location` and readies it. A second call while the database is
// open does nothing and returns 0. Any failure returns -1 after closing what was opened, so a
// later call can try again.
int FileEventDB::initialize(const ustring& location) {
    MutexLock guard(m_dbMutex);
    if (m_db) {
        TW_INFO(kLog, "FileEventDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to open database at '%s'. [%d] %s\n", location.c_str(), rc,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // sqlite3_open_v2 can return a handle even when it fails, and closing it frees that
        // handle; sqlite3_close_v2 accepts null.
        sqlite3_close_v2(db);
        return -1;
    }
    // The held-removal table lives in this file and is written through
    // connections of its own (held_removal_db.h): a write here waits for
    // theirs to end instead of failing at once with "database is locked".
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // m_db is set before the remaining steps, so that closeLocked closes this handle when any step
    // below fails.
    m_db = db;
    size_t slash = location.rfind('/');
    // Signature files live in a "sign" folder beside the database file: "/data/s1/event.db" gives
    // "/data/s1/sign", and a bare file name gives "./sign".
    ustring sign_path = (slash == ustring::npos ? ustring(".") : location.substr(0, slash)) + "/sign";
    m_signPath = sign_path;

    bool ok = false;
    char* err = nullptr;
    // The steps run in this order and stop at the first failure: schema, missing columns,
    // remove_signature, recursive triggers, tuning, then the cached statements. The columns are
    // probed on tables the schema has just made sure exist. remove_signature is registered for
    // this connection only, so it must exist before any record is deleted, because the delete
    // trigger calls it.
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", location.c_str(), rc,
                 err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
    } else if ((rc = addVerifiedTimeColumn(db)) != SQLITE_OK || (rc = addOriginPathColumn(db)) != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", location.c_str(), rc,
                 sqlite3_errmsg(db));
    } else if ((rc = sqlite3_create_function(db, "remove_signature", 1, SQLITE_UTF8, this,
                                             &FileEventDB::SQLRemoveSignatureFunction, nullptr, nullptr)) !=
               SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to create function. %s (%d)\n", sqlite3_errmsg(db), rc);
    } else if ((rc = sqlite3_exec(db, "PRAGMA recursive_triggers = true;", nullptr, nullptr, nullptr)) != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to enable recursive triggers. %s (%d)\n", sqlite3_errmsg(db), rc);
    } else if ((rc = sqlite3_exec(db, kTuning, nullptr, nullptr, nullptr)) != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", location.c_str(), rc,
                 sqlite3_errmsg(db));
    } else if ((rc = m_select.prepare(db, kSelectRecord)) != SQLITE_OK ||
               (rc = m_contains.prepare(db, kContains)) != SQLITE_OK ||
               (rc = m_upsert.prepare(db, kUpsertRecord)) != SQLITE_OK ||
               (rc = m_parentUpsert.prepare(db, kUpsertParent)) != SQLITE_OK ||
               (rc = m_removeTree.prepare(db, kRemoveTree)) != SQLITE_OK ||
               (rc = m_pathByHash.prepare(db, kPathByHashSql)) != SQLITE_OK ||
               (rc = m_recyclePathByHash.prepare(db, kRecyclePathByHashSql)) != SQLITE_OK ||
               (rc = m_begin.prepare(db, "BEGIN;")) != SQLITE_OK ||
               (rc = m_commit.prepare(db, "COMMIT;")) != SQLITE_OK) {
        TW_ERROR(kLog, "FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", location.c_str(), rc,
                 sqlite3_errmsg(db));
    } else {
        ok = true;
    }
    // A failed step closes the connection and clears the paths, leaving the object as it was
    // before the call.
    if (!ok) {
        closeLocked();
        return -1;
    }
    // The path is stored only on success, so getDBPath returns an empty path while the database is
    // closed.
    m_eventDBPath = location;
    TW_INFO(kLog, "FileEventDB has been initialized with location '%s'\n", m_eventDBPath.c_str());
    TW_INFO(kLog, "FileEventDB::m_signPath has been initialized with location '%s'\n", m_signPath.c_str());
    return 0;
}

int FileEventDB::addVerifiedTimeColumn(sqlite3* db) {
    return addColumnUnlessThere(db, kHasVerifiedTime, kAddVerifiedTime);
}

int FileEventDB::addOriginPathColumn(sqlite3* db) {
    return addColumnUnlessThere(db, kHasOriginPath, kAddOriginPath);
}

int FileEventDB::addColumnUnlessThere(sqlite3* db, const char* probe_sql, const char* add_sql) {
    tw_store::Statement probe;
    int rc = probe.prepare(db, probe_sql);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(probe.get());
    if (rc == SQLITE_ROW) return SQLITE_OK;
    if (rc != SQLITE_DONE) return rc;
    // The probe is finalized before the table is altered, so no statement of this connection is
    // left open on it.
    probe.finalize();
    return sqlite3_exec(db, add_sql, nullptr, nullptr, nullptr);
}

// Every cached statement is finalized before the close, because sqlite3_close_v2 keeps a
// connection alive while any of its statements still exists.
void FileEventDB::closeLocked() {
    m_select.finalize();
    m_contains.finalize();
    m_upsert.finalize();
    m_parentUpsert.finalize();
    m_removeTree.finalize();
    m_pathByHash.finalize();
    m_recyclePathByHash.finalize();
    m_begin.finalize();
    m_commit.finalize();
    if (m_db) {
        // An open transaction is rolled back. Its deleted records come back, so their noted
        // signature files are forgotten below and not deleted.
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }
    // Clearing everything lets a later initialize start afresh.
    m_db = nullptr;
    m_doomedSignatures.clear();
    m_eventDBPath.clear();
    m_signPath.clear();
}

// A second call does nothing beyond a log line. The destructor also calls this.
void FileEventDB::destroy() {
    MutexLock guard(m_dbMutex);
    if (!m_db) {
        TW_INFO(kLog, "FileEventDB has been deinitialzed (no-op)\n");
        return;
    }
    closeLocked();
    TW_INFO(kLog, "FileEventDB has been deinitialzed\n");
}

ustring FileEventDB::getDBPath() {
    MutexLock guard(m_dbMutex);
    return m_eventDBPath;
}

ustring FileEventDB::getSignPath() {
    MutexLock guard(m_dbMutex);
    return m_signPath;
}

// Runs a batch of statements; a batch that fails inside its own transaction
// has that transaction rolled back so that nothing of it stays. The
// signature files of the records it removed go only once it has committed.
int FileEventDB::execLocked(const char* sql, int& rc, ustring& errmsg) {
    // With no connection, rc and errmsg are still set, so callers can log them as for any other
    // failure.
    if (!m_db) {
        rc = SQLITE_MISUSE;
        errmsg = "database is not open";
        return -1;
    }
    char* err = nullptr;
    // sqlite3_exec runs the statements of `sql` in turn and stops at the first error. A batch with
    // its own BEGIN can therefore stop inside its transaction, which endChangeLocked then rolls
    // back.
    rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) errmsg = err ? err : sqlite3_errmsg(m_db);
    sqlite3_free(err);
    return endChangeLocked(rc == SQLITE_OK);
}

// Settles the signature notes after a change and returns 0 or -1. Success outside a transaction
// deletes the noted files. Success while a transaction is still open keeps the notes for whatever
// ends that transaction. Failure rolls back any open transaction and forgets the notes.
int FileEventDB::endChangeLocked(bool ok) {
    if (ok) {
        // Outside a transaction the change committed its removals.
        if (sqlite3_get_autocommit(m_db)) finishSignatureRemovals(true);
        return 0;
    }
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    finishSignatureRemovals(false);
    return -1;
}

// Hands `text`, an sqlite3_mprintf result, to SqlText, which holds it from here on. A null text
// means the formatting failed, and nothing runs. `who` and `failure` are used only in the log
// lines.
int FileEventDB::execMadeLocked(char* text, const char* who, const char* failure) {
    tw_store::SqlText sql(text);
    if (!sql) {
        TW_ERROR(kLog, "%s: Failed to sqlite3_mprintf.\n", who);
        return -1;
    }
    int rc = 0;
    ustring errmsg;
    if (execLocked(sql.get(), rc, errmsg) != 0) {
        TW_ERROR(kLog, "%s: %s (%d).\n", failure, errmsg.c_str(), rc);
        return -1;
    }
    return 0;
}

// Reads the record of `path` and returns 1 with `info` filled, 0 when there is no record, or -1 on
// error.
int FileEventDB::getEventInfo(const ustring& path, DBFileInfo& info) {
    MutexLock guard(m_dbMutex);
    // Only the path is cleared up front. After 0 or -1 the other fields keep their old values, but
    // IsValid is false.
    info.path.clear();
    if (path.empty()) {
        TW_ERROR(kLog, "The strpath is empty.\n");
        return -1;
    }
    if (!m_db) {
        TW_ERROR(kLog, "sqlite3_prepare_v2 error. event-path: [%s], errmsg: [%s]\n", path.c_str(), errmsg_of(m_db));
        return -1;
    }
    sqlite3_stmt* stmt = m_select.get();
    tw_store::StatementUse use(stmt);
    tw_store::bind_text(stmt, 1, path.str());
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        TW_INFO(kLog, "No record for event-path: [%s]\n", path.c_str());
        return 0;
    }
    if (rc != SQLITE_ROW) {
        TW_ERROR(kLog, "sqlite3_step error. event-path: [%s], errmsg: [%s]\n", path.c_str(), sqlite3_errmsg(m_db));
        return -1;
    }
    using tw_store::column_text;
    using tw_store::column_u64;
    uint64_t row_id = column_u64(stmt, 0);
    info.isExist = sqlite3_column_int(stmt, 1);
    info.syncID = column_u64(stmt, 2);
    info.maxSyncID = column_u64(stmt, 3);
    info.fileType = sqlite3_column_int(stmt, 4);
    info.fileSize = column_u64(stmt, 5);
    info.fileCheckSum = column_text(stmt, 6);
    info.macHash = column_text(stmt, 7);
    info.fileModTime = static_cast<uint32_t>(column_u64(stmt, 8));
    info.execBit = static_cast<uint32_t>(column_u64(stmt, 9));
    info.unixUid = static_cast<uint32_t>(column_u64(stmt, 10));
    info.unixGid = static_cast<uint32_t>(column_u64(stmt, 11));
    info.unixMode = static_cast<uint32_t>(column_u64(stmt, 12));
    info.unixHash = column_text(stmt, 13);
    info.aclAttribute = column_text(stmt, 14);
    info.aclHash = column_text(stmt, 15);
    info.sharePrivDisabled = static_cast<uint32_t>(column_u64(stmt, 16));
    info.sharePrivDenyList = column_text(stmt, 17);
    info.sharePrivRoList = column_text(stmt, 18);
    info.sharePrivRwList = column_text(stmt, 19);
    info.sharePrivHash = column_text(stmt, 20);
    info.inode = column_u64(stmt, 21);
    info.path = column_text(stmt, 22);
    info.verifiedTime = static_cast<uint32_t>(column_u64(stmt, 23));
    // Directories have no signature file. A file's signature file is named from its row id: row
    // 0x1234 gives "<sign>/12/.34".
    if (info.IsDir()) {
        info.signaturePath.clear();
    } else {
        info.signaturePath = m_signPath + "/" + path_convert(row_id);
    }
    TW_DEBUG(kLog, "file type = [%d], signaturePath = [%s]\n", info.fileType, info.signaturePath.c_str());
    return 1;
}

// Looks up the row id and sync id of `utf8_path`: 1 when found, 0 when not, -1 on error or when
// closed. It takes no lock; setSignature calls it while setRecordsLocked's caller holds m_dbMutex.
int FileEventDB::contains(const char* utf8_path, EventInfo& info) {
    if (!m_db) return -1;
    sqlite3_stmt* stmt = m_contains.get();
    tw_store::StatementUse use(stmt);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive this
    // call.
    sqlite3_bind_text(stmt, 1, utf8_path, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        info.row_id = tw_store::column_u64(stmt, 0);
        info.sync_id = tw_store::column_u64(stmt, 1);
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    TW_ERROR(kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
}

namespace {

// Binds ?1 to ?23 in kUpsertRecord's order. ?1 is always 1, so a written record counts as stored
// whatever info.isExist holds. ?22, the path, matters only on insert, since on a conflict the row
// already matched it.
void bind_record(sqlite3_stmt* stmt, const DBFileInfo& info) {
    using tw_store::bind_text;
    using tw_store::bind_u64;
    sqlite3_bind_int(stmt, 1, 1);
    bind_u64(stmt, 2, info.syncID);
    bind_u64(stmt, 3, info.maxSyncID);
    sqlite3_bind_int64(stmt, 4, static_cast<unsigned>(info.fileType));
    bind_u64(stmt, 5, info.fileSize);
    bind_text(stmt, 6, info.fileCheckSum.str());
    sqlite3_bind_int64(stmt, 7, info.fileModTime);
    sqlite3_bind_int64(stmt, 8, info.execBit);
    bind_text(stmt, 9, info.macHash.str());
    sqlite3_bind_int64(stmt, 10, info.unixUid);
    sqlite3_bind_int64(stmt, 11, info.unixGid);
    sqlite3_bind_int64(stmt, 12, info.unixMode);
    bind_text(stmt, 13, info.unixHash.str());
    bind_text(stmt, 14, info.aclAttribute.str());
    bind_text(stmt, 15, info.aclHash.str());
    sqlite3_bind_int64(stmt, 16, info.sharePrivDisabled);
    bind_text(stmt, 17, info.sharePrivDenyList.str());
    bind_text(stmt, 18, info.sharePrivRoList.str());
    bind_text(stmt, 19, info.sharePrivRwList.str());
    bind_text(stmt, 20, info.sharePrivHash.str());
    bind_u64(stmt, 21, info.inode);
    bind_text(stmt, 22, info.path.str());
    sqlite3_bind_int64(stmt, 23, info.verifiedTime);
}

}  // namespace

// Inserts the record, or updates it when its path is already stored.
int FileEventDB::setSingleRecord(const DBFileInfo& info) {
    // Neither begins nor ends a transaction, so setRecordsLocked's rollback also undoes this
    // write. Returns 0 or -1.
    int rc;
    {
        sqlite3_stmt* stmt = m_upsert.get();
        tw_store::StatementUse use(stmt);
        bind_record(stmt, info);
        rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "sqlite3_exec(%s) failed. Error code: %d.\n", info.path.c_str(), rc);
        TW_ERROR(kLog, "failed to set record of '%s'\n", info.path.c_str());
        return -1;
    }
    return 0;
}

// Creates the missing ancestors of `path` as folder records and raises the
// maxSyncID of existing ones, from the direct parent up to "/".
int FileEventDB::updateParentRecord(const ustring& path, uint64_t max_sync_id, uint32_t mod_time) {
    std::string current = path.str();
    // Example: "/a/b/c.txt" writes "/a/b", then "/a", then "/". A path with no slash writes
    // nothing, and so does "/" itself.
    while (current != "/") {
        size_t slash = current.rfind('/');
        if (slash == std::string::npos) break;
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
        int rc;
        {
            // A new folder record gets the child's max sync id and modification time. An existing
            // folder keeps its time, and its maxSyncID is only ever raised, never lowered.
            sqlite3_stmt* stmt = m_parentUpsert.get();
            tw_store::StatementUse use(stmt);
            tw_store::bind_u64(stmt, 1, max_sync_id);
            tw_store::bind_text(stmt, 2, current);
            sqlite3_bind_int64(stmt, 3, mod_time);
            rc = sqlite3_step(stmt);
        }
        // The ancestors written so far stay in the open transaction, and the caller rolls them
        // back.
        if (rc != SQLITE_DONE) {
            TW_ERROR(kLog, "sqlite3_exec(%s) failed. Error code: %d.\n", current.c_str(), rc);
            TW_ERROR(kLog, "failed to update parent folder\n");
            return -1;
        }
    }
    return 0;
}

// Moves `signature_path` to the place named by the record's row id, creating its folder first. It
// runs after the records have committed, so a failure cannot undo them: the record stays, and a
// warning says its signature file is lost.
void FileEventDB::setSignature(const ustring& path, const ustring& signature_path) {
    EventInfo ei;
    bool placed = false;
    if (contains(path.c_str(), ei) != 1) {
        TW_ERROR(kLog, "missing record while updating signature (%s)\n", path.c_str());
    } else {
        ustring target = m_signPath + "/" + path_convert(ei.row_id);
        // The folder is the target without its last component: "<sign>/12/.34" needs "<sign>/12".
        ustring dir = target.substr(0, target.rfind('/'));
        if (FSMKDir(dir, true) != 0) {
            TW_ERROR(kLog, "Failed to Create folder at [%s].\n", dir.c_str());
        } else if (FSRename(signature_path, target, true) != 0) {
            TW_ERROR(kLog, "Failed to rename from [%s] to [%s]\n.", signature_path.c_str(), target.c_str());
        } else {
            placed = true;
        }
    }
    if (!placed) TW_WARNING(kLog, "signature file of '%s' is lost\n", path.c_str());
}

// Runs a prepared statement that returns no rows: SQLITE_OK or the error.
int FileEventDB::runCached(tw_store::Statement& statement) {
    // Used for the cached BEGIN and COMMIT, which take no bindings.
    tw_store::StatementUse use(statement.get());
    int rc = sqlite3_step(statement.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes one record and its ancestors in one transaction, returning 0 or -1.
int FileEventDB::setEventInfo(const DBFileInfo& info) {
    MutexLock guard(m_dbMutex);
    return setRecordsLocked(&info, 1);
}

int FileEventDB::setEventInfos(const std::vector<DBFileInfo>& infos) {
    MutexLock guard(m_dbMutex);
    // An empty list writes nothing and returns 0. setRecordsLocked needs at least one record
    // because it reads infos[0].
    if (infos.empty()) return 0;
    return setRecordsLocked(infos.data(), infos.size());
}

int FileEventDB::setRecordsLocked(const DBFileInfo* infos, size_t count) {
    // Every path is checked before anything is written, so one empty path rejects the whole group
    // with nothing changed.
    for (size_t i = 0; i < count; ++i) {
        if (infos[i].path.empty()) {
            TW_ERROR(kLog, "The strpath is empty.\n");
            return -1;
        }
    }
    // The first path only labels the log lines that follow.
    const ustring& first = infos[0].path;
    if (!m_db) {
        TW_ERROR(kLog, "failed to set record of '%s'\n", first.c_str());
        return -1;
    }
    // The records and their parents are one transaction: a failure leaves
    // neither a record without its parents nor half-raised parents, nor a
    // part of a group.
    int rc = runCached(m_begin);
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "sqlite3_exec(%s) failed. Error code: %d.\n", first.c_str(), rc);
        TW_ERROR(kLog, "failed to set record of '%s'\n", first.c_str());
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        const DBFileInfo& info = infos[i];
        if (setSingleRecord(info) != 0 || updateParentRecord(info.path, info.maxSyncID, info.fileModTime) != 0) {
            // Rolling back undoes every record and folder of the group written so far, and the
            // attempt's signature notes are forgotten with it.
            sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
            finishSignatureRemovals(false);
            return -1;
        }
    }
    rc = runCached(m_commit);
    // A failed COMMIT can leave the transaction open. It is rolled back only if SQLite has not
    // already ended it.
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "sqlite3_exec(%s) failed. Error code: %d.\n", first.c_str(), rc);
        TW_ERROR(kLog, "failed to set record of '%s'\n", first.c_str());
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        finishSignatureRemovals(false);
        return -1;
    }
    // The noted files are deleted only now, and the new signature files are placed only after
    // that, so a rolled-back group never moves a signature file.
    finishSignatureRemovals(true);
    for (size_t i = 0; i < count; ++i) {
        const DBFileInfo& info = infos[i];
        // Folders, and records with an empty signaturePath, keep their current signature file.
        if (info.IsFile() && !info.signaturePath.empty()) setSignature(info.path, info.signaturePath);
    }
    return 0;
}

// Deletes the record of `path` and every record below it in one statement. The trigger notes each
// deleted record's signature file. "/" returns 0 and deletes nothing, and an empty path returns
// -1.
int FileEventDB::rmEventInfo(const ustring& path) {
    MutexLock guard(m_dbMutex);
    if (path == "/") return 0;
    if (path.empty()) {
        // An empty prefix would name every record.
        TW_ERROR(kLog, "The strpath is empty.\n");
        return -1;
    }
    std::string base = path.str();
    std::string below = base + "/";
    // upper ends the byte range that holds every path starting with base + "/".
    std::string upper = tw_store::below_upper_bound(base);
    int rc = SQLITE_MISUSE;
    ustring errmsg = "database is not open";
    if (m_db) {
        sqlite3_stmt* stmt = m_removeTree.get();
        tw_store::StatementUse use(stmt);
        // Bound without copying: base, below and upper live until after the step.
        sqlite3_bind_text(stmt, 1, base.data(), static_cast<int>(base.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, below.data(), static_cast<int>(below.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, upper.data(), static_cast<int>(upper.size()), SQLITE_STATIC);
        rc = sqlite3_step(stmt);
        // Outside a transaction the delete has already committed, so endChangeLocked deletes the
        // noted files.
        if (rc == SQLITE_DONE) return endChangeLocked(true);
        errmsg = sqlite3_errmsg(m_db);
    }
    // Noted files are forgotten, and any open transaction is rolled back.
    endChangeLocked(false);
    TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
    return -1;
}

// Frees what the connection's page cache can let go of; the cache fills again on later reads.
void FileEventDB::releaseMemory() {
    MutexLock guard(m_dbMutex);
    if (m_db) sqlite3_db_release_memory(m_db);
}

// Returns the bytes the connection's page cache uses now, or -1 when the database is closed or
// SQLite reports a failure. The high-water value is read and ignored.
int64_t FileEventDB::cacheBytes() {
    MutexLock guard(m_dbMutex);
    int current = 0, highest = 0;
    if (!m_db || sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return -1;
    return current;
}

// Reads the stored sync id, kept as text in config_table and read as an unsigned 64-bit number.
// Returns 0 with `sync_id` set, or -1 when closed or when the row is missing or cannot be read.
// The statement is prepared on each call, not cached.
int FileEventDB::getSyncId(uint64_t& sync_id) {
    MutexLock guard(m_dbMutex);
    tw_store::Statement stmt;
    int rc = m_db ? stmt.prepare(m_db, "SELECT value FROM config_table WHERE key = 'sync_id';") : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "sqlite3_prepare_v2: [%d] %s\n", rc, errmsg_of(m_db));
        return -1;
    }
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        TW_ERROR(kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
        return -1;
    }
    sync_id = tw_store::column_u64(stmt.get(), 0);
    return 0;
}

// Overwrites the sync id. The number is formatted straight into the SQL, and 1024 bytes hold any
// 20-digit value.
int FileEventDB::setSyncId(uint64_t sync_id) {
    MutexLock guard(m_dbMutex);
    char sql[1024];
    std::snprintf(sql, sizeof sql, "UPDATE config_table SET value = '%" PRIu64 "' WHERE key = 'sync_id';", sync_id);
    int rc = 0;
    ustring errmsg;
    if (execLocked(sql, rc, errmsg) != 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        return -1;
    }
    return 0;
}

// Compare-and-set: stores `sync_id` only when the stored value equals `expected`, compared as
// text. With 40 stored, `expected` 40 and `sync_id` 55, it stores 55 and returns 1; with 41 stored
// it returns 0. It returns -1 on error.
int FileEventDB::setSyncIdIf(uint64_t expected, uint64_t sync_id) {
    MutexLock guard(m_dbMutex);
    char sql[1024];
    std::snprintf(sql, sizeof sql,
                  "UPDATE config_table SET value = '%" PRIu64 "' WHERE key = 'sync_id' AND value = '%" PRIu64 "';",
                  sync_id, expected);
    int rc = 0;
    ustring errmsg;
    if (execLocked(sql, rc, errmsg) != 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        return -1;
    }
    // sqlite3_changes counts the rows the UPDATE matched: 0 or 1, since key is the primary key. A
    // match whose new value equals the old one still returns 1.
    return sqlite3_changes(m_db) > 0 ? 1 : 0;
}

// Deletes every record two or more levels deep. GLOB's * also matches "/", so "/a/b" and "/a/b/c"
// go while "/a" and "/" stay. Deleted records' signature files are noted and deleted once the
// statement commits.
int FileEventDB::rmAllFolders() {
    MutexLock guard(m_dbMutex);
    int rc = 0;
    ustring errmsg;
    if (execLocked("DELETE FROM event_table WHERE path GLOB '/*/*';", rc, errmsg) != 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        return -1;
    }
    return 0;
}

// Resets the sync id to 0 and deletes every record, but only when the sync id still equals
// `expected`, all in one transaction. BEGIN IMMEDIATE takes the write lock up front, so no other
// writer can come between the check and the delete. Returns 1 when reset, 0 when the sync id
// differed and nothing was deleted, or -1 on error.
int FileEventDB::forgetServerState(uint64_t expected) {
    MutexLock guard(m_dbMutex);
    int rc = 0;
    ustring errmsg;
    if (execLocked("BEGIN IMMEDIATE;", rc, errmsg) != 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        return -1;
    }
    char sql[256];
    std::snprintf(sql, sizeof sql, "UPDATE config_table SET value = '0' WHERE key = 'sync_id' AND value = '%" PRIu64 "';",
                  expected);
    int result = -1;
    if (execLocked(sql, rc, errmsg) == 0) {
        // Inside the open transaction endChangeLocked keeps the signature notes. The COMMIT below,
        // run through execLocked, ends the transaction and then deletes the noted files.
        result = sqlite3_changes(m_db) > 0 ? 1 : 0;
        if (result == 1 && execLocked("DELETE FROM event_table;", rc, errmsg) != 0) result = -1;
    }
    if (result < 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        execLocked("ROLLBACK;", rc, errmsg);
        return -1;
    }
    if (execLocked("COMMIT;", rc, errmsg) != 0) {
        TW_ERROR(kLog, "sqlite3_exec: [%d] %s\n", rc, errmsg.c_str());
        execLocked("ROLLBACK;", rc, errmsg);
        return -1;
    }
    return result;
}

// Builds the list query. ?1 and ?2 bound the paths below a folder, ?3 caps syncID, and ?4 is the
// byte where a name starts inside the path. The unary + on isExist stops SQLite using the isExist
// index, so the path range chooses the plan. Without recursion a row qualifies only when no "/"
// byte (X'2F') follows the prefix. CAST to BLOB makes substr count bytes, to match the byte length
// bound as ?4.
std::string FileEventDB::ListSql(bool recursive, bool limit_sync_id) {
    std::string sql =
        "SELECT fileType, fileModTime, fileSize, aclHash, path, verifiedTime FROM event_table "
        "WHERE +isExist = 1";
    if (limit_sync_id) sql += " AND syncID <= ?3";
    sql += " AND path > ?1 AND path < ?2";
    if (!recursive) sql += " AND instr(substr(CAST(path AS BLOB), ?4), X'2F') = 0";
    return sql + " ORDER BY path;";
}

// Lists the existing records below `prefix` (all of them, or only those
// directly inside it) into `list`, named relative to `prefix`. Rows come in
// path order, so a folder is added before what it holds.
int FileEventDB::listInto(FileList* list, const ustring& prefix, bool recursive, bool limit_sync_id, uint64_t sync_id) {
    // Examples: prefix "/docs/" or "/docs" gives base "/docs" and below "/docs/". Prefix "/" or ""
    // gives below "/", which spans every record.
    std::string base = folder_base(prefix);
    std::string below = base + "/";
    std::string upper = tw_store::below_upper_bound(base);
    const std::string sql = ListSql(recursive, limit_sync_id);
    tw_store::Statement stmt;
    int rc = m_db ? stmt.prepare(m_db, sql.c_str()) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "sqlite3_prepare_v2: [%d] %s\n", rc, errmsg_of(m_db));
        return -1;
    }
    tw_store::bind_text(stmt.get(), 1, below);
    tw_store::bind_text(stmt.get(), 2, upper);
    if (limit_sync_id) tw_store::bind_u64(stmt.get(), 3, sync_id);
    // substr counts from 1, so below.size() + 1 is the first byte after the prefix: 7 for
    // "/docs/".
    if (!recursive) sqlite3_bind_int64(stmt.get(), 4, static_cast<sqlite3_int64>(below.size()) + 1);
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        int type = sqlite3_column_int(stmt.get(), 0);
        FileList::Attribute attr;
        attr.mtime = static_cast<uint32_t>(tw_store::column_u64(stmt.get(), 1));
        attr.size = tw_store::column_u64(stmt.get(), 2);
        attr.acl_hash = tw_store::column_text(stmt.get(), 3);
        const char* path = tw_store::column_text(stmt.get(), 4);
        // A file needs its content hashed unless its stored time and its verification moment vouch
        // for it. Directories never need hashing.
        attr.needs_hash =
            type == 0 && !TimeVouchesForContent(attr.mtime, static_cast<uint32_t>(tw_store::column_u64(stmt.get(), 5)));
        // Names are relative to the prefix: "/docs/a/b.txt" under "/docs/" becomes "a/b.txt".
        const char* name = path + below.size();
        if (type != 0) {
            TW_DEBUG(kLog, "getFileList: AddDirectory '%s'\n", name);
            list->AddDirectory(name, attr);
        } else {
            TW_DEBUG(kLog, "getFileList: AddFile '%s'\n", name);
            list->AddFile(name, attr);
        }
    }
    // Rows added before a failing step stay in `list`.
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int FileEventDB::getFileList(FileList* list, const ustring& prefix) {
    MutexLock guard(m_dbMutex);
    // A null list is refused. An empty prefix lists every record, just as "/" does.
    if (!list) return -1;
    return listInto(list, prefix, true, false, 0);
}

int FileEventDB::getFileListWithoutRecursive(FileList* list, const ustring& prefix) {
    MutexLock guard(m_dbMutex);
    // Unlike getFileList, an empty prefix here lists nothing and returns 0.
    if (prefix.empty()) return 0;
    if (!list) return -1;
    return listInto(list, prefix, false, false, 0);
}

int FileEventDB::getFileListWithoutRecursive(FileList* list, const ustring& prefix, uint64_t syncID) {
    MutexLock guard(m_dbMutex);
    if (prefix.empty()) return 0;
    if (!list) return -1;
    // As above, but only records whose syncID is at most `syncID` are listed.
    return listInto(list, prefix, false, true, syncID);
}

// Runs a cached one-parameter lookup of `file_hash` and copies the first row's path. Returns 1
// when found, 0 when none matches, and -1 when closed or on error. `file_hash` is bound without
// copying because it lives until after the step.
int FileEventDB::hashLookup(tw_store::Statement& lookup, const ustring& file_hash, ustring& path) {
    if (!m_db) {
        TW_ERROR(kLog, "getFilePathByHash failed : %s (%d).\n", errmsg_of(m_db), SQLITE_MISUSE);
        return -1;
    }
    sqlite3_stmt* stmt = lookup.get();
    tw_store::StatementUse use(stmt);
    sqlite3_bind_text(stmt, 1, file_hash.c_str(), static_cast<int>(file_hash.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        path = tw_store::column_text(stmt, 0);
        return 1;
    }
    if (rc == SQLITE_DONE) return 0;
    TW_ERROR(kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    return -1;
}

int FileEventDB::getFilePathByHash(const ustring& file_hash, const ustring& /*mac_hash*/, ustring& path) {
    MutexLock guard(m_dbMutex);
    // Only the content hash takes part in the lookup; the unnamed second argument is ignored.
    return hashLookup(m_pathByHash, file_hash, path);
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring& file_hash, const ustring& /*mac_hash*/, ustring& path) {
    MutexLock guard(m_dbMutex);
    return hashLookup(m_recyclePathByHash, file_hash, path);
}

int FileEventDB::addFileToRecycleBin(const ustring& path, uint64_t size, const ustring& file_hash,
                                     const ustring& mac_hash, const ustring& origin) {
    MutexLock guard(m_dbMutex);
    // Adds one recycled file row stamped with the current unix second. %q doubles any quote inside
    // the text, and %Q also adds the surrounding quotes, so a path containing "'" needs nothing
    // from the caller.
    return execMadeLocked(sqlite3_mprintf("INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, "
                                          "time, originPath) VALUES ('%q', %" PRIu64 ", '%q', '%q', %" PRIu64 ", %Q);",
                                          path.c_str(), size, file_hash.c_str(), mac_hash.c_str(), now_seconds(),
                                          origin.c_str()),
                          "FileEventDB", "FileEventDB addFileToRecycleBin fail");
}

int FileEventDB::dumpFileToRecycleBin(const ustring& unique_path, const ustring& path) {
    MutexLock guard(m_dbMutex);
    // Moves the record of `path` into the recycle bin as `unique_path`, keeping `path` as its
    // origin, and deletes the record, all in one transaction. With no record of `path` both
    // statements change nothing, and 0 is still returned. The trigger notes the deleted record's
    // signature file, which is deleted once END TRANSACTION commits. %% yields the single % that
    // strftime needs.
    return execMadeLocked(
        sqlite3_mprintf("BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time, "
                        "originPath) SELECT (%Q), fileSize, fileCheckSum, macHash, strftime('%%s','now'), path FROM "
                        "event_table WHERE "
                        "path = %Q;DELETE FROM event_table WHERE path = %Q;END TRANSACTION;",
                        unique_path.c_str(), path.c_str(), path.c_str()),
        "FileEventDB", "FileEventDB dumpFileToRecycleBin fail");
}

int FileEventDB::dumpDirToRecycleBin(const ustring& unique_prefix, const ustring& path) {
    MutexLock guard(m_dbMutex);
    std::string base = path.str();
    std::string below = base + "/";
    std::string upper = tw_store::below_upper_bound(base);
    uint64_t now = now_seconds();
    // Recycles a folder in one transaction stamped with one time. It adds a row for the folder
    // itself at `unique_prefix` (size 0, no checksum). It adds a row for each file below it, with
    // the folder's part of the path replaced: for path "/docs" and unique_prefix "/R",
    // "/docs/a/b.txt" becomes "/R/a/b.txt". Subfolders get no row of their own. It then deletes
    // the folder's record and everything below it, noting their signature files for deletion after
    // the commit.
    return execMadeLocked(
        sqlite3_mprintf(
            "BEGIN TRANSACTION;INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time, originPath) "
            "VALUES (%Q, 0, '', '', %" PRIu64
            ", %Q);INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time, originPath) SELECT (%Q || "
            "substr(path, length(%Q)+1)), fileSize, fileCheckSum, macHash, %" PRIu64 ", path"
            " FROM event_table WHERE fileType = 0 AND (path >= %Q AND path < %Q) ;DELETE FROM event_table WHERE (path "
            "= "
            "%Q OR (path >= %Q AND path < %Q));END TRANSACTION;",
            unique_prefix.c_str(), now, base.c_str(), unique_prefix.c_str(), base.c_str(), now, below.c_str(),
            upper.c_str(),
            base.c_str(), below.c_str(), upper.c_str()),
        "FileEventDB", "FileEventDB dumpDirToRecycleBin fail");
}

int FileEventDB::rmRecycleByPath(const ustring& path) {
    MutexLock guard(m_dbMutex);
    // Deletes only the row of `path`; rows below it stay, whereas rmRecycleTree takes them too.
    tw_store::SqlText sql(sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE path = '%q';", path.c_str()));
    if (!sql) {
        TW_ERROR(kLog, "FilterDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    TW_DEBUG(kLog, "rmRecycleByPath sql : %s\n", sql.get());
    int rc = 0;
    ustring errmsg;
    if (execLocked(sql.get(), rc, errmsg) != 0) {
        TW_ERROR(kLog, "FilterDB rmRecycleByPath fail: %s (%d).\n", errmsg.c_str(), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::rmRecycleTree(const ustring& path) {
    MutexLock guard(m_dbMutex);
    // "" and "/" are refused with -1. Any other path loses its own row and every row below it.
    if (path.empty() || path == "/") {
        TW_ERROR(kLog, "rmRecycleTree: refusing '%s'\n", path.c_str());
        return -1;
    }
    std::string base = path.str();
    std::string below = base + "/";
    std::string upper = tw_store::below_upper_bound(base);
    return execMadeLocked(sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE (path = %Q OR (path >= %Q AND path < %Q));",
                                          base.c_str(), below.c_str(), upper.c_str()),
                          "FileEventDB", "FileEventDB rmRecycleTree fail");
}

int FileEventDB::resetRecycleBin() {
    MutexLock guard(m_dbMutex);
    int rc = 0;
    ustring errmsg;
    // Empties the recycle bin table; event records are untouched.
    if (execLocked("DELETE FROM recycle_bin_table;", rc, errmsg) != 0) {
        TW_ERROR(kLog, "FileEventDB resetRecycleBin fail: %s (%d).\n", errmsg.c_str(), rc);
        return -1;
    }
    return 0;
}

// Prepares `sql_text`, an sqlite3_mprintf result that SqlText takes over, and passes each row to
// `row`. Returns 0, or -1 when formatting, preparing or stepping fails. Rows delivered before a
// failed step have already reached `row`.
int FileEventDB::recycleQuery(char* sql_text, const std::function<void(sqlite3_stmt*)>& row) {
    tw_store::SqlText sql(sql_text);
    if (!sql) {
        TW_ERROR(kLog, "FileEventDB: Failed to sqlite3_mprintf.\n");
        return -1;
    }
    tw_store::Statement stmt;
    int rc = m_db ? stmt.prepare(m_db, sql.get()) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "rotateRecycleBin failed : %s (%d).\n", errmsg_of(m_db), rc);
        return -1;
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

int FileEventDB::getOldestRecyleTime(uint32_t& time) {
    MutexLock guard(m_dbMutex);
    uint32_t oldest = 0;
    int rc = recycleQuery(sqlite3_mprintf("SELECT MIN(time) FROM recycle_bin_table;"),
                          [&](sqlite3_stmt* stmt) { oldest = static_cast<uint32_t>(tw_store::column_u64(stmt, 0)); });
    // `time` is set only on success, from MIN(time) over every row.
    if (rc == 0) time = oldest;
    return rc;
}

int FileEventDB::getRecycledItems(std::vector<RecycledItem>& items) {
    MutexLock guard(m_dbMutex);
    std::vector<RecycledItem> found;
    int rc = recycleQuery(sqlite3_mprintf("%s", kRecycledItems), [&](sqlite3_stmt* stmt) {
        RecycledItem item;
        item.recycled_as = ustring(tw_store::column_text(stmt, 0));
        item.origin = ustring(tw_store::column_text(stmt, 1));
        item.time = tw_store::column_u64(stmt, 2);
        item.size = tw_store::column_u64(stmt, 3);
        item.files_below = tw_store::column_u64(stmt, 4);
        // TOTAL returns a floating-point sum, hence the double read. `items` is replaced only when
        // the whole query succeeds, newest first.
        item.size_below = static_cast<uint64_t>(sqlite3_column_double(stmt, 5));
        found.push_back(std::move(item));
    });
    if (rc == 0) items = std::move(found);
    return rc;
}

int FileEventDB::getRotateList(uint32_t criteria_time, std::set<ustring>& rotate_list) {
    MutexLock guard(m_dbMutex);
    // Adds to `rotate_list`, keeping what it already holds, the first-level rows recycled at or
    // before `criteria_time`. LIKE's % matches "/" too, so NOT LIKE '/%/%' keeps only paths with
    // no "/" after the first character. mprintf turns %% into the % that LIKE needs.
    return recycleQuery(
        sqlite3_mprintf("SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%%/%%' AND time <= %u;",
                        criteria_time),
        [&](sqlite3_stmt* stmt) { rotate_list.insert(ustring(tw_store::column_text(stmt, 0))); });
}

int FileEventDB::rmRotateRecords(uint32_t criteria_time) {
    MutexLock guard(m_dbMutex);
    // Deletes rows of every level recycled at or before `criteria_time`. This includes the rows
    // below a recycled folder, which dumpDirToRecycleBin stamps with the folder's own time.
    return execMadeLocked(sqlite3_mprintf("DELETE FROM recycle_bin_table WHERE time <= %u;", criteria_time),
                          "FileEventDB", "FileEventDB : rmRotateRecords fail");
}

int FileEventDB::getPathByInode(uint64_t, ustring&) {
    return -1;
}

int FileEventDB::setPathInode(const ustring&, uint64_t) {
    return -1;
}
