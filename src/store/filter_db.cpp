/*
 * Holds each session's sync filters, filter resume conditions and filtered local events, plus a
 * small config table, in one SQLite database behind a process-wide FilterDB. initialize() opens
 * the single connection m_db and destroy() closes it. Every public method holds m_db_mutex for its
 * whole run, so calls from different threads run one at a time. Most methods build SQL text with
 * sqlite3_mprintf and pass it to execChange() for changes or to query() for reads, whose per-row
 * callback fills the caller's output. rmLocalFilteredEventByPath instead keeps a prepared
 * statement until destroy().
 */
#include "store/filter_db.h"

#include <cinttypes>
#include <cstdlib>

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

constexpr const char* kLog = "filter_db_debug";
// Milliseconds a call waits on a database locked by another connection before failing with
// SQLITE_BUSY: five minutes.
constexpr int kBusyTimeoutMs = 300000;

// Tables and indexes are created only if missing and 'version' is written only if absent, so
// running this on an existing file keeps its data. If a statement inside BEGIN...COMMIT fails,
// sqlite3_exec stops with the transaction open, and initialize() then closes the connection, which
// rolls it back. The ON CONFLICT IGNORE keys make a duplicate filter insert succeed without
// touching the existing row.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS white_list_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_range_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE IF NOT EXISTS filter_resume_table (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS filtered_local_event_table (sess_id INTEGER NOT NULL, file_type INTEGER NOT NULL, "
    "is_exist INTEGER NOT NULL, path TEXT NOT NULL, sync_id NUMERIC NOT NULL, file_size NUMERIC NOT NULL, "
    "file_mod_time NUMERIC NOT NULL, file_checksum TEXT NOT NULL, base_name TEXT NOT NULL, "
    "win_hash TEXT DEFAULT NULL, mac_hash TEXT DEFAULT NULL, linux_hash TEXT DEFAULT NULL, "
    "corv_hash TEXT DEFAULT NULL, inode INTEGER, filtered_type NUMERIC NOT NULL, primary key (sess_id, path));"
    "CREATE INDEX IF NOT EXISTS white_list_table_sess_id_idx ON white_list_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS white_list_table_type_idx ON white_list_table(filter_type);"
    "CREATE INDEX IF NOT EXISTS white_list_table_desc_idx ON white_list_table(filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_table_sess_id_idx ON filter_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_table_type_idx ON filter_table(filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_table_desc_idx ON filter_table(filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_sess_id_idx ON filter_range_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_type_idx ON filter_range_table(filter_type);"
    "CREATE INDEX IF NOT EXISTS filter_range_table_desc_idx ON filter_range_table(filter_desc);"
    "CREATE INDEX IF NOT EXISTS filter_resume_table_sess_id_idx ON filter_resume_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_sess_id_idx ON filtered_local_event_table(sess_id);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_path_idx ON filtered_local_event_table(path);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_filtered_type_idx "
    "ON filtered_local_event_table(filtered_type);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_file_size_idx ON filtered_local_event_table(file_size);"
    "CREATE INDEX IF NOT EXISTS filtered_local_event_table_base_name_idx ON filtered_local_event_table(base_name);"
    "INSERT or IGNORE into config_table values ('version', 2);"
    "COMMIT;";

// Logged when sqlite3_mprintf returns NULL, which it does when it cannot allocate the text.
constexpr const char* kMprintfFailed = "FilterDB: Failed to sqlite3_mprintf.\n";

}  // namespace

// The instance is a function-local static, so this runs at program exit and closes the database if
// it is still open.
FilterDB::~FilterDB() {
    destroy();
}

FilterDB& FilterDB::getInstance() {
    // Built on the first call; C++ runs this construction once even when first calls come from
    // several threads.
    static FilterDB instance;
    return instance;
}

// Takes the mutex, so the answer reflects any initialize() or destroy() that finished before it.
bool FilterDB::isOpen() {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return m_db != nullptr;
}

