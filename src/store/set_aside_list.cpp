/*
 * Keeps a session's set-aside rows in a SQLite file and mirrors every row in the `rows` map, keyed
 * by path and side. Open creates the table when needed and loads all rows through ReadAllLocked.
 * Put and Remove write the database first and change the map only once the write succeeds, so the
 * map never holds a change the file refused. Get, All, SetAsideCount and the three Take methods
 * read or change the map alone; the Take methods move next_try forward in memory without writing
 * it. Every public method takes `mutex` first, and the Locked helpers expect it held.
 */
#include "store/set_aside_list.h"

#include "base/logger.h"
#include "store/sqlite_util.h"

namespace {

constexpr const char* kLog = "event_db_debug";

// user_version 1: the first layout. A later layout adds columns with
// defaults and raises the version, so that an older file opens as it is.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;BEGIN;"
    "CREATE TABLE IF NOT EXISTS set_aside_items (path TEXT NOT NULL, server INTEGER NOT NULL, "
    "type INTEGER NOT NULL, mode INTEGER NOT NULL, sync_id INTEGER NOT NULL, max_id INTEGER NOT NULL, "
    "data_size INTEGER NOT NULL, time INTEGER NOT NULL, data_hash TEXT NOT NULL, opt TEXT NOT NULL, "
    "mac_attr_hash TEXT NOT NULL, mac_attr_size INTEGER NOT NULL, exec_bit INTEGER NOT NULL, "
    "code INTEGER NOT NULL, cause INTEGER NOT NULL, reason TEXT NOT NULL, failures INTEGER NOT NULL, "
    "since INTEGER NOT NULL, next_try INTEGER NOT NULL, set_aside INTEGER NOT NULL, "
    "PRIMARY KEY (path, server));"
    "PRAGMA user_version = 1;"
    "COMMIT;";

// The one column order shared by the SELECT in ReadAllLocked and the INSERT in WriteLocked: the
// column indexes read there (0 for path through 19 for set_aside) and the placeholders ?1 to ?20
// bound there follow it, so a new column goes at the end and both places change with it.
constexpr const char* kColumns =
    "path, server, type, mode, sync_id, max_id, data_size, time, data_hash, opt, mac_attr_hash, mac_attr_size, "
    "exec_bit, code, cause, reason, failures, since, next_try, set_aside";

// True when `path` is `prefix` itself or lies inside it as a directory; an empty prefix or "/"
// matches every path. Checking for the separator right after the prefix keeps a sibling that
// merely starts with the same letters out: with prefix "/a/b", "/a/b" and "/a/b/c" match, but
// "/a/bc" does not.
bool AtOrBelow(const std::string& path, const std::string& prefix) {
    if (prefix.empty() || prefix == "/") return true;
    return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                              path[prefix.size()] == '/');
}

}  // namespace

// Closes the connection and drops the in-memory rows; the database file and its rows remain for
// the next Open.
SetAsideList::~SetAsideList() {
    Close();
}

