/*
 * Keeps one view's index in an SQLite database, from entries and their change counter through old
 * versions and content rows to resume tokens. Each public method binds a statement held in its own
 * slot, which Prepare compiles on first use. The method then steps it through Row, Done or Rows,
 * which turn SQLite codes into 1/0/-1 and record failures in last_error_ through Fail. Open must
 * run before any other call, and it first runs Close, which finalises every statement and clears
 * all slots, so a reopened connection compiles them afresh. Transactions are left to the caller
 * through Begin, Commit and Rollback.
 */
#include "server/view_index.h"

#include "base/logger.h"
#include "server/index_query.h"
#include "server/server_paths.h"
#include "store/sqlite_util.h"

namespace tw_server {

namespace {

// Tag passed to the logger with every message of this file.
const char* const kComponent = "server";

// Run on each writable Open: IF NOT EXISTS and INSERT OR IGNORE make it idempotent, so reopening
// keeps last_sync_id and every row. WITHOUT ROWID stores entries, versions and tokens in primary
// key order, so path scans read in key order. contents keeps its rowid, because AUTOINCREMENT
// needs one. The UNIQUE entries_sync index forbids two entries with the same sync id.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta VALUES('last_sync_id', 0), ('schema', 1);"
    "CREATE TABLE IF NOT EXISTS entries(path BLOB PRIMARY KEY, parent BLOB NOT NULL, is_dir INTEGER NOT NULL,"
    " is_removed INTEGER NOT NULL, sync_id INTEGER NOT NULL, max_id INTEGER NOT NULL, size INTEGER NOT NULL,"
    " hash TEXT NOT NULL, mtime INTEGER NOT NULL, exec_bit INTEGER NOT NULL, file_id INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS entries_sync ON entries(sync_id);"
    "CREATE INDEX IF NOT EXISTS entries_parent ON entries(parent, sync_id);"
    "CREATE INDEX IF NOT EXISTS entries_file ON entries(file_id);"
    "CREATE TABLE IF NOT EXISTS versions(path BLOB NOT NULL, sync_id INTEGER NOT NULL, file_id INTEGER NOT NULL,"
    " size INTEGER NOT NULL, hash TEXT NOT NULL, mtime INTEGER NOT NULL, exec_bit INTEGER NOT NULL,"
    " PRIMARY KEY(path, sync_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS versions_file ON versions(file_id);"
    "CREATE TABLE IF NOT EXISTS contents(file_id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL,"
    " size INTEGER NOT NULL, data BLOB);"
    "CREATE INDEX IF NOT EXISTS contents_hash ON contents(hash, size);"
    "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, created INTEGER NOT NULL, used INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, path BLOB NOT NULL, committed INTEGER NOT NULL, held INTEGER NOT NULL,"
    " sync_id INTEGER NOT NULL, max_id INTEGER NOT NULL, is_dir INTEGER NOT NULL, file_id INTEGER NOT NULL,"
    " refer INTEGER NOT NULL, is_delta INTEGER NOT NULL, payload TEXT NOT NULL, payload_size INTEGER NOT NULL,"
    " size INTEGER NOT NULL, hash TEXT NOT NULL, mtime INTEGER NOT NULL, exec_bit INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS tokens_used ON tokens(used);";

// The order here fixes the column indices ReadEntry uses; parent is left out because no reader
// needs it.
#define ENTRY_COLUMNS "path, is_dir, is_removed, sync_id, max_id, size, hash, mtime, exec_bit, file_id"

// Copies one row selected with ENTRY_COLUMNS into `e`, overwriting every field.
void ReadEntry(const Query& q, Entry& e) {
    e.path = q.BytesAt(0);
    e.is_dir = q.BoolAt(1);
    e.is_removed = q.BoolAt(2);
    e.sync_id = q.U64At(3);
    e.max_id = q.U64At(4);
    e.size = q.U64At(5);
    e.hash = q.BytesAt(6);
    e.mtime = q.U64At(7);
    // exec_bit is written as an unsigned 64-bit value and read back as signed, then narrowed to 32
    // bits.
    e.exec_bit = static_cast<uint32_t>(q.I64At(8));
    e.file_id = q.U64At(9);
}

}  // namespace

// Finalises the statements and closes the connection, so a ViewIndex can be dropped while open.
ViewIndex::~ViewIndex() {
    Close();
}

void ViewIndex::Close() {
    // Every prepared statement is finalised, not only the cached ones: a
    // connection with one left cannot close and would stay open for good.
    if (db_) {
        // Each pass asks for the head of the connection's statement list again, because the
        // statement just finalised has left it; the loop ends when the list is empty.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, nullptr)) {
            sqlite3_finalize(s);
        }
        // A failed close is only logged; db_ is cleared below anyway.
        if (sqlite3_close(db_) != SQLITE_OK) TW_ERROR(kComponent, "index: cannot close: %s\n", sqlite3_errmsg(db_));
    }
    db_ = nullptr;
    // Every cached slot must be listed here: a slot left out would keep pointing at a finalised
    // statement, and Prepare would hand it out again after the next Open.
    sqlite3_stmt** all[] = {&get_,
                            &put_,
                            &raise_max_,
                            &next_id_,
                            &last_id_,
                            &live_below_,
                            &live_above_,
                            &scan_range_,
                            &scan_range_live_,
                            &scan_children_,
                            &scan_children_live_,
                            &scan_live_,
                            &get_version_,
                            &push_version_,
                            &old_versions_,
                            &delete_version_,
                            &find_content_,
                            &get_content_,
                            &add_content_,
                            &add_content_id_,
                            &content_data_,
                            &content_ref_,
                            &delete_content_,
                            &content_ids_,
                            &get_token_,
                            &put_token_,
                            &delete_token_,
                            &tokens_before_,
                            &token_count_,
                            &tokens_lru_};
    for (sqlite3_stmt** s : all) *s = nullptr;
}