// While a database is open this is a no-op returning 0, even for a different path, which is
// ignored; switching files needs destroy() first.
int FilterDB::initialize(const ustring& path) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    if (m_db) {
        TW_INFO(kLog, "FilterDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "FilterDB: Failed to open database at '%s'. [%d] %s\n", path.c_str(), rc,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // sqlite3_open may return a handle even on failure, so it is closed either way; closing
        // NULL does nothing.
        sqlite3_close_v2(db);
        return -1;
    }
    char* err = nullptr;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const char* text = err ? err : sqlite3_errstr(rc);
        TW_ERROR(kLog, "FilterDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str(), rc, text);
        TW_ERROR(kLog, "FilterDB init fail %s\n", text);
        sqlite3_free(err);
        sqlite3_close_v2(db);
        return -1;
    }
    // Set only after the schema ran, so a locked file makes the schema fail at once instead of
    // waiting.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // m_db is set only after full success, so isOpen() never reports a connection whose schema
    // failed.
    m_db = db;
    m_filter_db_path = path;
    TW_INFO(kLog, "FilterDB has been initialized with location '%s'\n", path.c_str());
    return 0;
}

void FilterDB::destroy() {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    if (!m_db) {
        TW_INFO(kLog, "FilterDB has been deinitialzed (no-op)\n");
        return;
    }
    // The cached statement belongs to m_db and is finalized first; otherwise sqlite3_close_v2
    // would keep the connection alive until it is. Clearing the pointer lets the next initialize()
    // prepare a new one on the new connection.
    sqlite3_finalize(m_rm_local_filtered);
    m_rm_local_filtered = nullptr;
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_filter_db_path.clear();
    TW_INFO(kLog, "FilterDB has been deinitialzed\n");
}