int SetAsideList::Open(const ustring& location) {
    MutexLock guard(mutex);
    // Already open: nothing is reread, and the rows in memory stay as they were loaded.
    if (db != nullptr) return 0;
    // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed on this path
    // too; a null handle means SQLite could not allocate one.
    if (sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        TW_ERROR(kLog, "set-aside list: cannot open '%s': %s\n", location.c_str(),
                 db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    // A lock held by another connection is waited on for up to 5 seconds before a statement fails
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    // The schema runs as a single script; CREATE TABLE IF NOT EXISTS leaves the rows of an
    // existing file untouched.
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
        TW_ERROR(kLog, "set-aside list: cannot set up '%s': %s\n", location.c_str(), error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    // When the rows cannot be loaded, Open fails as a whole and closes the file, so an open list
    // always mirrors its file.
    if (ReadAllLocked() != 0) {
        sqlite3_close(db);
        db = nullptr;
        return -1;
    }
    return 0;
}

// Clearing `rows` as well means that after Close, Get finds nothing, and Put fails in WriteLocked
// because `db` is null.
void SetAsideList::Close() {
    MutexLock guard(mutex);
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
    rows.clear();
}

// Builds each Item from one row; the column indexes follow kColumns.
int SetAsideList::ReadAllLocked() {
    tw_store::Statement select;
    const std::string sql = std::string("SELECT ") + kColumns + " FROM set_aside_items;";
    if (select.prepare(db, sql.c_str()) != SQLITE_OK) {
        TW_ERROR(kLog, "set-aside list: cannot read: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    sqlite3_stmt* st = select.get();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Item item;
        Event& e = item.event;
        e.m_path = ustring(tw_store::column_text(st, 0));
        e.m_type = static_cast<Event::Type>(sqlite3_column_int(st, 2));
        e.m_mode = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
        // The side is the key: the mode's server bit always agrees with it.
        if (sqlite3_column_int(st, 1) != 0)
            e.setServerEvent();
        else
            e.m_mode &= ~static_cast<uint32_t>(Event::F_SERVER);
        e.m_sync_id = tw_store::column_u64(st, 4);
        e.m_max_id = tw_store::column_u64(st, 5);
        e.m_data_size = tw_store::column_u64(st, 6);
        // The time is stored as a 64-bit column and narrowed back to the event's 32-bit field.
        e.m_time = static_cast<uint32_t>(tw_store::column_u64(st, 7));
        e.m_data_hash = ustring(tw_store::column_text(st, 8));
        e.m_opt = ustring(tw_store::column_text(st, 9));
        e.m_mac_attr_hash = ustring(tw_store::column_text(st, 10));
        e.m_mac_attr_size = tw_store::column_u64(st, 11);
        e.m_exec_bit = static_cast<uint32_t>(sqlite3_column_int64(st, 12));
        item.code = sqlite3_column_int(st, 13);
        item.cause = sqlite3_column_int64(st, 14);
        item.reason = ustring(tw_store::column_text(st, 15));
        item.failures = static_cast<uint32_t>(sqlite3_column_int64(st, 16));
        item.since = tw_store::column_u64(st, 17);
        item.next_try = tw_store::column_u64(st, 18);
        item.set_aside = sqlite3_column_int(st, 19) != 0;
        // The key uses the side as corrected above, so it matches the table's primary key (path,
        // server).
        rows[Key(e.m_path.str(), item.server())] = item;
    }
    // A step result other than SQLITE_DONE, such as an error partway through, discards the partial
    // load so that no half-filled map is used.
    if (rc != SQLITE_DONE) {
        TW_ERROR(kLog, "set-aside list: cannot read: %s\n", sqlite3_errmsg(db));
        rows.clear();
        return -1;
    }
    return 0;
}

// INSERT OR REPLACE on the primary key (path, server) replaces an existing row of the same path
// and side as a whole.
int SetAsideList::WriteLocked(const Item& item) {
    if (db == nullptr) return -1;
    tw_store::Statement upsert;
    const std::string sql = std::string("INSERT OR REPLACE INTO set_aside_items (") + kColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                            "?18, ?19, ?20);";
    if (upsert.prepare(db, sql.c_str()) != SQLITE_OK) {
        TW_ERROR(kLog, "set-aside list: cannot write: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    sqlite3_stmt* st = upsert.get();
    const Event& e = item.event;
    tw_store::bind_text(st, 1, e.m_path.str());
    // The server column is derived from the mode's server bit; ReadAllLocked restores that bit
    // from this column.
    sqlite3_bind_int(st, 2, item.server() ? 1 : 0);
    sqlite3_bind_int(st, 3, static_cast<int>(e.m_type));
    // The mode and the exec bit are bound as 64-bit integers, so 32-bit values above INT_MAX stay
    // positive; they are read back with column_int64.
    sqlite3_bind_int64(st, 4, e.m_mode);
    tw_store::bind_u64(st, 5, e.m_sync_id);
    tw_store::bind_u64(st, 6, e.m_max_id);
    tw_store::bind_u64(st, 7, e.m_data_size);
    tw_store::bind_u64(st, 8, e.m_time);
    tw_store::bind_text(st, 9, e.m_data_hash.str());
    tw_store::bind_text(st, 10, e.m_opt.str());
    tw_store::bind_text(st, 11, e.m_mac_attr_hash.str());
    tw_store::bind_u64(st, 12, e.m_mac_attr_size);
    sqlite3_bind_int64(st, 13, e.m_exec_bit);
    sqlite3_bind_int(st, 14, item.code);
    sqlite3_bind_int64(st, 15, item.cause);
    tw_store::bind_text(st, 16, item.reason.str());
    sqlite3_bind_int64(st, 17, item.failures);
    tw_store::bind_u64(st, 18, item.since);
    tw_store::bind_u64(st, 19, item.next_try);
    sqlite3_bind_int(st, 20, item.set_aside ? 1 : 0);
    // A single step writes the row; any result other than SQLITE_DONE is a failed write.
    if (sqlite3_step(st) != SQLITE_DONE) {
        TW_ERROR(kLog, "set-aside list: cannot write '%s': %s\n", e.m_path.c_str(), sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

// Served from memory only; `out` receives a copy and is left untouched when the result is 0.
int SetAsideList::Get(const ustring& path, bool server, Item& out) {
    MutexLock guard(mutex);
    auto it = rows.find(Key(path.str(), server));
    if (it == rows.end()) return 0;
    out = it->second;
    return 1;
}

int SetAsideList::Put(const Item& item) {
    MutexLock guard(mutex);
    // The database is written first, so a refused write leaves the map as it was.
    if (WriteLocked(item) != 0) return -1;
    rows[Key(item.event.m_path.str(), item.server())] = item;
    return 0;
}

// An item absent from the map returns 0 without a database call, since the map mirrors the file.
int SetAsideList::Remove(const ustring& path, bool server) {
    MutexLock guard(mutex);
    auto it = rows.find(Key(path.str(), server));
    if (it == rows.end()) return 0;
    if (db == nullptr) return -1;
    tw_store::Statement del;
    if (del.prepare(db, "DELETE FROM set_aside_items WHERE path = ?1 AND server = ?2;") != SQLITE_OK) return -1;
    tw_store::bind_text(del.get(), 1, path.str());
    sqlite3_bind_int(del.get(), 2, server ? 1 : 0);
    if (sqlite3_step(del.get()) != SQLITE_DONE) {
        TW_ERROR(kLog, "set-aside list: cannot forget '%s': %s\n", path.c_str(), sqlite3_errmsg(db));
        return -1;
    }
    // The entry is erased only after the DELETE succeeded, so a failure leaves both the memory and
    // the file unchanged.
    rows.erase(it);
    return 0;
}

// The map orders keys by path and then by side; false sorts before true, which puts the local item
// of a path ahead of the server one.
std::vector<SetAsideList::Item> SetAsideList::All() {
    MutexLock guard(mutex);
    std::vector<Item> out;
    out.reserve(rows.size());
    for (const auto& [key, item] : rows) out.push_back(item);
    return out;
}

// Counts by a linear scan of the in-memory rows.
size_t SetAsideList::SetAsideCount() {
    MutexLock guard(mutex);
    size_t n = 0;
    for (const auto& [key, item] : rows)
        if (item.set_aside) ++n;
    return n;
}

std::vector<SetAsideList::Item> SetAsideList::TakeDue(uint64_t now, uint64_t hold) {
    MutexLock guard(mutex);
    std::vector<Item> out;
    for (auto& [key, item] : rows) {
        // For example, with now 1000 and hold 60, a due item's next_try becomes 1060, so a second
        // call at 1030 skips it.
        if (!item.set_aside || item.next_try > now) continue;
        Item moved = item;
        moved.next_try = now + hold;
        // Not written through: a restart takes every set-aside item again
        // at its first rescan anyway.
        item = moved;
        out.push_back(moved);
    }
    return out;
}

// Unlike TakeDue, this takes matching items whatever their next_try is; the prefix is compared
// against the path part of the key.
std::vector<SetAsideList::Item> SetAsideList::TakeBelow(const ustring& prefix, uint64_t now, uint64_t hold) {
    MutexLock guard(mutex);
    std::vector<Item> out;
    for (auto& [key, item] : rows) {
        if (!item.set_aside || !AtOrBelow(key.first, prefix.str())) continue;
        item.next_try = now + hold;
        out.push_back(item);
    }
    return out;
}

int SetAsideList::TakeOne(const ustring& path, bool server, uint64_t now, uint64_t hold, Item& out) {
    MutexLock guard(mutex);
    auto it = rows.find(Key(path.str(), server));
    // A missing item and an item that is not set aside both give 0, with `out` left untouched.
    if (it == rows.end() || !it->second.set_aside) return 0;
    it->second.next_try = now + hold;
    out = it->second;
    return 1;
}
