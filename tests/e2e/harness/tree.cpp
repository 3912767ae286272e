/*
 * Puts what the tests compare into one shape, a Tree keyed by paths that start with "/". Three
 * sources fill it: a walk of a local folder (optionally with MD4 hashes of files), the server's
 * tab-separated listing, and the live rows of a daemon's event database. Further readers fetch the
 * sync ids stored by a daemon and by the server's per-view index, each over a short-lived
 * read-only SQLite connection. Describe and KindName render entries for failure messages.
 */
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "base/working_directory.h"
#include "delta/md4.h"

namespace tidewell::e2e {

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kFile:
            return "file";
        case Kind::kDir:
            return "dir";
        default:
            return "other";
    }
}

std::string Md4Of(const std::string& bytes) {
    uint8_t digest[Md4::DIGEST_SIZE];
    Md4::digest(bytes.data(), bytes.size(), digest);
    return Md4::toHex(digest).str();
}

// Hashes in 1 MiB chunks, so a big file never sits whole in memory. O_NOFOLLOW makes a symlink
// fail to open, and any open or read failure yields "", which Walk stores as no hash.
std::string FileMd4(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    Md4 md4;
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) md4.update(buf.data(), static_cast<size_t>(n));
    close(fd);
    if (n < 0) return "";
    uint8_t digest[Md4::DIGEST_SIZE];
    md4.final(digest);
    return Md4::toHex(digest).str();
}

namespace {

// Keys are rel plus "/" plus the name, so the root's children become "/a" and theirs "/a/b". skip
// sees that key, and a skipped folder is not entered.
void Walk(const std::string& root, const std::string& rel, const PathFilter& skip, bool top_level_filter, bool hash,
          Tree& out, std::vector<std::string>& problems) {
    std::string dir = root + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        problems.push_back("cannot list " + dir + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    // All names are read and the handle closed before recursing, so at most one directory handle
    // is open at a time, however deep the tree.
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::string path = rel + "/" + name;
        // The working directory is dropped only at the top level and only when top_level_filter is
        // set; a deeper folder of that name is kept.
        if (top_level_filter && rel.empty() && name == kWorkingDirectoryName) continue;
        if (skip && skip(path)) continue;
        struct stat st {};
        // lstat, not stat, so a symlink is recorded as kOther and never followed.
        if (lstat((root + path).c_str(), &st) != 0) {
            // Gone between the listing and the look: the tree moves.
            if (errno != ENOENT) problems.push_back("cannot stat " + root + path + ": " + std::strerror(errno));
            continue;
        }
        Item item;
        item.mtime = st.st_mtime;
        if (S_ISDIR(st.st_mode)) {
            item.kind = Kind::kDir;
            out[path] = item;
            Walk(root, path, skip, top_level_filter, hash, out, problems);
        } else if (S_ISREG(st.st_mode)) {
            item.kind = Kind::kFile;
            item.size = static_cast<uint64_t>(st.st_size);
            if (hash) {
                item.md4 = FileMd4(root + path);
                // A file that vanished after lstat fails with ENOENT and is kept with an empty
                // hash, but without a problem line.
                if (item.md4.empty() && errno != ENOENT) problems.push_back("cannot read " + root + path);
            }
            out[path] = item;
        } else {
            item.kind = Kind::kOther;
            out[path] = item;
        }
    }
}

}  // namespace

Tree ScanFolder(const std::string& root, const PathFilter& skip, std::vector<std::string>& problems, bool hash) {
    Tree out;
    Walk(root, "", skip, true, hash, out, problems);
    return out;
}

// Takes everything under root, the working directory included, without hashes; listing problems
// are dropped.
Tree ScanAll(const std::string& root) {
    Tree out;
    std::vector<std::string> ignored;
    Walk(root, "", nullptr, false, false, out, ignored);
    return out;
}

namespace {

// Turns each \xHH with two hex digits into that byte and copies everything else, so \x2f becomes
// '/'. The bounds test requires all four characters to lie inside the text.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

Tree ParseServerListing(const std::string& text, std::vector<std::string>& problems) {
    Tree out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // Splits on every tab; the last field is whatever follows the final tab, so a line with
        // four tabs gives five fields.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        // Fields used: 0 is the escaped path, 1 the kind, 3 the size and 4 the MD4; nothing here
        // reads field 2.
        if (fields.size() != 5 || (fields[1] != "dir" && fields[1] != "file")) {
            problems.push_back("server listing line does not parse: " + line);
            continue;
        }
        std::string path = Unescape(fields[0]);
        // Adds a leading slash when it is missing, so keys match those of ScanFolder.
        if (path.empty() || path[0] != '/') path = "/" + path;
        Item item;
        item.kind = fields[1] == "dir" ? Kind::kDir : Kind::kFile;
        item.size = std::stoull(fields[3]);
        if (item.kind == Kind::kFile) item.md4 = fields[4];
        out[path] = item;
    }
    return out;
}