// Runs one formatted change statement (taking ownership of `sql`) under the
// held mutex.
int FilterDB::execChange(const char* op, const char* mprintf_error, char* sql_text) {
    tw_store::SqlText sql(sql_text);
    if (!sql) {
        TW_ERROR(kLog, "%s", mprintf_error);
        return -1;
    }
    TW_DEBUG(kLog, "%s sql : %s\n", op, sql.get());
    if (!m_db) {
        TW_ERROR(kLog, "FilterDB %s fail: %s (%d).\n", op, "database is not open", SQLITE_MISUSE);
        return -1;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.get(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const char* text = err ? err : sqlite3_errstr(rc);
        // setConfigItem keeps its own log wording; every other op uses the "FilterDB <op> fail"
        // form.
        if (std::string(op) == "setConfigItem") {
            TW_ERROR(kLog, "setConfigItem fail: %s (%d).\n", text, rc);
        } else {
            TW_ERROR(kLog, "FilterDB %s fail: %s (%d).\n", op, text, rc);
        }
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

// Runs one formatted query (taking ownership of `sql`) under the held mutex,
// calling `row` for each result row.
int FilterDB::query(const char* op, char* sql_text, const std::function<void(sqlite3_stmt*)>& row) {
    tw_store::SqlText sql(sql_text);
    if (!sql) {
        TW_ERROR(kLog, "%s", kMprintfFailed);
        return -1;
    }
    TW_DEBUG(kLog, "%s sql : %s\n", op, sql.get());
    if (!m_db) {
        TW_ERROR(kLog, "%s failed : %s (%d).\n", op, "database is not open", SQLITE_MISUSE);
        return -1;
    }
    tw_store::Statement stmt;
    int rc = stmt.prepare(m_db, sql.get());
    if (rc != SQLITE_OK) {
        TW_ERROR(kLog, "%s failed : %s (%d).\n", op, sqlite3_errmsg(m_db), rc);
        return -1;
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// %Q quotes the text and doubles its single quotes, so filter_desc goes in as one SQL string
// literal. A second insert with the same session, type and text is ignored, and the first sync_id
// stays.
int FilterDB::setFilter(uint64_t sess_id, uint64_t sync_id, int filter_type, const ustring& filter_desc) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("setFilter", kMprintfFailed,
                      sqlite3_mprintf("INSERT INTO filter_table  (sess_id, sync_id, filter_type, filter_desc) "
                                      "VALUES (%" PRIu64 ", %" PRIu64 ", %d, %Q)",
                                      sess_id, sync_id, filter_type, filter_desc.c_str()));
}

// Deletes the one matching filter; no match still returns 0.
int FilterDB::rmFilter(uint64_t sess_id, int filter_type, const ustring& filter_desc) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("rmFilter", kMprintfFailed,
                      sqlite3_mprintf("DELETE FROM filter_table WHERE (sess_id = %" PRIu64
                                      " AND filter_type = %d AND filter_desc = %Q)",
                                      sess_id, filter_type, filter_desc.c_str()));
}

// Same as setFilter, but on the white list, with its own log text when the SQL cannot be built.
int FilterDB::setWhiteListFilter(uint64_t sess_id, uint64_t sync_id, int filter_type, const ustring& filter_desc) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("setWhiteListFilter", "FilterDB: Failed to setWhiteListFilter sqlite3_mprintf.\n",
                      sqlite3_mprintf("INSERT INTO white_list_table  (sess_id, sync_id, filter_type, filter_desc) "
                                      "VALUES (%" PRIu64 ", %" PRIu64 ", %d, %Q)",
                                      sess_id, sync_id, filter_type, filter_desc.c_str()));
}

// Removes the matching white-list entry; no match still returns 0.
int FilterDB::rmWhiteListFilter(uint64_t sess_id, int filter_type, const ustring& filter_desc) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("rmWhiteListFilter", "FilterDB: Failed to rmWhiteListFilter sqlite3_mprintf.\n",
                      sqlite3_mprintf("DELETE FROM white_list_table WHERE (sess_id = %" PRIu64
                                      " AND filter_type = %d AND filter_desc = %Q)",
                                      sess_id, filter_type, filter_desc.c_str()));
}

// The size goes in as a number into the TEXT column filter_desc, which stores it as its decimal
// text. Since filter_desc is part of the key, a session can hold several sizes, and getSizeFilter
// returns only the first row it finds.
int FilterDB::setSizeFilter(uint64_t sess_id, uint64_t sync_id, uint64_t size) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("setSizeFilter", kMprintfFailed,
                      sqlite3_mprintf("INSERT INTO filter_range_table  (sess_id, sync_id, filter_type, filter_desc) "
                                      "VALUES (%" PRIu64 ", %" PRIu64 ", %d, %" PRIu64 ")",
                                      sess_id, sync_id, static_cast<int>(FILTER_TYPE_SIZE), size));
}

// The WHERE compares the text column with a numeric literal; SQLite applies the column's text
// affinity to the literal, so 1024 matches a stored "1024". If new_size already exists for the
// session, the key's IGNORE rule skips the row, which keeps orig_size, and 0 is still returned.
int FilterDB::updateSizeFilter(uint64_t sess_id, uint64_t orig_size, uint64_t new_size) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("updateSizeFilter", kMprintfFailed,
                      sqlite3_mprintf("UPDATE filter_range_table SET filter_desc = %" PRIu64 " WHERE sess_id = %" PRIu64
                                      " AND filter_type = %d AND filter_desc = %" PRIu64,
                                      new_size, sess_id, static_cast<int>(FILTER_TYPE_SIZE), orig_size));
}

// Removes the size entry of that value; 0 even when none matched.
int FilterDB::rmSizeFilter(uint64_t sess_id, uint64_t size) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("rmSizeFilter", kMprintfFailed,
                      sqlite3_mprintf("DELETE FROM filter_range_table WHERE sess_id = %" PRIu64
                                      " AND filter_type = %d AND filter_desc = %" PRIu64 ";",
                                      sess_id, static_cast<int>(FILTER_TYPE_SIZE), size));
}