// Returns -1 so callers can write `return Fail(...)`; Open reads last_error_ to build its own
// error text.
int ViewIndex::Fail(const char* what) {
    last_error_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
    TW_ERROR(kComponent, "index: %s\n", last_error_.c_str());
    return -1;
}

int ViewIndex::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        last_error_ = message ? message : "sqlite3_exec failed";
        sqlite3_free(message);
        TW_ERROR(kComponent, "index: %s\n", last_error_.c_str());
        return -1;
    }
    return 0;
}

// Maps a step to 1 (a row is ready to read), 0 (SQLITE_DONE) or -1 for any other code.
int ViewIndex::Row(Query& q, const char* what) {
    int rc = q.Step();
    if (rc == SQLITE_ROW) return 1;
    return rc == SQLITE_DONE ? 0 : Fail(what);
}

int ViewIndex::Done(Query& q, const char* what) {
    return q.Step() == SQLITE_DONE ? 0 : Fail(what);
}

// A false return from on_row ends the scan with 0; stopping early is not an error.
int ViewIndex::Rows(Query& q, const char* what, const std::function<bool()>& on_row) {
    for (;;) {
        int rc = q.Step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return Fail(what);
        if (!on_row()) return 0;
    }
}

// A slot is compiled once per connection; SQLITE_PREPARE_PERSISTENT tells SQLite the statement is
// long-lived. On failure the slot is set back to null so the next call tries again, and the SQL
// text itself becomes the error message.
sqlite3_stmt* ViewIndex::Prepare(sqlite3_stmt*& slot, const char* sql) {
    if (slot == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
        Fail(sql);
        slot = nullptr;
    }
    return slot;
}

int ViewIndex::Open(const std::string& file, bool durable, bool read_only, std::string& error) {
    // Dropping any earlier connection first lets Open be called again on the same object.
    Close();
    int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // NOMUTEX turns off SQLite's locking on this connection; the owner serialises calls. db_ stays
    // null only when SQLite could not allocate a handle, hence the out of memory text.
    if (sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = std::string("cannot open ") + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return -1;
    }
    // Waits up to 10 000 ms for another connection's lock before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    if (!read_only) {
        std::string pragmas =
            std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + (durable ? "FULL" : "OFF") + ";";
        if (Exec(pragmas.c_str()) != 0 || Exec(kSchema) != 0) {
            error = "cannot set up " + file + ": " + last_error_;
            Close();
            return -1;
        }
    }
    return 0;
}