namespace {

// A read-only connection that waits for a writer's lock.
sqlite3* OpenReadOnly(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    // A failed open can still hand back a handle carrying the message, and it must be closed; a
    // null handle means SQLite could not allocate one.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // The wait lasts up to 10 seconds; after that a step fails as busy, and the caller reports it
    // as an error.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Reads the first column of the first row as an unsigned number; a query that returns no row is an
// error ("no row"), not zero.
bool QueryU64(sqlite3* db, const char* sql, uint64_t& value, std::string& error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        error = std::string(sql) + ": " + sqlite3_errmsg(db);
        return false;
    }
    int rc = sqlite3_step(s);
    bool ok = rc == SQLITE_ROW;
    if (ok) value = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    else
        error = std::string(sql) + ": " + (rc == SQLITE_DONE ? "no row" : sqlite3_errmsg(db));
    sqlite3_finalize(s);
    return ok;
}

}  // namespace

bool ReadEventDb(const std::string& db_path, Tree& records, uint64_t& sync_id, std::string& error) {
    records.clear();
    sqlite3* db = OpenReadOnly(db_path, error);
    if (!db) return false;
    // The sync id is read first; if that fails, event_table is never queried and ok stays false.
    bool ok = QueryU64(db, "SELECT CAST(value AS INTEGER) FROM config_table WHERE key = 'sync_id'", sync_id, error);
    sqlite3_stmt* s = nullptr;
    if (ok && sqlite3_prepare_v2(db,
                                 "SELECT path, fileType, fileSize, fileCheckSum, fileModTime FROM event_table "
                                 "WHERE isExist = 1",
                                 -1, &s, nullptr) != SQLITE_OK) {
        error = std::string("event_table: ") + sqlite3_errmsg(db);
        ok = false;
    }
    // Starts at SQLITE_DONE so that a failed prepare, which skips the loop, is not reported a
    // second time.
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(s, 0);
        std::string path = p ? reinterpret_cast<const char*>(p) : "";
        // The root row is left out, matching ScanFolder, which has no entry for the root either.
        if (path == "/") continue;
        Item item;
        // fileType 0 is a file; every other value counts as a folder, whose size is then forced to
        // 0 and whose checksum is ignored.
        item.kind = sqlite3_column_int(s, 1) == 0 ? Kind::kFile : Kind::kDir;
        item.size = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
        const unsigned char* h = sqlite3_column_text(s, 3);
        if (item.kind == Kind::kFile && h) item.md4 = reinterpret_cast<const char*>(h);
        if (item.kind == Kind::kDir) item.size = 0;
        item.mtime = sqlite3_column_int64(s, 4);
        records[path] = item;
    }
    // Anything but SQLITE_DONE after the loop is a step error, for example a lock held beyond the
    // busy timeout.
    if (ok && rc != SQLITE_DONE) {
        error = std::string("event_table: ") + sqlite3_errmsg(db);
        ok = false;
    }
    // Finalizing a null statement is a no-op in SQLite, which covers the path where prepare never
    // ran.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ok;
}

bool ReadStoredSyncId(const std::string& db_path, uint64_t& sync_id, std::string& error) {
    sqlite3* db = OpenReadOnly(db_path, error);
    if (!db) return false;
    bool ok = QueryU64(db, "SELECT CAST(value AS INTEGER) FROM config_table WHERE key = 'sync_id'", sync_id, error);
    sqlite3_close(db);
    return ok;
}

bool ReadServerLastSyncId(const std::string& root, uint64_t view, uint64_t& last, std::string& error) {
    // The server keeps one index per view: root "/srv" with view 3 opens
    // "/srv/views/3/index.sqlite".
    std::string path = root + "/views/" + std::to_string(view) + "/index.sqlite";
    sqlite3* db = OpenReadOnly(path, error);
    if (!db) return false;
    bool ok = QueryU64(db, "SELECT value FROM meta WHERE key = 'last_sync_id'", last, error);
    sqlite3_close(db);
    return ok;
}

std::string Describe(const std::string& path, const Item& item) {
    std::string text = path + " (" + KindName(item.kind);
    // Files show size and hash, folders and others only the kind: "/d (dir)" against "/a (file, 10
    // bytes, <md4>)".
    if (item.kind == Kind::kFile) text += ", " + std::to_string(item.size) + " bytes, " + item.md4;
    return text + ")";
}

}  // namespace tidewell::e2e