// finfo is written only when the query succeeds and found at least one row; the first row wins and
// later ones are skipped. Returns 0 whether or not a row was found.
int FilterDB::getSizeFilter(uint64_t sess_id, FilterInfo& finfo) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    bool found = false;
    FilterInfo first;
    int rc = query("getSizeFilter",
                   sqlite3_mprintf("SELECT filter_desc, sync_id FROM filter_range_table WHERE sess_id = %" PRIu64
                                   " AND filter_type = %d;",
                                   sess_id, static_cast<int>(FILTER_TYPE_SIZE)),
                   [&](sqlite3_stmt* stmt) {
                       if (found) return;
                       found = true;
                       first.filter_desc = tw_store::column_text(stmt, 0);
                       first.sync_id = tw_store::column_u64(stmt, 1);
                   });
    if (rc == 0 && found) finfo = first;
    return rc;
}

namespace {

// Sorts one (type, sync_id, desc) row into info. Black rows go by type into black_size (the last
// one wins), black_name, black_prefix or black_ext. White rows accept only FILTER_TYPE_EXT. Any
// other type is logged and dropped without failing the query.
void add_filter_row(sqlite3_stmt* stmt, SelectiveSyncInfo& info, bool white) {
    int type = sqlite3_column_int(stmt, 0);
    FilterInfo f;
    f.sync_id = tw_store::column_u64(stmt, 1);
    f.filter_desc = tw_store::column_text(stmt, 2);
    if (white) {
        if (type == FILTER_TYPE_EXT) {
            info.white_ext.insert(f);
            return;
        }
    } else {
        switch (type) {
            case FILTER_TYPE_SIZE:
                info.black_size = f;
                return;
            case FILTER_TYPE_NAME:
                info.black_name.insert(f);
                return;
            case FILTER_TYPE_PREFIX:
                info.black_prefix.insert(f);
                return;
            case FILTER_TYPE_EXT:
                info.black_ext.insert(f);
                return;
            default:
                break;
        }
    }
    TW_ERROR(kLog, "Unknow filter_type: %d\n", type);
}

}  // namespace

// Reads the black filters of filter_table and filter_range_table in one UNION ALL query, so size
// filters reach add_filter_row with the others. info is added to, not cleared first.
int FilterDB::ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return query("ConvertFilterDBToSelectiveSyncInfo",
                 sqlite3_mprintf("SELECT filter_type, sync_id, filter_desc FROM filter_table WHERE sess_id = %" PRIu64
                                 "  UNION ALL SELECT filter_type, sync_id, filter_desc FROM filter_range_table "
                                 "WHERE sess_id = %" PRIu64 ";",
                                 sess_id, sess_id),
                 [&](sqlite3_stmt* stmt) { add_filter_row(stmt, info, false); });
}

// Reads the session's white-list rows; only extension filters end up in info.white_ext.
int FilterDB::ConvertWhiteFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return query(
        "ConvertWhiteFilterDBToSelectiveSyncInfo",
        sqlite3_mprintf("SELECT filter_type, sync_id, filter_desc FROM white_list_table WHERE sess_id = %" PRIu64 ";",
                        sess_id),
        [&](sqlite3_stmt* stmt) { add_filter_row(stmt, info, true); });
}

// row_id is read with sqlite3_last_insert_rowid while m_db_mutex is still held, so no other insert
// through this connection can come between. row_id is untouched on failure. The table has no
// unique key, so the same condition inserted twice gives two rows.
int FilterDB::setResumeCondition(const ResumeCondition& r, uint64_t& row_id) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    int rc = execChange("setResumeCondition", kMprintfFailed,
                        sqlite3_mprintf("INSERT INTO filter_resume_table (sess_id, sync_id, filter_type, filter_desc) "
                                        "VALUES (%" PRIu64 ", %" PRIu64 ", %d, %Q);",
                                        r.sess_id, r.sync_id, r.filter_type, r.filter_desc.c_str()));
    if (rc == 0) row_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    return rc;
}