// IMMEDIATE takes the write lock now, so a write later in the transaction cannot fail with a busy
// error when it upgrades from a read lock.
int ViewIndex::Begin() {
    return Exec("BEGIN IMMEDIATE");
}

// A deferred BEGIN: in WAL mode the read snapshot is fixed by the first read inside it.
int ViewIndex::BeginRead() {
    return Exec("BEGIN");
}

int ViewIndex::Commit() {
    return Exec("COMMIT");
}

void ViewIndex::Rollback() {
    // Only rolls back when a transaction is really open, so calling it after a failed Begin or a
    // failed COMMIT that SQLite already undid logs nothing.
    if (db_ && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
}

// Returns Row's result as is: 1 with `entry` filled, 0 leaving `entry` untouched, or -1.
int ViewIndex::Get(const std::string& path, Entry& entry) {
    Query q(Prepare(get_, "SELECT " ENTRY_COLUMNS " FROM entries WHERE path = ?1"));
    if (!q) return -1;
    q.Blob(1, path);
    int found = Row(q, "get entry");
    if (found == 1) ReadEntry(q, entry);
    return found;
}

// INSERT OR REPLACE rewrites the whole row for the path, and parent is always derived from the
// path. A conflict on the unique sync id also deletes the other path's row, so each sync id should
// come from NextSyncId.
int ViewIndex::Put(const Entry& e) {
    Query q(Prepare(put_,
                    "INSERT OR REPLACE INTO entries(path, parent, is_dir, is_removed, sync_id, max_id, size,"
                    " hash, mtime, exec_bit, file_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    if (!q) return -1;
    q.Blob(1, e.path).Blob(2, ParentOf(e.path)).Bool(3, e.is_dir).Bool(4, e.is_removed);
    q.U64(5, e.sync_id).U64(6, e.max_id).U64(7, e.size).Text(8, e.hash);
    q.U64(9, e.mtime).U64(10, e.exec_bit).U64(11, e.file_id);
    return Done(q, "put entry");
}

// The `max_id < ?2` test keeps the value from going down: with max_id 7, id 5 changes nothing and
// id 9 stores 9. A missing path also returns 0.
int ViewIndex::RaiseMaxId(const std::string& path, uint64_t id) {
    Query q(Prepare(raise_max_, "UPDATE entries SET max_id = ?2 WHERE path = ?1 AND max_id < ?2"));
    if (!q) return -1;
    q.Blob(1, path).U64(2, id);
    return Done(q, "raise max id");
}

// Raises and reads the counter in one statement: a stored 41 yields 42. Done then steps the
// statement to its end. The meta row comes from kSchema, so an empty result is a failure.
int ViewIndex::NextSyncId(uint64_t& id) {
    Query q(Prepare(next_id_, "UPDATE meta SET value = value + 1 WHERE key = 'last_sync_id' RETURNING value"));
    if (!q) return -1;
    if (q.Step() != SQLITE_ROW) return Fail("next sync id");
    id = q.U64At(0);
    return Done(q, "next sync id");
}

int ViewIndex::LastSyncId(uint64_t& id) {
    Query q(Prepare(last_id_, "SELECT value FROM meta WHERE key = 'last_sync_id'"));
    if (!q) return -1;
    if (q.Step() != SQLITE_ROW) return Fail("last sync id");
    id = q.U64At(0);
    return 0;
}

// One Entry is reused for every row, so `visit` must copy it to keep it past its call.
int ViewIndex::ReadEntries(Query& q, const std::function<bool(const Entry&)>& visit) {
    Entry e;
    return Rows(q, "scan entries", [&] {
        ReadEntry(q, e);
        return visit(e);
    });
}

// Results are appended to `out`, which is not cleared first. The folder's own row may fall inside
// the range, so it is skipped here.
int ViewIndex::LiveBelow(const std::string& folder, std::vector<Entry>& out) {
    Query q(Prepare(live_below_, "SELECT " ENTRY_COLUMNS
                                 " FROM entries WHERE path >= ?1 AND path < ?2 AND is_removed = 0"
                                 " ORDER BY path"));
    if (!q) return -1;
    std::string lower, upper;
    BelowRange(folder, lower, upper);
    q.Blob(1, lower).Blob(2, upper);
    return ReadEntries(q, [&](const Entry& e) {
        if (e.path != folder) out.push_back(e);
        return true;
    });
}

// Returns Row's 1/0/-1; LIMIT 1 stops at the first match, and ?4 excludes the folder's own row.
int ViewIndex::HasLiveBelowAbove(const std::string& folder, uint64_t id) {
    Query q(Prepare(live_above_,
                    "SELECT 1 FROM entries WHERE path >= ?1 AND path < ?2 AND is_removed = 0 AND sync_id > ?3"
                    " AND path != ?4 LIMIT 1"));
    if (!q) return -1;
    std::string lower, upper;
    BelowRange(folder, lower, upper);
    q.Blob(1, lower).Blob(2, upper).U64(3, id).Blob(4, folder);
    return Row(q, "live below");
}

// Parameter ?1 is always `from`. In the recursive form ?2 and ?3 are the range bounds; in the
// child form ?2 is the parent path.
int ViewIndex::ScanChanges(const std::string& folder, bool recursive, uint64_t from, bool live_only,
                           const std::function<bool(const Entry&)>& visit) {
    sqlite3_stmt* s;
    if (recursive) {
        // The sync id index gives the order without sorting the sub-tree;
        // the path range only filters.
        s = live_only ? Prepare(scan_range_live_, "SELECT " ENTRY_COLUMNS
                                                  " FROM entries INDEXED BY entries_sync WHERE sync_id > ?1"
                                                  " AND path > ?2 AND path < ?3 AND is_removed = 0 ORDER BY sync_id")
                      : Prepare(scan_range_, "SELECT " ENTRY_COLUMNS
                                             " FROM entries INDEXED BY entries_sync WHERE sync_id > ?1"
                                             " AND path > ?2 AND path < ?3 ORDER BY sync_id");
    } else {
        // The entries_parent index is ordered by parent, then sync_id, which matches this filter
        // and its ordering.
        s = live_only ? Prepare(scan_children_live_, "SELECT " ENTRY_COLUMNS
                                                     " FROM entries WHERE parent = ?2 AND sync_id > ?1"
                                                     " AND is_removed = 0 ORDER BY sync_id")
                      : Prepare(scan_children_, "SELECT " ENTRY_COLUMNS
                                                " FROM entries WHERE parent = ?2 AND sync_id > ?1 ORDER BY sync_id");
    }
    Query q(s);
    if (!q) return -1;
    q.U64(1, from);
    if (recursive) {
        std::string lower, upper;
        BelowRange(folder, lower, upper);
        q.Blob(2, lower).Blob(3, upper);
    } else {
        q.Blob(2, folder);
    }
    return ReadEntries(q, visit);
}

// Walks the whole table in primary key order, which is byte-wise path order.
int ViewIndex::ScanLive(const std::function<bool(const Entry&)>& visit) {
    Query q(Prepare(scan_live_, "SELECT " ENTRY_COLUMNS " FROM entries WHERE is_removed = 0 ORDER BY path"));
    if (!q) return -1;
    return ReadEntries(q, visit);
}

// Returns 1 with `out` filled, 0 leaving `out` untouched, or -1.
int ViewIndex::GetVersion(const std::string& path, uint64_t sync_id, Version& out) {
    Query q(Prepare(get_version_,
                    "SELECT sync_id, file_id, size, hash, mtime, exec_bit FROM versions"
                    " WHERE path = ?1 AND sync_id = ?2"));
    if (!q) return -1;
    q.Blob(1, path).U64(2, sync_id);
    int found = Row(q, "get version");
    if (found == 1) {
        out.sync_id = q.U64At(0);
        out.file_id = q.U64At(1);
        out.size = q.U64At(2);
        out.hash = q.BytesAt(3);
        out.mtime = q.U64At(4);
        out.exec_bit = static_cast<uint32_t>(q.I64At(5));
    }
    return found;
}

// Keyed by (path, sync_id): pushing the same version again replaces its row.
int ViewIndex::PushVersion(const std::string& path, const Version& v) {
    Query q(Prepare(push_version_,
                    "INSERT OR REPLACE INTO versions(path, sync_id, file_id, size, hash,"
                    " mtime, exec_bit) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    if (!q) return -1;
    q.Blob(1, path).U64(2, v.sync_id).U64(3, v.file_id).U64(4, v.size).Text(5, v.hash);
    q.U64(6, v.mtime).U64(7, v.exec_bit);
    return Done(q, "push version");
}

// Rows are listed newest first and deleted only after the listing block ends, so no delete runs
// while that query is still stepping. With sync ids 9, 7, 5, 3, 1 and keep 2, versions 9 and 7
// stay, and the file ids of 5, 3 and 1 are appended to `dropped`.
int ViewIndex::TrimVersions(const std::string& path, uint32_t keep, std::vector<uint64_t>& dropped) {
    std::vector<std::pair<uint64_t, uint64_t>> old;  // sync id, file id
    {
        Query q(Prepare(old_versions_, "SELECT sync_id, file_id FROM versions WHERE path = ?1 ORDER BY sync_id DESC"));
        if (!q) return -1;
        q.Blob(1, path);
        uint32_t seen = 0;
        int listed = Rows(q, "list versions", [&] {
            if (++seen > keep) old.emplace_back(q.U64At(0), q.U64At(1));
            return true;
        });
        if (listed != 0) return listed;
    }
    // One cached delete statement is re-bound for each dropped version.
    sqlite3_stmt* d = Prepare(delete_version_, "DELETE FROM versions WHERE path = ?1 AND sync_id = ?2");
    if (!d) return -1;
    for (auto& [sync_id, file_id] : old) {
        Query q(d);
        q.Blob(1, path).U64(2, sync_id);
        if (Done(q, "drop version") != 0) return -1;
        // A dropped file id can still be named elsewhere; ContentReferenced tells whether its blob
        // is still in use.
        dropped.push_back(file_id);
    }
    return 0;
}

int ViewIndex::DropVersions(const std::string& path, std::vector<uint64_t>& dropped) {
    return TrimVersions(path, 0, dropped);
}

// Several rows may share a hash and size; LIMIT 1 returns one of them.
int ViewIndex::FindContent(const std::string& hash, uint64_t size, uint64_t& file_id) {
    Query q(Prepare(find_content_, "SELECT file_id FROM contents WHERE hash = ?1 AND size = ?2 LIMIT 1"));
    if (!q) return -1;
    q.Text(1, hash).U64(2, size);
    int found = Row(q, "find content");
    if (found == 1) file_id = q.U64At(0);
    return found;
}

int ViewIndex::GetContent(uint64_t file_id, std::string& hash, uint64_t& size) {
    Query q(Prepare(get_content_, "SELECT hash, size FROM contents WHERE file_id = ?1"));
    if (!q) return -1;
    q.U64(1, file_id);
    int found = Row(q, "get content");
    if (found == 1) {
        hash = q.BytesAt(0);
        size = q.U64At(1);
    }
    return found;
}

// file_id is the table's INTEGER PRIMARY KEY, so SQLite's last insert rowid is the id just given
// out, and AUTOINCREMENT keeps it above every id used before.
int ViewIndex::AddContent(const std::string& hash, uint64_t size, uint64_t& file_id) {
    Query q(Prepare(add_content_, "INSERT INTO contents(hash, size) VALUES(?1, ?2)"));
    if (!q) return -1;
    q.Text(1, hash).U64(2, size);
    if (Done(q, "add content") != 0) return -1;
    file_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return 0;
}

// An id already in the table breaks the primary key and returns -1. An id above the stored
// sequence raises sqlite_sequence, so later AddContent calls allocate above it.
int ViewIndex::AddContentWithId(uint64_t file_id, const std::string& hash, uint64_t size, const std::string* data) {
    Query q(Prepare(add_content_id_, "INSERT INTO contents(file_id, hash, size, data) VALUES(?1, ?2, ?3, ?4)"));
    if (!q) return -1;
    q.U64(1, file_id).Text(2, hash).U64(3, size);
    // An empty blob, not NULL: NULL means the bytes are in a file.
    if (data != nullptr) q.Blob(4, *data);
    return Done(q, "add content");
}

// The `data IS NOT NULL` filter makes a file-backed blob and an unknown id both return 0.
int ViewIndex::GetContentData(uint64_t file_id, std::string& data) {
    Query q(Prepare(content_data_, "SELECT data FROM contents WHERE file_id = ?1 AND data IS NOT NULL"));
    if (!q) return -1;
    q.U64(1, file_id);
    int found = Row(q, "content data");
    if (found == 1) data = q.BytesAt(0);
    return found;
}

// This statement is prepared for the call and finalised before returning, so it uses no cached
// slot.
int ViewIndex::HighestContentId(uint64_t& file_id) {
    sqlite3_stmt* s = nullptr;
    // AUTOINCREMENT keeps the highest id ever used in sqlite_sequence, so an
    // id is never given twice even after its row went.
    if (sqlite3_prepare_v2(db_,
                           "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'contents'), 0),"
                           " coalesce((SELECT max(file_id) FROM contents), 0))",
                           -1, &s, nullptr) != SQLITE_OK) {
        return Fail("highest content id");
    }
    int rc;
    {
        Query q(s);
        rc = q.Step();
        if (rc == SQLITE_ROW) file_id = q.U64At(0);
    }
    sqlite3_finalize(s);
    return rc == SQLITE_ROW ? 0 : Fail("highest content id");
}

// A tombstone's file_id does not count, but any version does. The query always yields exactly one
// row, so anything other than a row is an error.
int ViewIndex::ContentReferenced(uint64_t file_id) {
    Query q(Prepare(content_ref_,
                    "SELECT EXISTS(SELECT 1 FROM entries WHERE file_id = ?1 AND is_removed = 0)"
                    " OR EXISTS(SELECT 1 FROM versions WHERE file_id = ?1)"));
    if (!q) return -1;
    q.U64(1, file_id);
    if (q.Step() != SQLITE_ROW) return Fail("content referenced");
    return q.BoolAt(0) ? 1 : 0;
}

// Removes only the row; a content file named by the same id is not touched here.
int ViewIndex::DeleteContent(uint64_t file_id) {
    Query q(Prepare(delete_content_, "DELETE FROM contents WHERE file_id = ?1"));
    if (!q) return -1;
    q.U64(1, file_id);
    return Done(q, "delete content");
}

// Ids are added to `out` without clearing it first.
int ViewIndex::ContentIds(std::set<uint64_t>& out) {
    Query q(Prepare(content_ids_, "SELECT file_id FROM contents"));
    if (!q) return -1;
    return Rows(q, "content ids", [&] {
        out.insert(q.U64At(0));
        return true;
    });
}

// Column order fixes ReadToken's indices and PutToken's parameter numbers: parameter n is column n
// - 1.
#define TOKEN_COLUMNS                                                                                       \
    "token, created, used, kind, path, committed, held, sync_id, max_id, is_dir, file_id, refer, is_delta," \
    " payload, payload_size, size, hash, mtime, exec_bit"

namespace {

void ReadToken(const Query& q, TokenRecord& t) {
    t.token = q.BytesAt(0);
    t.created = q.I64At(1);
    t.used = q.I64At(2);
    // The stored integer is cast to TokenKind without a range check.
    t.kind = static_cast<TokenKind>(q.IntAt(3));
    t.path = q.BytesAt(4);
    t.committed = q.BoolAt(5);
    t.held = q.U64At(6);
    t.sync_id = q.U64At(7);
    t.max_id = q.U64At(8);
    t.is_dir = q.BoolAt(9);
    t.file_id = q.U64At(10);
    t.refer = q.BoolAt(11);
    t.is_delta = q.BoolAt(12);
    t.payload = q.BytesAt(13);
    t.payload_size = q.U64At(14);
    t.size = q.U64At(15);
    t.hash = q.BytesAt(16);
    t.mtime = q.U64At(17);
    t.exec_bit = static_cast<uint32_t>(q.I64At(18));
}

}  // namespace

int ViewIndex::GetToken(const std::string& token, TokenRecord& out) {
    Query q(Prepare(get_token_, "SELECT " TOKEN_COLUMNS " FROM tokens WHERE token = ?1"));
    if (!q) return -1;
    q.Text(1, token);
    int found = Row(q, "get token");
    if (found == 1) ReadToken(q, out);
    return found;
}

// Any change, even only `used`, rewrites the whole row keyed by the token.
int ViewIndex::PutToken(const TokenRecord& t) {
    Query q(Prepare(put_token_, "INSERT OR REPLACE INTO tokens(" TOKEN_COLUMNS
                                ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,"
                                " ?15, ?16, ?17, ?18, ?19)"));
    if (!q) return -1;
    q.Text(1, t.token).I64(2, t.created).I64(3, t.used).Int(4, static_cast<int>(t.kind)).Blob(5, t.path);
    q.Bool(6, t.committed).U64(7, t.held).U64(8, t.sync_id).U64(9, t.max_id).Bool(10, t.is_dir);
    q.U64(11, t.file_id).Bool(12, t.refer).Bool(13, t.is_delta).Text(14, t.payload).U64(15, t.payload_size);
    q.U64(16, t.size).Text(17, t.hash).U64(18, t.mtime).U64(19, t.exec_bit);
    return Done(q, "put token");
}

int ViewIndex::DeleteToken(const std::string& token) {
    Query q(Prepare(delete_token_, "DELETE FROM tokens WHERE token = ?1"));
    if (!q) return -1;
    q.Text(1, token);
    return Done(q, "delete token");
}

// `used < before` is strict; rows come oldest first and are appended to `out`.
int ViewIndex::TokensUsedBefore(int64_t before, std::vector<TokenRecord>& out) {
    Query q(Prepare(tokens_before_, "SELECT " TOKEN_COLUMNS " FROM tokens WHERE used < ?1 ORDER BY used"));
    if (!q) return -1;
    q.I64(1, before);
    return ReadTokens(q, out, "old tokens");
}

int ViewIndex::LeastRecentlyUsedTokens(size_t limit, std::vector<TokenRecord>& out) {
    Query q(Prepare(tokens_lru_, "SELECT " TOKEN_COLUMNS " FROM tokens ORDER BY used LIMIT ?1"));
    if (!q) return -1;
    // SQLite's LIMIT takes a signed integer, hence the cast.
    q.I64(1, static_cast<int64_t>(limit));
    return ReadTokens(q, out, "least recently used tokens");
}

// Rows are appended, so entries already in `out` remain.
int ViewIndex::ReadTokens(Query& q, std::vector<TokenRecord>& out, const char* what) {
    return Rows(q, what, [&] {
        out.emplace_back();
        ReadToken(q, out.back());
        return true;
    });
}

// count(*) always returns one row, even when the table is empty.
int ViewIndex::TokenCount(uint64_t& count) {
    Query q(Prepare(token_count_, "SELECT count(*) FROM tokens"));
    if (!q) return -1;
    if (q.Step() != SQLITE_ROW) return Fail("count tokens");
    count = q.U64At(0);
    return 0;
}

int ViewIndex::IntegrityCheck(std::string& result) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr) != SQLITE_OK) return Fail("integrity check");
    result.clear();
    {
        Query q(s);
        while (q.Step() == SQLITE_ROW) {
            if (!result.empty()) result += "\n";
            result += q.BytesAt(0);
        }
    }
    // Like HighestContentId, this statement is finalised here rather than cached.
    sqlite3_finalize(s);
    return 0;
}

}  // namespace tw_server