// Appends (id, condition) pairs to list without clearing it; a failing step returns -1 with the
// rows read so far already appended.
int FilterDB::getResumeConditionsBySession(uint64_t sess_id, ResumeConditionList& list) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return query("getResumeConditionsBySession",
                 sqlite3_mprintf("SELECT id, sync_id, filter_type, filter_desc FROM filter_resume_table "
                                 "WHERE sess_id = %" PRIu64 ";",
                                 sess_id),
                 [&](sqlite3_stmt* stmt) {
                     ResumeCondition r;
                     r.sess_id = sess_id;
                     r.sync_id = tw_store::column_u64(stmt, 1);
                     r.filter_type = sqlite3_column_int(stmt, 2);
                     r.filter_desc = tw_store::column_text(stmt, 3);
                     list.emplace_back(tw_store::column_u64(stmt, 0), r);
                 });
}

// 1 with row_id and r filled from one row of the table, 0 when the table is empty (both
// untouched), -1 on failure. With no ORDER BY, SQLite picks which row comes back.
int FilterDB::getResumeCondition(uint64_t& row_id, ResumeCondition& r) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    bool found = false;
    int rc = query("getResumeCondition",
                   sqlite3_mprintf("SELECT id, sess_id, sync_id, filter_type, filter_desc FROM filter_resume_table "
                                   "LIMIT 1;"),
                   [&](sqlite3_stmt* stmt) {
                       found = true;
                       row_id = tw_store::column_u64(stmt, 0);
                       r.sess_id = tw_store::column_u64(stmt, 1);
                       r.sync_id = tw_store::column_u64(stmt, 2);
                       r.filter_type = sqlite3_column_int(stmt, 3);
                       r.filter_desc = tw_store::column_text(stmt, 4);
                   });
    if (rc != 0) return -1;
    return found ? 1 : 0;
}

// Changes the row with that id; 0 even when no row has it.
int FilterDB::updateResumeSyncId(uint64_t row_id, uint64_t sync_id) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("updateResumeSyncId", kMprintfFailed,
                      sqlite3_mprintf("UPDATE filter_resume_table SET sync_id = %" PRIu64 " WHERE id = %" PRIu64 ";",
                                      sync_id, row_id));
}

// Deletes the row with that id; 0 even when none exists.
int FilterDB::rmResumeCondition(uint64_t row_id) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("rmResumeCondition", kMprintfFailed,
                      sqlite3_mprintf("DELETE FROM filter_resume_table WHERE id = %" PRIu64 ";", row_id));
}

// (sess_id, path) is the key, so a new event for a path replaces the stored one whole.
// file_mod_time is written with %u, and read_local_event reads it back as 32 bits.
int FilterDB::setLocalFilteredEvent(const FilterLocalEvent& e) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange(
        "setLocalFilteredEvent", kMprintfFailed,
        sqlite3_mprintf("INSERT OR REPLACE INTO filtered_local_event_table  (sess_id, file_type, is_exist, sync_id, "
                        "path, file_size, file_mod_time, file_checksum, base_name, win_hash, mac_hash, linux_hash, "
                        "corv_hash, inode, filtered_type) VALUES (%" PRIu64 ", %d, %d, %" PRIu64 ", %Q, %" PRIu64
                        ", %u, %Q, %Q, %Q, %Q, %Q, %Q, %" PRIu64 ", %d)",
                        e.sess_id, e.file_type, e.is_exist, e.sync_id, e.path.c_str(), e.file_size, e.file_mod_time,
                        e.file_checksum.c_str(), e.base_name.c_str(), e.win_hash.c_str(), e.mac_hash.c_str(),
                        e.linux_hash.c_str(), e.corv_hash.c_str(), e.inode, e.filtered_type));
}

namespace {

// Reads the columns after `first` in the order file_type, sync_id, file_size,
// file_mod_time, file_checksum, base_name, win_hash, mac_hash, linux_hash,
// corv_hash, inode, filtered_type, is_exist.
void read_local_event(sqlite3_stmt* stmt, int first, FilterLocalEvent& e) {
    // Both selects that use this must list their columns in this order.
    // getLocalFilteredEventByPath starts at 0, and dumpLocalFilteredEvent at 1 because its column
    // 0 is path. sess_id and path are not read here; the callers fill them.
    int c = first;
    e.file_type = sqlite3_column_int(stmt, c++);
    e.sync_id = tw_store::column_u64(stmt, c++);
    e.file_size = tw_store::column_u64(stmt, c++);
    e.file_mod_time = static_cast<uint32_t>(tw_store::column_u64(stmt, c++));
    e.file_checksum = tw_store::column_text(stmt, c++);
    e.base_name = tw_store::column_text(stmt, c++);
    e.win_hash = tw_store::column_text(stmt, c++);
    e.mac_hash = tw_store::column_text(stmt, c++);
    e.linux_hash = tw_store::column_text(stmt, c++);
    e.corv_hash = tw_store::column_text(stmt, c++);
    e.inode = tw_store::column_u64(stmt, c++);
    e.filtered_type = sqlite3_column_int(stmt, c++);
    e.is_exist = sqlite3_column_int(stmt, c++);
}

}  // namespace

// 1 with e filled, 0 when no row matches, -1 on failure. e takes sess_id and path from the
// arguments, not from the row.
int FilterDB::getLocalFilteredEventByPath(uint64_t sess_id, const ustring& path, FilterLocalEvent& e) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    bool found = false;
    int rc = query("getLocalFilteredEventByPath",
                   sqlite3_mprintf("SELECT file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
                                   "win_hash, mac_hash, linux_hash, corv_hash, inode, filtered_type, is_exist "
                                   "FROM filtered_local_event_table WHERE sess_id = %" PRIu64 " AND path = %Q;",
                                   sess_id, path.c_str()),
                   [&](sqlite3_stmt* stmt) {
                       found = true;
                       read_local_event(stmt, 0, e);
                       e.sess_id = sess_id;
                       e.path = path;
                   });
    if (rc != 0) return -1;
    return found ? 1 : 0;
}

// Inserts every event of the session into events, which is not cleared first; events the set
// orders as equal collapse to one. Its log lines use the name getLocalFilteredEvent.
int FilterDB::dumpLocalFilteredEvent(uint64_t sess_id, std::set<FilterLocalEvent>& events) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return query("getLocalFilteredEvent",
                 sqlite3_mprintf("SELECT path, file_type, sync_id, file_size, file_mod_time, file_checksum, base_name, "
                                 "win_hash, mac_hash, linux_hash, corv_hash, inode, filtered_type, is_exist "
                                 "FROM filtered_local_event_table WHERE sess_id = %" PRIu64 ";",
                                 sess_id),
                 [&](sqlite3_stmt* stmt) {
                     FilterLocalEvent e;
                     e.sess_id = sess_id;
                     e.path = tw_store::column_text(stmt, 0);
                     read_local_event(stmt, 1, e);
                     events.insert(e);
                 });
}

// Deletes the event of path and of everything below it with one bound statement, prepared on first
// use and kept in m_rm_local_filtered until destroy(). Returns 0 when the step completes, whether
// or not any row matched, and -1 otherwise.
int FilterDB::rmLocalFilteredEventByPath(uint64_t sess_id, const ustring& path) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    if (path.empty()) {
        // Everything of the session lies "below" an empty path.
        TW_ERROR(kLog, "FilterDB rmLocalFilteredEventByPath fail: %s (%d).\n", "empty path", SQLITE_MISUSE);
        return -1;
    }
    // Everything below `path` is the byte range ["path/", "path0").
    std::string below = path.str() + "/";
    std::string upper = tw_store::below_upper_bound(path.str());
    if (!m_db) {
        TW_ERROR(kLog, "FilterDB %s fail: %s (%d).\n", "rmLocalFilteredEventByPath", "database is not open",
                 SQLITE_MISUSE);
        return -1;
    }
    // Prepared under the mutex on first use; on failure nothing is cached, so the next call tries
    // again.
    if (!m_rm_local_filtered) {
        int rc = sqlite3_prepare_v3(m_db,
                                    "DELETE FROM filtered_local_event_table WHERE sess_id = ?1 AND (path = ?2 OR "
                                    "(path >= ?3 AND path < ?4));",
                                    -1, SQLITE_PREPARE_PERSISTENT, &m_rm_local_filtered, nullptr);
        if (rc != SQLITE_OK) {
            TW_ERROR(kLog, "FilterDB %s fail: %s (%d).\n", "rmLocalFilteredEventByPath", sqlite3_errmsg(m_db), rc);
            sqlite3_finalize(m_rm_local_filtered);
            m_rm_local_filtered = nullptr;
            return -1;
        }
    }
    sqlite3_stmt* stmt = m_rm_local_filtered;
    tw_store::StatementUse use(stmt);
    // The rows hold the id as the other statements write it, a decimal
    // literal: an integer, or a real number beyond the signed range.
    if (sess_id <= static_cast<uint64_t>(INT64_MAX))
        sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(sess_id));
    else
        sqlite3_bind_double(stmt, 1, static_cast<double>(sess_id));
    // Bound with SQLITE_STATIC: SQLite reads the caller's buffer, which stays alive through the
    // step below.
    sqlite3_bind_text(stmt, 2, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
    tw_store::bind_text(stmt, 3, below);
    tw_store::bind_text(stmt, 4, upper);
    // The expanded text is built only when debug logging is on, since sqlite3_expanded_sql
    // allocates a copy with every parameter filled in.
    if (Logger::Enabled(Logger::L_DEBUG, kLog)) {
        char* text = sqlite3_expanded_sql(stmt);
        TW_DEBUG(kLog, "%s sql : %s\n", "rmLocalFilteredEventByPath", text ? text : "");
        sqlite3_free(text);
    }
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "FilterDB %s fail: %s (%d).\n", "rmLocalFilteredEventByPath", sqlite3_errmsg(m_db), rc);
        return -1;
    }
    return 0;
}

// Removes every filtered event of the session; 0 even when there were none.
int FilterDB::cleanLocalFilteredEventBySession(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("cleanLocalFilteredEventBySession", "FilterDB: sqlite3_mprintf failed.\n",
                      sqlite3_mprintf("DELETE FROM filtered_local_event_table WHERE sess_id = %" PRIu64 ";", sess_id));
}

// The statement's OR REPLACE overrides the table's ON CONFLICT IGNORE on key, so an existing key
// takes the new value; the schema's own version insert uses OR IGNORE and so never overwrites.
int FilterDB::setConfigItem(const ustring& key, const ustring& value) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    return execChange("setConfigItem", kMprintfFailed,
                      sqlite3_mprintf("INSERT OR REPLACE INTO config_table  (key, value) VALUES(%Q, %Q);", key.c_str(),
                                      value.c_str()));
}

// On success, overflow gets the stored value read as an integer, or 1 when the key
// 'event_overflow' is absent, and 0 is returned. On failure it returns -1 and leaves overflow
// untouched.
int FilterDB::checkEventOverflow(int& overflow) {
    std::lock_guard<std::mutex> guard(m_db_mutex);
    bool found = false;
    int value = 1;
    int rc =
        query("checkEventOverflow", sqlite3_mprintf("SELECT value FROM config_table WHERE key = 'event_overflow';"),
              [&](sqlite3_stmt* stmt) {
                  if (found) return;
                  found = true;
                  value = sqlite3_column_int(stmt, 0);
              });
    if (rc != 0) return -1;
    overflow = found ? value : 1;
    return 0;
}
