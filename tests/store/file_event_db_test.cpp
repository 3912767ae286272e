/*
 * Exercises FileEventDB, a SQLite store of file records keyed by path. It also keeps a sync id in
 * a config table, a recycle-bin table, and signature files named after each record's row id under
 * a sign directory beside the database. A fixture initializes a fresh database in a temporary
 * directory for each test. The tests then call the public methods and check the results through
 * RawDb, a second connection that reads rows, schema text and query plans straight from the file.
 * Extra raw connections hold the write lock, and WalWriteProbe makes WAL writes fail, so that
 * commits can be made to fail. Free tests cover failed opens, read-only files and the migration of
 * older table layouts.
 */
#include "store/file_event_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event/file_list.h"
#include "event/string_buffer.h"
#include "sqlite_test_util.h"
#include "support/temp_dir.h"
#include "wal_write_probe.h"

using tidewell::testing::RawDb;
using tidewell::testing::TempDir;
using tidewell::testing::WalWriteProbe;
namespace fs = std::filesystem;

namespace {

// Builds a plain file record (fileType 0) with fixed size, checksum and modification time. A
// max_sync_id of 0 means "same as sync_id", so file_record(p, 10) gives syncID 10 and maxSyncID
// 10, while file_record(p, 10, 50) gives 10 and 50.
DBFileInfo file_record(const std::string& path, uint64_t sync_id, uint64_t max_sync_id = 0) {
    DBFileInfo info;
    info.path = path;
    info.fileType = 0;
    info.syncID = sync_id;
    info.maxSyncID = max_sync_id ? max_sync_id : sync_id;
    info.fileSize = 100;
    info.fileCheckSum = "0123456789abcdef0123456789abcdef";
    // The listing expectations ("@1700000000/100/") and the verified-time cases at the end of the
    // file are all measured against this modification time.
    info.fileModTime = 1700000000;
    return info;
}

// Turns a file record into a folder record: type 1, no size, empty checksum. syncID and maxSyncID
// both stay at sync_id.
DBFileInfo dir_record(const std::string& path, uint64_t sync_id) {
    DBFileInfo info = file_record(path, sync_id);
    info.fileType = 1;
    info.fileSize = 0;
    info.fileCheckSum = "";
    return info;
}

// Every entry of a file list as "d:/path" or "f:/path@mtime/size/acl".
std::vector<std::string> entries(const FileList& list) {
    std::vector<std::string> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Listing entries carry paths relative to the listed prefix, as the listing cases show
        // ("/b" under "/a").
        std::string e = (it->is_dir() ? "d:" : "f:") + it->path.str();
        // Only files append mtime, size and ACL hash. Folder entries are compared by path alone,
        // so folder attributes never affect an expectation.
        if (it->is_file())
            e += "@" + std::to_string(it->attr.mtime) + "/" + std::to_string(it->attr.size) + "/" +
                 it->attr.acl_hash.str();
        out.push_back(e);
    }
    // Sorting makes each comparison independent of the order in which FileList holds its entries.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own TempDir and database. Because initialize fails when the parent directory
// is missing (see the failure test), SetUp creates "db" first.
class FileEventDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "db");
        db_path = dir.file("db/event-db.sqlite");
        // The signature directory is expected to sit beside the database file; the schema test
        // checks this against getSignPath.
        sign_dir = dir.file("db/sign");
        ASSERT_EQ(0, db.initialize(db_path));
    }

    // A signature file with `content`, ready to be handed over.
    std::string signature(const std::string& name, const std::string& content) { return dir.write(name, content); }

    // Reads through a separate RawDb connection, so it sees only committed rows; ORDER BY path
    // makes the result comparable as a vector. The table name is spliced into the SQL text.
    std::vector<std::string> paths(const std::string& table = "event_table") {
        return RawDb(db_path).rows("SELECT path FROM " + table + " ORDER BY path");
    }

    // Every record gets sync id 1. Missing parent folders are created by the store, so
    // put({"/kept"}) leaves rows "/" and "/kept".
    void put(std::initializer_list<std::string> file_paths) {
        for (const auto& p : file_paths) ASSERT_EQ(0, db.setEventInfo(file_record(p, 1)));
    }

    // dir is declared before db, so the members are destroyed in reverse order: db closes its
    // connection before the temporary directory goes away.
    TempDir dir;
    std::string db_path;
    std::string sign_dir;
    FileEventDB db;
};

TEST_F(FileEventDBTest, SchemaMatchesTheStoredLayout) {
    RawDb raw(db_path);
    // Each row is name, declared type, NOT NULL flag, primary-key flag and default value, with '-'
    // where there is no default.
    EXPECT_EQ(raw.rows("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk || ' ' || "
                       "ifnull(dflt_value, '-') FROM pragma_table_info('event_table')"),
              (std::vector<std::string>{
                  "id INTEGER 0 1 -",
                  "fileType INTEGER 1 0 -",
                  "isExist INTEGER 1 0 -",
                  "syncID NUMERIC 1 0 -",
                  "maxSyncID NUMERIC 1 0 -",
                  "fileSize NUMERIC 1 0 -",
                  "fileModTime NUMERIC 1 0 -",
                  "fileCheckSum TEXT 1 0 -",
                  "path TEXT 1 0 -",
                  "macHash TEXT 1 0 ''",
                  "inode INTEGER 1 0 0",
                  "execBit INTEGER 1 0 0",
                  "unixUid INTEGER 1 0 0",
                  "unixGid INTEGER 1 0 0",
                  "unixMode INTEGER 1 0 0",
                  "unixHash TEXT 1 0 ''",
                  "aclAttribute TEXT 1 0 ''",
                  "aclHash TEXT 1 0 ''",
                  "sharePrivDisabled INTEGER 1 0 0",
                  "sharePrivDenyList TEXT 1 0 ''",
                  "sharePrivRoList TEXT 1 0 ''",
                  "sharePrivRwList TEXT 1 0 ''",
                  "sharePrivHash TEXT 1 0 ''",
                  "verifiedTime INTEGER 1 0 0",
              }));
    // The exact CREATE text is compared, so any change to a column, its constraints or its order,
    // including verifiedTime as the last column, fails here.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'event_table'"),
              "CREATE TABLE event_table (id integer primary key, fileType integer NOT NULL, isExist integer NOT NULL, "
              "syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize NUMERIC NOT NULL, "
              "fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, path text unique NOT NULL, "
              "macHash text NOT NULL DEFAULT '', inode INTEGER NOT NULL DEFAULT 0, execBit INTEGER NOT NULL DEFAULT 0, "
              "unixUid INTEGER NOT NULL DEFAULT 0, unixGid INTEGER NOT NULL DEFAULT 0, "
              "unixMode INTEGER NOT NULL DEFAULT 0, unixHash TEXT NOT NULL DEFAULT '', "
              "aclAttribute TEXT NOT NULL DEFAULT '', aclHash TEXT NOT NULL DEFAULT '', "
              "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, sharePrivDenyList TEXT NOT NULL DEFAULT '', "
              "sharePrivRoList TEXT NOT NULL DEFAULT '', sharePrivRwList TEXT NOT NULL DEFAULT '', "
              "sharePrivHash TEXT NOT NULL DEFAULT '', verifiedTime INTEGER NOT NULL DEFAULT 0)");
    // ON CONFLICT IGNORE on the key means that inserting an existing key is silently dropped
    // rather than raising an error.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'config_table'"),
              "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL)");
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'recycle_bin_table'"),
              "CREATE TABLE recycle_bin_table (id integer primary key, path text unique NOT NULL, "
              "fileSize NUMERIC NOT NULL, fileCheckSum text NOT NULL, macHash text default NULL, "
              "time NUMERIC NOT NULL, originPath TEXT NOT NULL DEFAULT '')");
    // A fresh database starts with sync_id 0 and version 8.
    EXPECT_EQ(raw.rows("SELECT key, value FROM config_table ORDER BY key"),
              (std::vector<std::string>{"sync_id|0", "version|8"}));
    // m.sql IS NOT NULL leaves out SQLite's automatic indexes for UNIQUE and PRIMARY KEY, so only
    // the explicitly created indexes are listed.
    EXPECT_EQ(raw.rows("SELECT m.name || ':' || m.tbl_name || '(' || i.name || ')' FROM sqlite_master m, "
                       "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name"),
              (std::vector<std::string>{
                  "event_table_fileCheckSum_idx:event_table(fileCheckSum)",
                  "event_table_isExist_idx:event_table(isExist)",
                  "event_table_macHash_idx:event_table(macHash)",
                  "event_table_maxSyncID_idx:event_table(maxSyncID)",
                  "event_table_path_idx:event_table(path)",
                  "event_table_syncID_idx:event_table(syncID)",
                  "recycle_bin_table_fileCheckSum_idx:recycle_bin_table(fileCheckSum)",
                  "recycle_bin_table_macHash_idx:recycle_bin_table(macHash)",
                  "recycle_bin_table_time_idx:recycle_bin_table(time)",
              }));
    // Deleting an event row calls remove_signature(OLD.id) inside the delete statement itself.
    // That SQL function must be available on the connection doing the delete. The removal tests
    // rely on this to see signature files vanish with their records.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'event_table_delete_trigger'"),
              "CREATE TRIGGER event_table_delete_trigger AFTER DELETE ON event_table BEGIN "
              "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END");
    // WAL mode is stored in the database file, so the second connection also reports it.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.getSignPath(), sign_dir);

    // Opening again (another instance, the same file) keeps the content.
    put({"/kept"});
    // The content must survive closing one instance and opening the same file from another.
    db.destroy();
    FileEventDB again;
    ASSERT_EQ(0, again.initialize(db_path));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/kept"}));
    // Calling initialize again on an already open instance still returns 0.
    EXPECT_EQ(0, again.initialize(db_path));  // no-op
}

TEST(FileEventDBNameTest, SignatureNamesFollowTheRowIdBytes) {
    // path_convert writes the row id as bytes, most significant first, dropping leading zero
    // bytes, each as two lowercase hex digits. Every byte but the last becomes a directory and the
    // last becomes a dot-file. For example, 0x10000 has the bytes 01 00 00, giving "01/00/.00";
    // UINT64_MAX has eight ff bytes, giving seven directories.
    const std::vector<std::pair<uint64_t, const char*>> cases = {
        {5, ".05"},         {0xff, ".ff"},          {0x100, "01/.00"},
        {0x1234, "12/.34"}, {0x10000, "01/00/.00"}, {UINT64_MAX, "ff/ff/ff/ff/ff/ff/ff/.ff"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(FileEventDB::path_convert(id), name) << id;
}

TEST_F(FileEventDBTest, RecordsRoundTripEveryField) {
    // syncID is UINT64_MAX and maxSyncID one less, which checks that values above the signed
    // 64-bit range survive NUMERIC columns. The path carries both single and double quotes.
    DBFileInfo in = file_record("/d/it's \"odd\".txt", 18446744073709551615ull, 18446744073709551614ull);
    // fileSize above 2^32 and a modification time above INT32_MAX check that neither is truncated
    // to 32 bits.
    in.fileSize = 5000000000ull;
    in.fileModTime = 4000000000u;
    in.execBit = 1;
    in.macHash = "mac'";
    in.unixUid = 1000;
    in.unixGid = 4294967295u;
    in.unixMode = 0644;
    in.unixHash = "uh";
    // The ACL text contains a quote and SQL statements; it must come back unchanged and leave the
    // table intact.
    in.aclAttribute = "acl';DROP TABLE event_table;--";
    in.aclHash = "ah";
    in.sharePrivDisabled = 1;
    in.sharePrivDenyList = "deny";
    in.sharePrivRoList = "ro";
    in.sharePrivRwList = "rw";
    in.sharePrivHash = "sh";
    in.inode = 123456789012ull;
    ASSERT_EQ(0, db.setEventInfo(in));

    DBFileInfo out;
    // getEventInfo returns 1 when the path is found, 0 when it is absent and -1 for an empty path
    // or a failure.
    ASSERT_EQ(1, db.getEventInfo(in.path, out));
    EXPECT_TRUE(out.IsValid());
    EXPECT_TRUE(out.IsFile());
    EXPECT_EQ(out.isExist, 1);
    EXPECT_EQ(out.syncID, in.syncID);
    EXPECT_EQ(out.maxSyncID, in.maxSyncID);
    EXPECT_EQ(out.fileSize, in.fileSize);
    EXPECT_EQ(out.fileCheckSum, in.fileCheckSum);
    EXPECT_EQ(out.fileModTime, in.fileModTime);
    EXPECT_EQ(out.execBit, 1u);
    EXPECT_EQ(out.macHash, "mac'");
    EXPECT_EQ(out.unixUid, 1000u);
    EXPECT_EQ(out.unixGid, 4294967295u);
    EXPECT_EQ(out.unixMode, 0644u);
    EXPECT_EQ(out.unixHash, "uh");
    EXPECT_EQ(out.aclAttribute, in.aclAttribute);
    EXPECT_EQ(out.aclHash, "ah");
    EXPECT_EQ(out.sharePrivDisabled, 1u);
    EXPECT_EQ(out.sharePrivDenyList + out.sharePrivRoList + out.sharePrivRwList + out.sharePrivHash, "denyrorwsh");
    EXPECT_EQ(out.inode, in.inode);
    EXPECT_EQ(out.path, in.path);
    // The test's own query doubles the single quote to match the stored path.
    std::string id = RawDb(db_path).value("SELECT id FROM event_table WHERE path = '/d/it''s \"odd\".txt'");
    // No signature file was handed over with this record, yet signaturePath is reported as
    // sign_dir plus path_convert(row id). The name is derived from the id, not from a file on
    // disk.
    EXPECT_EQ(out.signaturePath, sign_dir + "/" + FileEventDB::path_convert(std::stoull(id)).str());

    // Writing the path again updates the record in place (same row id).
    in.fileSize = 7;
    // Rewriting the same path must keep its row id, because the signature file name is derived
    // from that id.
    ASSERT_EQ(0, db.setEventInfo(in));
    ASSERT_EQ(1, db.getEventInfo(in.path, out));
    EXPECT_EQ(out.fileSize, 7u);
    EXPECT_EQ(RawDb(db_path).value("SELECT id FROM event_table WHERE path = '/d/it''s \"odd\".txt'"), id);

    DBFileInfo folder;
    // "/d" exists only as an implicit parent. Folder records report an empty signaturePath.
    ASSERT_EQ(1, db.getEventInfo("/d", folder));
    EXPECT_TRUE(folder.IsDir());
    EXPECT_EQ(folder.signaturePath, "");

    // Seeding out.path with "stale" checks that a miss clears it. The lookup is case-sensitive:
    // "/D/..." does not match "/d/...".
    out.path = "stale";
    EXPECT_EQ(0, db.getEventInfo("/D/it's \"odd\".txt", out));
    EXPECT_EQ(out.path, "");
    // An empty path is an error (-1), which is distinct from not found (0).
    EXPECT_EQ(-1, db.getEventInfo("", out));
}

TEST_F(FileEventDBTest, WritingARecordCreatesAndRaisesItsParents) {
    // Writing /a/b/c.txt creates "/", "/a" and "/a/b" as folders with syncID 0, maxSyncID taken
    // from the file's 50, and the fixed execBit, mode and mtime listed below.
    ASSERT_EQ(0, db.setEventInfo(file_record("/a/b/c.txt", 10, 50)));
    RawDb raw(db_path);
    EXPECT_EQ(raw.rows("SELECT path, fileType, syncID, maxSyncID, execBit, unixMode, fileModTime FROM event_table "
                       "WHERE fileType = 1 ORDER BY path"),
              (std::vector<std::string>{"/|1|0|50|1|493|1700000000", "/a|1|0|50|1|493|1700000000",
                                        "/a/b|1|0|50|1|493|1700000000"}));
    // maxSyncID 70 raises only the ancestors of /a/x: "/" and "/a" go to 70, while the sibling
    // folder "/a/b" stays at 50.
    ASSERT_EQ(0, db.setEventInfo(file_record("/a/x", 60, 70)));
    EXPECT_EQ(raw.rows("SELECT path, maxSyncID FROM event_table WHERE fileType = 1 ORDER BY path"),
              (std::vector<std::string>{"/|70", "/a|70", "/a/b|50"}));
    // A maxSyncID of 5, below the parents' values, leaves them as they were: a write raises the
    // ancestors' maxSyncID but never lowers it.
    ASSERT_EQ(0, db.setEventInfo(file_record("/a/b/y", 5, 5)));
    EXPECT_EQ(raw.rows("SELECT path, maxSyncID FROM event_table WHERE fileType = 1 ORDER BY path"),
              (std::vector<std::string>{"/|70", "/a|70", "/a/b|50"}));
    // A folder record written later replaces the implicit one.
    ASSERT_EQ(0, db.setEventInfo(dir_record("/a/b", 80)));
    EXPECT_EQ(raw.value("SELECT syncID || '|' || maxSyncID FROM event_table WHERE path = '/a/b'"), "80|80");
}

TEST_F(FileEventDBTest, AGroupOfRecordsIsStoredWholeOrNotAtAll) {
    std::vector<DBFileInfo> group;
    for (const char* p : {"/g/a", "/g/b", "/h/c"}) {
        group.push_back(file_record(p, 3, 9));
        // p + 3 skips the first three characters, so "/g/a", "/g/b" and "/h/c" get the signature
        // names "a.sig", "b.sig" and "c.sig".
        group.back().signaturePath = signature(std::string(p + 3) + ".sig", std::string("signature of ") + p);
    }
    // The whole group is written in one call; the implicit parents "/g" and "/h" are created with
    // it.
    ASSERT_EQ(0, db.setEventInfos(group));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/g", "/g/a", "/g/b", "/h", "/h/c"}));
    for (const DBFileInfo& info : group) {
        DBFileInfo out;
        ASSERT_EQ(1, db.getEventInfo(info.path, out));
        EXPECT_EQ(TempDir::read(out.signaturePath.str()), "signature of " + info.path.str()) << info.path.str();
        // A taken-over signature is moved, not copied: the source file no longer exists.
        EXPECT_FALSE(fs::exists(info.signaturePath.str()));
    }

    // A record the database refuses in the middle of a group leaves none of
    // the group, and every signature file where it was.
    ASSERT_EQ(0, RawDb(db_path).exec("CREATE TRIGGER refuse BEFORE INSERT ON event_table WHEN NEW.path = '/k/bad' "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    std::vector<DBFileInfo> refused = {file_record("/k/first", 4), file_record("/k/bad", 4),
                                       file_record("/k/last", 4)};
    refused[0].signaturePath = signature("first.sig", "first");
    EXPECT_EQ(-1, db.setEventInfos(refused));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/g", "/g/a", "/g/b", "/h", "/h/c"}));
    // The failed group must not consume the signature of its first record, even though that record
    // was processed before the failure.
    EXPECT_EQ(TempDir::read(refused[0].signaturePath.str()), "first");
    // An empty group succeeds and does nothing.
    EXPECT_EQ(0, db.setEventInfos({}));
}

TEST_F(FileEventDBTest, SignatureFilesAreTakenOverAndRemovedWithTheirRecords) {
    // Make the next row id 0x1234.
    ASSERT_EQ(0, RawDb(db_path).exec("INSERT INTO event_table (id, fileType, isExist, syncID, maxSyncID, fileSize, "
                                     "fileModTime, fileCheckSum, path) VALUES (4659, 1, 1, 0, 0, 0, 0, '', '/')"));
    DBFileInfo info = file_record("/a/f", 1);
    info.signaturePath = signature("incoming.sig", "signature one");
    ASSERT_EQ(0, db.setEventInfo(info));
    std::string target = sign_dir + "/12/.34";
    EXPECT_EQ(TempDir::read(target), "signature one");
    EXPECT_FALSE(fs::exists(info.signaturePath.str()));
    DBFileInfo out;
    ASSERT_EQ(1, db.getEventInfo("/a/f", out));
    EXPECT_EQ(out.signaturePath, target);

    // A new signature replaces the old one; an empty name keeps it.
    info.signaturePath = signature("second.sig", "signature two");
    ASSERT_EQ(0, db.setEventInfo(info));
    EXPECT_EQ(TempDir::read(target), "signature two");
    // An empty signaturePath on an update leaves the existing signature file untouched.
    info.signaturePath = "";
    ASSERT_EQ(0, db.setEventInfo(info));
    EXPECT_EQ(TempDir::read(target), "signature two");

    // A signature file that cannot be moved costs only the signature.
    DBFileInfo lost = file_record("/a/g", 1);
    // When the source file is missing, the signature move fails, but the write still returns 0 and
    // the record is stored.
    lost.signaturePath = dir.file("does-not-exist.sig");
    EXPECT_EQ(0, db.setEventInfo(lost));
    EXPECT_EQ(1, db.getEventInfo("/a/g", out));
}

// One removal case: the path passed to rmEventInfo and every path expected to remain afterwards.
struct RemovalCase {
    const char* removed;
    std::vector<std::string> left;
};

TEST_F(FileEventDBTest, RemovingARecordTakesItsSubtreeAndSignaturesOnly) {
    // These names contain LIKE and GLOB metacharacters (%, _, *, [ ]), a case variant, and
    // siblings sharing the prefix "/a" ("/ab", "/a0", "/a b"). '0' is the first character after
    // '/' in byte order, so "/a0" sorts right after every "/a/..." path. Removal must therefore
    // match the exact path and its "/"-separated descendants, not a pattern or a bare prefix.
    const std::vector<std::string> files = {"/a/f",  "/a/b/g", "/ab/f", "/A/f",  "/[a]/f",
                                            "/a*/f", "/%/f",   "/_/f",  "/a0/f", "/a b/f"};
    const std::vector<RemovalCase> cases = {
        {"/a",
         {"/", "/%", "/%/f", "/A", "/A/f", "/[a]", "/[a]/f", "/_", "/_/f", "/a b", "/a b/f", "/a*", "/a*/f", "/a0",
          "/a0/f", "/ab", "/ab/f"}},
        {"/[a]",
         {"/", "/%", "/%/f", "/A", "/A/f", "/_", "/_/f", "/a", "/a b", "/a b/f", "/a*", "/a*/f", "/a/b", "/a/b/g",
          "/a/f", "/a0", "/a0/f", "/ab", "/ab/f"}},
        {"/a*",
         {"/", "/%", "/%/f", "/A", "/A/f", "/[a]", "/[a]/f", "/_", "/_/f", "/a", "/a b", "/a b/f", "/a/b", "/a/b/g",
          "/a/f", "/a0", "/a0/f", "/ab", "/ab/f"}},
        {"/%",
         {"/", "/A", "/A/f", "/[a]", "/[a]/f", "/_", "/_/f", "/a", "/a b", "/a b/f", "/a*", "/a*/f", "/a/b", "/a/b/g",
          "/a/f", "/a0", "/a0/f", "/ab", "/ab/f"}},
        {"/A",
         {"/", "/%", "/%/f", "/[a]", "/[a]/f", "/_", "/_/f", "/a", "/a b", "/a b/f", "/a*", "/a*/f", "/a/b", "/a/b/g",
          "/a/f", "/a0", "/a0/f", "/ab", "/ab/f"}},
        {"/", {}},  // refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        // Each case rebuilds the database from scratch, so no case sees an earlier case's
        // removals.
        db.destroy();
        fs::remove_all(dir.path() / "db");
        fs::create_directories(dir.path() / "db");
        ASSERT_EQ(0, db.initialize(db_path));
        std::vector<std::string> signatures;
        for (const auto& p : files) {
            DBFileInfo info = file_record(p, 1);
            // Every source signature is called "s.sig", which works because setEventInfo moves it
            // away each time. Its content is the file's path, so the survivors can be identified.
            info.signaturePath = signature("s.sig", p);
            ASSERT_EQ(0, db.setEventInfo(info));
            DBFileInfo out;
            ASSERT_EQ(1, db.getEventInfo(p, out));
            signatures.push_back(out.signaturePath.str());
        }
        std::vector<std::string> before = paths();
        ASSERT_EQ(0, db.rmEventInfo(c.removed));
        std::vector<std::string> left = std::string(c.removed) == "/" ? before : c.left;
        EXPECT_EQ(paths(), left);
        for (size_t i = 0; i < files.size(); ++i) {
            bool kept = std::find(left.begin(), left.end(), files[i]) != left.end();
            // A signature file must exist exactly when its record survives the removal.
            EXPECT_EQ(fs::exists(signatures[i]), kept) << files[i];
            if (kept) {
                EXPECT_EQ(TempDir::read(signatures[i]), files[i]);
            }
        }
    }
    // An empty path is refused with -1.
    EXPECT_EQ(-1, db.rmEventInfo(""));
}

TEST_F(FileEventDBTest, SyncIdIfStoresOnlyOverTheExpectedId) {
    ASSERT_EQ(0, db.setSyncId(5));
    // setSyncIdIf works as a compare-and-set. It returns 1 and stores the new id only when the
    // stored id equals the expected one; otherwise it returns 0 and changes nothing.
    EXPECT_EQ(1, db.setSyncIdIf(5, 9)) << "the stored id is the one the pull started from";
    uint64_t id = 0;
    ASSERT_EQ(0, db.getSyncId(id));
    EXPECT_EQ(id, 9u);
    // Someone reset the id meanwhile: the late store must not undo that.
    ASSERT_EQ(0, db.setSyncId(0));
    EXPECT_EQ(0, db.setSyncIdIf(9, 12));
    ASSERT_EQ(0, db.getSyncId(id));
    EXPECT_EQ(id, 0u);
    // The compare-and-set also works with the largest 64-bit value.
    EXPECT_EQ(1, db.setSyncIdIf(0, 18446744073709551615ull));
    ASSERT_EQ(0, db.getSyncId(id));
    EXPECT_EQ(id, 18446744073709551615ull);
}

TEST_F(FileEventDBTest, AWriteWaitsForAnotherConnectionsWriteToEnd) {
    // Another connection (as the held-removal table's) holds the write lock
    // for a while: a record written meanwhile waits, it does not fail.
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
    // BEGIN IMMEDIATE takes the write lock on the other connection until the thread commits, about
    // 300 ms later.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    // This passes only if the store's connection waits on a busy database at least that long
    // before giving up, instead of failing at once.
    EXPECT_EQ(0, db.setEventInfo(file_record("/while-locked.txt", 3)));
    // The thread is joined before the other connection is closed, so the COMMIT never runs on a
    // closed handle.
    release.join();
    sqlite3_close_v2(other);
    const std::vector<std::string> stored = paths();
    EXPECT_NE(std::find(stored.begin(), stored.end(), "/while-locked.txt"), stored.end());
}

TEST_F(FileEventDBTest, SyncIdIsStoredAsDecimalText) {
    uint64_t id = 99;
    // On a fresh database getSyncId reports 0, overwriting the 99 placed in id.
    ASSERT_EQ(0, db.getSyncId(id));
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(0, db.setSyncId(18446744073709551615ull));
    ASSERT_EQ(0, db.getSyncId(id));
    EXPECT_EQ(id, 18446744073709551615ull);
    // The id is kept as decimal text, which keeps UINT64_MAX exact beyond SQLite's signed 64-bit
    // integers.
    EXPECT_EQ(RawDb(db_path).value("SELECT value FROM config_table WHERE key = 'sync_id'"), "18446744073709551615");
    ASSERT_EQ(0, RawDb(db_path).exec("DELETE FROM config_table WHERE key = 'sync_id'"));
    // A missing sync_id key makes getSyncId fail with -1.
    EXPECT_EQ(-1, db.getSyncId(id));
}

TEST_F(FileEventDBTest, RmAllFoldersKeepsTheFirstLevel) {
    put({"/top.txt", "/d/inner.txt", "/d/e/deep.txt"});
    // Every record deeper than the first level goes, files included: "/d/inner.txt", "/d/e" and
    // "/d/e/deep.txt" are removed, while "/", "/d" and "/top.txt" stay.
    ASSERT_EQ(0, db.rmAllFolders());
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/d", "/top.txt"}));
}

TEST_F(FileEventDBTest, ListingsFillAFileList) {
    put({"/a/f1", "/a/b/f2", "/a/b/c/f3", "/ab/x", "/[a]/y", "/A/z", "/top"});
    DBFileInfo acl = file_record("/a/acl", 9);
    acl.aclHash = "h1";
    acl.fileModTime = 5;
    acl.fileSize = 6;
    ASSERT_EQ(0, db.setEventInfo(acl));
    // Marking "/top" as not existing hides it from every listing below.
    ASSERT_EQ(0, RawDb(db_path).exec("UPDATE event_table SET isExist = 0 WHERE path = '/top'"));

    struct Case {
        const char* prefix;
        bool recursive;
        std::vector<std::string> expected;
    };
    // Suffix for records built by file_record: mtime, size and an empty ACL hash.
    const std::string f = "@1700000000/100/";
    // "/a" and "/a/" give the same result, and "/ab", "/A" and "/[a]" never leak into "/a". A flat
    // listing gives direct children only. "/top" is missing from the flat "/" case because its
    // isExist is 0. An empty prefix lists nothing, and an unknown prefix still returns 0.
    const std::vector<Case> cases = {
        {"/a", true, {"d:/b", "d:/b/c", "f:/acl@5/6/h1", "f:/b/c/f3" + f, "f:/b/f2" + f, "f:/f1" + f}},
        {"/a/", true, {"d:/b", "d:/b/c", "f:/acl@5/6/h1", "f:/b/c/f3" + f, "f:/b/f2" + f, "f:/f1" + f}},
        {"/[a]", true, {"f:/y" + f}},
        {"/a", false, {"d:/b", "f:/acl@5/6/h1", "f:/f1" + f}},
        {"/", false, {"d:/A", "d:/[a]", "d:/a", "d:/ab"}},
        {"", false, {}},
        {"/missing", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + (c.recursive ? " recursive" : " flat"));
        StringBuffer buf;
        FileList list(buf);
        ASSERT_EQ(0, c.recursive ? db.getFileList(&list, c.prefix) : db.getFileListWithoutRecursive(&list, c.prefix));
        EXPECT_EQ(entries(list), c.expected);
    }
    for (const char* prefix : {"", "/"}) {
        SCOPED_TRACE(prefix);
        StringBuffer buf;
        FileList list(buf);
        ASSERT_EQ(0, db.getFileList(&list, prefix));
        // 13 counts the eight files and six folders, less "/top".
        EXPECT_EQ(entries(list).size(), 13u);  // every existing record but "/"
    }

    StringBuffer buf;
    FileList limited(buf);
    // "/a/new" has sync id 20 while the limit is 9.
    ASSERT_EQ(0, db.setEventInfo(file_record("/a/new", 20)));
    // With the limit 9, "/a/acl" (sync id exactly 9) stays and "/a/new" (20) drops out, so the
    // limit is inclusive.
    ASSERT_EQ(0, db.getFileListWithoutRecursive(&limited, "/a", 9));
    EXPECT_EQ(entries(limited), (std::vector<std::string>{"d:/b", "f:/acl@5/6/h1", "f:/f1" + f}));
}

TEST_F(FileEventDBTest, TheHashLookupSearchesByTheHashIndex) {
    // Nearly every row has isExist = 1: a search by that index is a scan.
    for (int i = 0; i < 50; ++i) {
        DBFileInfo r = file_record("/f" + std::to_string(i), i + 1);
        r.fileCheckSum = "h" + std::to_string(i);
        ASSERT_EQ(0, db.setEventInfo(r));
    }
    RawDb raw(db_path);
    // EXPLAIN QUERY PLAN runs on the unbound SQL and returns one row per plan step. Exactly one
    // step, searching the checksum index, means no scan or extra step.
    const std::vector<std::string> plan = raw.rows(std::string("EXPLAIN QUERY PLAN ") + FileEventDB::kPathByHashSql);
    ASSERT_EQ(plan.size(), 1u) << ::testing::PrintToString(plan);
    EXPECT_NE(plan[0].find("USING INDEX event_table_fileCheckSum_idx (fileCheckSum=?)"), std::string::npos) << plan[0];
    ustring path;
    // Each of the 50 records got the checksum "h" plus its index, so "h7" finds "/f7".
    EXPECT_EQ(1, db.getFilePathByHash("h7", "", path));
    EXPECT_EQ(path, "/f7");
}

TEST_F(FileEventDBTest, FolderListingsSearchByThePathIndex) {
    // With the isExist index the listing of one folder read every row of
    // the table: a sync of 1,000 folders of 100 files spent a second on each.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(0, db.setEventInfo(file_record("/d/f" + std::to_string(i), i + 1)));
    RawDb raw(db_path);
    for (bool recursive : {true, false}) {
        for (bool limit_sync_id : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "recursive " << recursive << ", limited " << limit_sync_id);
            // Every combination of recursive and sync-id limit must produce a range search on the
            // path index.
            const std::vector<std::string> plan =
                raw.rows("EXPLAIN QUERY PLAN " + FileEventDB::ListSql(recursive, limit_sync_id));
            ASSERT_EQ(plan.size(), 1u) << ::testing::PrintToString(plan);
            EXPECT_NE(plan[0].find("USING INDEX event_table_path_idx (path>? AND path<?)"), std::string::npos)
                << plan[0];
        }
    }
    StringBuffer buf;
    FileList limited(buf);
    // The 50 files have sync ids 1 to 50, so a limit of 10 keeps f0 to f9: ten entries.
    ASSERT_EQ(0, db.getFileListWithoutRecursive(&limited, "/d", 10));
    EXPECT_EQ(entries(limited).size(), 10u);
}

TEST_F(FileEventDBTest, AnIdleDatabaseGivesItsCacheBack) {
    // 3000 records and a full listing are enough to push the page cache past 512 KiB before the
    // release.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(0, db.setEventInfo(file_record("/d/f" + std::to_string(i), i + 1)));
    StringBuffer buf;
    FileList all(buf);
    ASSERT_EQ(0, db.getFileList(&all, "/"));
    const int64_t busy = db.cacheBytes();
    ASSERT_GT(busy, 512 * 1024) << "the listing went through the cache";
    db.releaseMemory();
    // releaseMemory must shrink the cache below a quarter of what the listing left, yet leave the
    // connection usable, as the reads below check.
    EXPECT_LT(db.cacheBytes(), busy / 4);
    uint64_t sync_id = 0;
    EXPECT_EQ(0, db.getSyncId(sync_id)) << "the database works on after the release";
    DBFileInfo record;
    EXPECT_EQ(1, db.getEventInfo("/d/f7", record));
}

TEST_F(FileEventDBTest, HashLookupsTreatTheHashAsData) {
    DBFileInfo one = file_record("/one", 1);
    one.fileCheckSum = "aaaa";
    ASSERT_EQ(0, db.setEventInfo(one));
    ustring path;
    EXPECT_EQ(1, db.getFilePathByHash("aaaa", "", path));
    EXPECT_EQ(path, "/one");
    // A hash containing quotes and an OR clause matches no row; it is compared as a literal value.
    EXPECT_EQ(0, db.getFilePathByHash("x' OR '1'='1", "", path));
    EXPECT_EQ(0, db.getFilePathByHash("bbbb", "", path));
    // Records with isExist 0 are never returned by a hash lookup.
    ASSERT_EQ(0, RawDb(db_path).exec("UPDATE event_table SET isExist = 0 WHERE path = '/one'"));
    EXPECT_EQ(0, db.getFilePathByHash("aaaa", "", path));

    // The recycle path includes a quote. The hash lookup that follows finds it by its checksum
    // "cccc".
    ASSERT_EQ(0, db.addFileToRecycleBin("/r'1", 4, "cccc", "m"));
    EXPECT_EQ(1, db.getFilePathByHashFromRecycle("cccc", "", path));
    EXPECT_EQ(path, "/r'1");
    EXPECT_EQ(0, db.getFilePathByHashFromRecycle("x' OR '1'='1", "", path));
}

TEST_F(FileEventDBTest, RecycleTableMovesRotatesAndResets) {
    uint32_t oldest = 42;
    // An empty recycle table reports 0 as the oldest time, overwriting the 42.
    ASSERT_EQ(0, db.getOldestRecyleTime(oldest));
    EXPECT_EQ(oldest, 0u);

    put({"/x/a/f.txt", "/x/g.txt", "/xy/h.txt", "/[x]/i.txt", "/single.txt"});
    // Moving "/x" into the recycle table at "/R/x" removes "/x" and its whole subtree from the
    // event table. The recycle table gets rows only for the folder itself (size 0) and the files
    // below it; the middle folder "/x/a" gets none.
    ASSERT_EQ(0, db.dumpDirToRecycleBin("/R/x", "/x"));
    ASSERT_EQ(0, db.dumpFileToRecycleBin("/single.txt", "/single.txt"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/[x]", "/[x]/i.txt", "/xy", "/xy/h.txt"}));
    RawDb raw(db_path);
    EXPECT_EQ(raw.rows("SELECT path, fileSize FROM recycle_bin_table ORDER BY path"),
              (std::vector<std::string>{"/R/x|0", "/R/x/a/f.txt|100", "/R/x/g.txt|100", "/single.txt|100"}));

    // Moving onto a recycle path that is taken fails as a whole and leaves the
    // connection usable.
    EXPECT_EQ(-1, db.dumpFileToRecycleBin("/single.txt", "/xy/h.txt"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/[x]", "/[x]/i.txt", "/xy", "/xy/h.txt"}));
    // A write right after the failure must succeed, which shows the failed move left no
    // transaction open.
    ASSERT_EQ(0, db.setEventInfo(file_record("/after", 1)));
    EXPECT_EQ(raw.value("SELECT count(*) FROM event_table WHERE path = '/after'"), "1");

    ASSERT_EQ(0, raw.exec("UPDATE recycle_bin_table SET time = 1000 WHERE path = '/R/x' OR path GLOB '/R/x/*'"));
    ASSERT_EQ(0, raw.exec("UPDATE recycle_bin_table SET time = 3000 WHERE path = '/single.txt'"));
    ASSERT_EQ(0, db.addFileToRecycleBin("/new", 1, "h", "m"));
    ASSERT_EQ(0, db.getOldestRecyleTime(oldest));
    // "/new" is stamped by the store itself, so the oldest time is the 1000 seeded for the "/R/x"
    // rows.
    EXPECT_EQ(oldest, 1000u);

    // Only first-level paths are listed: "/R/x" and below are not.
    std::set<ustring> rotate;
    // The "/R/x" rows are older than 2000, but "/R/x" has two path components, so none of them is
    // listed. "/single.txt" at 3000 is too new.
    ASSERT_EQ(0, db.getRotateList(2000, rotate));
    EXPECT_TRUE(rotate.empty());
    // A rotate time of 3000 includes the row at exactly 3000, so the comparison is inclusive.
    ASSERT_EQ(0, db.getRotateList(3000, rotate));
    EXPECT_EQ(rotate, std::set<ustring>{"/single.txt"});
    // Unlike getRotateList, rmRotateRecords removes old rows at every depth: all three "/R/x" rows
    // at time 1000 go.
    ASSERT_EQ(0, db.rmRotateRecords(2000));
    EXPECT_EQ(raw.rows("SELECT path FROM recycle_bin_table ORDER BY path"),
              (std::vector<std::string>{"/new", "/single.txt"}));
    ASSERT_EQ(0, db.rmRecycleByPath("/single.txt"));
    EXPECT_EQ(raw.rows("SELECT path FROM recycle_bin_table"), std::vector<std::string>{"/new"});
    ASSERT_EQ(0, db.resetRecycleBin());
    EXPECT_EQ(raw.value("SELECT count(*) FROM recycle_bin_table"), "0");
}

// Each way into the recycle table keeps where the item came from; the
// listing gives the first-level items, newest first, a folder with the
// files recorded below it.
TEST_F(FileEventDBTest, RecycledItemsAreListedWithTheirOriginsNewestFirst) {
    put({"/x/a/f.txt", "/x/g.txt", "/xy/h.txt", "/single.txt"});
    ASSERT_EQ(0, db.dumpDirToRecycleBin("/Rx", "/x"));
    ASSERT_EQ(0, db.dumpFileToRecycleBin("/Rs", "/single.txt"));
    // The optional last argument records the origin path; "/Ru" below omits it and stores an empty
    // origin.
    ASSERT_EQ(0, db.addFileToRecycleBin("/Rv", 7, "h", "m", "/xy/h.txt"));
    ASSERT_EQ(0, db.addFileToRecycleBin("/Ru", 3, "h", "m"));
    RawDb raw(db_path);
    EXPECT_EQ(raw.rows("SELECT path, originPath FROM recycle_bin_table ORDER BY path"),
              (std::vector<std::string>{"/Rs|/single.txt", "/Ru|", "/Rv|/xy/h.txt", "/Rx|/x", "/Rx/a/f.txt|/x/a/f.txt",
                                        "/Rx/g.txt|/x/g.txt"}));
    ASSERT_EQ(0, raw.exec("UPDATE recycle_bin_table SET time = 1000 WHERE path = '/Rx' OR path GLOB '/Rx/*'"));
    ASSERT_EQ(0, raw.exec("UPDATE recycle_bin_table SET time = 3000 WHERE path = '/Rs'"));
    ASSERT_EQ(0, raw.exec("UPDATE recycle_bin_table SET time = 2000 WHERE path IN ('/Rv', '/Ru')"));

    // The single pre-filled item checks that getRecycledItems replaces the vector's content rather
    // than appending to it.
    std::vector<RecycledItem> items{RecycledItem{}};  // replaced, not added to
    ASSERT_EQ(0, db.getRecycledItems(items));
    std::vector<std::string> listed;
    for (const RecycledItem& i : items)
        listed.push_back(i.recycled_as.str() + "|" + i.origin.str() + "|" + std::to_string(i.time) + "|" +
                         std::to_string(i.size) + "|" + std::to_string(i.files_below) + "|" +
                         std::to_string(i.size_below));
    // Equal times: the later row first.
    EXPECT_EQ(listed, (std::vector<std::string>{"/Rs|/single.txt|3000|100|0|0", "/Ru||2000|3|0|0",
                                                "/Rv|/xy/h.txt|2000|7|0|0", "/Rx|/x|1000|0|2|200"}));

    // Removing the "/Rx" tree leaves the three other first-level items.
    ASSERT_EQ(0, db.rmRecycleTree("/Rx"));
    ASSERT_EQ(0, db.getRecycledItems(items));
    EXPECT_EQ(items.size(), 3u);
}

TEST_F(FileEventDBTest, RecycleTreeRemovalTakesAnItemAndWhatIsBelowIt) {
    for (const char* p : {"/x", "/x/a", "/x/a/f", "/x0", "/xy", "/x*", "/[x]/z", "/y"})
        ASSERT_EQ(0, db.addFileToRecycleBin(p, 1, "h", "m"));
    // Only "/x" and its "/"-separated descendants go. "/x0", "/xy", "/x*" and "/[x]/z" share
    // characters with it but survive.
    ASSERT_EQ(0, db.rmRecycleTree("/x"));
    RawDb raw(db_path);
    EXPECT_EQ(raw.rows("SELECT path FROM recycle_bin_table ORDER BY path"),
              (std::vector<std::string>{"/[x]/z", "/x*", "/x0", "/xy", "/y"}));
    // "/x*" is taken literally, so only that row is removed.
    ASSERT_EQ(0, db.rmRecycleTree("/x*"));  // no wildcard: only itself
    EXPECT_EQ(raw.rows("SELECT path FROM recycle_bin_table ORDER BY path"),
              (std::vector<std::string>{"/[x]/z", "/x0", "/xy", "/y"}));
    // The root and the empty path are refused with -1 and delete nothing, so four rows remain.
    EXPECT_EQ(-1, db.rmRecycleTree("/"));
    EXPECT_EQ(-1, db.rmRecycleTree(""));
    EXPECT_EQ(raw.value("SELECT count(*) FROM recycle_bin_table"), "4");
}

TEST_F(FileEventDBTest, InodeLookupsAreNotSupported) {
    ustring path;
    // Both inode methods return -1 whatever their input.
    EXPECT_EQ(-1, db.getPathByInode(1, path));
    EXPECT_EQ(-1, db.setPathInode("/a", 1));
}

TEST_F(FileEventDBTest, ALockedDatabaseFailsTheWriteWithoutHalfARecord) {
    RawDb other(db_path);
    // The other connection holds the write lock through both calls below, so they must give up
    // after their wait rather than block.
    ASSERT_EQ(SQLITE_OK, other.exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(-1, db.setEventInfo(file_record("/a/b/f", 1)));
    EXPECT_EQ(-1, db.setSyncId(5));
    ASSERT_EQ(SQLITE_OK, other.exec("COMMIT"));
    // The failed write left neither the file nor any of its implicit parents.
    EXPECT_EQ(paths(), std::vector<std::string>{});
    EXPECT_EQ(0, db.setEventInfo(file_record("/a/b/f", 1)));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/f"}));
}

TEST_F(FileEventDBTest, AFullDiskFailsTheWriteAndLeavesTheDatabaseWhole) {
    WalWriteProbe probe;
    // The test is skipped when WAL writes cannot be intercepted.
    if (!probe.installed()) GTEST_SKIP() << "the unix VFS does not let pwrite64 be replaced";
    put({"/a/f1"});
    // fail_next(1) makes the next WAL write fail, so the commit of the following setEventInfo
    // fails.
    probe.fail_next(1);
    EXPECT_EQ(-1, db.setEventInfo(file_record("/a/b/f2", 2)));
    // None of the failed write survives, not even the new parent "/a/b", and the earlier rows are
    // intact.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/a", "/a/f1"}));
    DBFileInfo out;
    EXPECT_EQ(0, db.getEventInfo("/a/b/f2", out));
    EXPECT_EQ(0, db.setEventInfo(file_record("/a/b/f2", 2)));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/f2", "/a/f1"}));
    // After a failed commit and a successful retry, the file must pass SQLite's integrity check.
    EXPECT_EQ(RawDb(db_path).value("PRAGMA integrity_check"), "ok");
}

TEST_F(FileEventDBTest, SignaturesOutliveARemovalThatDoesNotCommit) {
    WalWriteProbe probe;
    if (!probe.installed()) GTEST_SKIP() << "the unix VFS does not let pwrite64 be replaced";
    struct Case {
        const char* name;
        std::function<int()> remove;
    } cases[] = {
        {"rmEventInfo", [&] { return db.rmEventInfo("/d"); }},
        {"rmAllFolders", [&] { return db.rmAllFolders(); }},
        {"dumpFileToRecycleBin", [&] { return db.dumpFileToRecycleBin("/R/f", "/d/f"); }},
        {"dumpDirToRecycleBin", [&] { return db.dumpDirToRecycleBin("/R/d", "/d"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBFileInfo info = file_record("/d/f", 1);
        // Each pass writes "/d/f" again with a fresh signature whose content is the case name, so
        // a surviving file shows which pass wrote it.
        info.signaturePath = signature("s.sig", c.name);
        ASSERT_EQ(0, db.setEventInfo(info));
        DBFileInfo out;
        ASSERT_EQ(1, db.getEventInfo("/d/f", out));
        const std::string sig = out.signaturePath.str();
        ASSERT_TRUE(fs::exists(sig));

        // The disk is full when the removal commits: the record comes back,
        // and so must the basis of its next delta.
        probe.fail_next(1);
        // The failed commit restores the record, so its signature file must still be there.
        // Deleting the file before the commit succeeds would leave the restored record pointing at
        // a missing file.
        EXPECT_EQ(-1, c.remove());
        EXPECT_EQ(1, db.getEventInfo("/d/f", out));
        EXPECT_EQ(TempDir::read(sig), c.name);

        // Retried without a failure, the removal commits and the signature goes with the record.
        EXPECT_EQ(0, c.remove());
        EXPECT_EQ(0, db.getEventInfo("/d/f", out));
        EXPECT_FALSE(fs::exists(sig));
        // Emptying the recycle table frees "/R/f" and "/R/d" for the next case's dump.
        ASSERT_EQ(0, db.resetRecycleBin());
    }
}

TEST(FileEventDBFailureTest, BadFilesAndAClosedDatabaseFailCleanly) {
    TempDir dir;
    FileEventDB db;
    // initialize fails when the database's directory does not exist.
    EXPECT_EQ(-1, db.initialize(dir.file("missing/event-db.sqlite")));
    std::string corrupt = dir.write("corrupt.sqlite", std::string(4096, 'q'));
    // A file of 4096 'q' bytes is not a SQLite database, so initialize fails.
    EXPECT_EQ(-1, db.initialize(corrupt));
    // After a failed initialize no database path is kept.
    EXPECT_EQ(db.getDBPath(), "");

    DBFileInfo info = file_record("/a", 1);
    ustring path;
    uint64_t id = 0;
    uint32_t t = 0;
    std::set<ustring> rotate;
    StringBuffer buf;
    FileList list(buf);
    // Every call on an instance that never opened a database returns -1 instead of touching a
    // file.
    EXPECT_EQ(-1, db.getEventInfo("/a", info));
    EXPECT_EQ(-1, db.setEventInfo(file_record("/a", 1)));
    EXPECT_EQ(-1, db.rmEventInfo("/a"));
    EXPECT_EQ(-1, db.getSyncId(id));
    EXPECT_EQ(-1, db.setSyncId(1));
    EXPECT_EQ(-1, db.rmAllFolders());
    EXPECT_EQ(-1, db.getFileList(&list, "/"));
    EXPECT_EQ(-1, db.getFileListWithoutRecursive(&list, "/"));
    EXPECT_EQ(-1, db.getFilePathByHash("h", "", path));
    EXPECT_EQ(-1, db.addFileToRecycleBin("/a", 1, "h", ""));
    EXPECT_EQ(-1, db.dumpDirToRecycleBin("/R", "/a"));
    EXPECT_EQ(-1, db.getOldestRecyleTime(t));
    EXPECT_EQ(-1, db.getRotateList(1, rotate));
    EXPECT_EQ(-1, db.resetRecycleBin());
    // The failed open must not have written to the file: it still holds the original 4096 bytes.
    EXPECT_EQ(TempDir::read(corrupt), std::string(4096, 'q'));
}

TEST(FileEventDBFailureTest, AReadOnlyFileRefusesWrites) {
    // root bypasses file permission bits, so the write would not be refused.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop writes";
    TempDir dir;
    std::string path = dir.file("event-db.sqlite");
    {
        FileEventDB db;
        // The inner scope closes the first instance before the file is made read-only.
        ASSERT_EQ(0, db.initialize(path));
    }
    fs::permissions(path, fs::perms::owner_read);
    FileEventDB db;
    // Opening a read-only file may itself fail; only when it succeeds is the write checked to
    // fail.
    if (db.initialize(path) == 0) {
        EXPECT_EQ(-1, db.setEventInfo(file_record("/a", 1)));
    }
}

}  // namespace

namespace {

// The event table as databases were made before records kept the moment
// their content was verified.
constexpr const char* kOlderEventTable =
    "CREATE TABLE event_table (id integer primary key, fileType integer NOT NULL, isExist integer NOT NULL, "
    "syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize NUMERIC NOT NULL, "
    "fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, path text unique NOT NULL, "
    "macHash text NOT NULL DEFAULT '', inode INTEGER NOT NULL DEFAULT 0, execBit INTEGER NOT NULL DEFAULT 0, "
    "unixUid INTEGER NOT NULL DEFAULT 0, unixGid INTEGER NOT NULL DEFAULT 0, "
    "unixMode INTEGER NOT NULL DEFAULT 0, unixHash TEXT NOT NULL DEFAULT '', "
    "aclAttribute TEXT NOT NULL DEFAULT '', aclHash TEXT NOT NULL DEFAULT '', "
    "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, sharePrivDenyList TEXT NOT NULL DEFAULT '', "
    "sharePrivRoList TEXT NOT NULL DEFAULT '', sharePrivRwList TEXT NOT NULL DEFAULT '', "
    "sharePrivHash TEXT NOT NULL DEFAULT '');";

}  // namespace

TEST(FileEventDBMigrationTest, AnOlderDatabaseKeepsItsRecordsAndReadsTheirVerifiedTimeAsUnknown) {
    TempDir dir;
    fs::create_directories(dir.path() / "db");
    const std::string path = dir.file("db/event-db.sqlite");
    {
        { std::ofstream create(path); }  // an empty file is an empty database
        // SQLite opens an empty file as an empty database, so the older table layout can be
        // created in it directly.
        RawDb raw(path);
        ASSERT_EQ(raw.exec(kOlderEventTable), 0);
        ASSERT_EQ(raw.exec("INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
                           "fileCheckSum, path) VALUES (0, 1, 7, 7, 4, 1700000000, "
                           "'0123456789abcdef0123456789abcdef', '/old.txt');"),
                  0);
    }
    FileEventDB db;
    // initialize must bring the older table up to the current layout without losing its row.
    ASSERT_EQ(db.initialize(path), 0);
    DBFileInfo old;
    ASSERT_EQ(db.getEventInfo("/old.txt", old), 1);
    EXPECT_EQ(old.syncID, 7u);
    EXPECT_EQ(old.fileSize, 4u);
    // A row from before the verifiedTime column reads 0 there, meaning unknown.
    EXPECT_EQ(old.verifiedTime, 0u);

    DBFileInfo fresh = file_record("/new.txt", 8);
    fresh.verifiedTime = 1700000100;
    ASSERT_EQ(db.setEventInfo(fresh), 0);
    DBFileInfo back;
    ASSERT_EQ(db.getEventInfo("/new.txt", back), 1);
    // New rows store and return their verified time after the migration.
    EXPECT_EQ(back.verifiedTime, 1700000100u);
    db.destroy();

    // Opened again, the column is there once and the values stay.
    FileEventDB again;
    ASSERT_EQ(again.initialize(path), 0);
    ASSERT_EQ(again.getEventInfo("/new.txt", back), 1);
    EXPECT_EQ(back.verifiedTime, 1700000100u);
    // A second open must not add the column again: it appears exactly once.
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM pragma_table_info('event_table') WHERE name = 'verifiedTime'"),
              "1");
}

// A database whose recycle table predates the origin column gets it once;
// its rows read an unknown origin and still rotate, new rows keep theirs.
TEST(FileEventDBMigrationTest, AnOlderRecycleTableGetsTheOriginColumnAndKeepsItsRows) {
    TempDir dir;
    fs::create_directories(dir.path() / "db");
    const std::string path = dir.file("db/event-db.sqlite");
    {
        { std::ofstream create(path); }
        RawDb raw(path);
        // The older recycle table lacks originPath; its single row "/OLD" has time 1000.
        ASSERT_EQ(raw.exec("CREATE TABLE recycle_bin_table (id integer primary key, path text unique NOT NULL, "
                           "fileSize NUMERIC NOT NULL, fileCheckSum text NOT NULL, macHash text default NULL, "
                           "time NUMERIC NOT NULL);"
                           "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
                           "VALUES ('/OLD', 5, 'h', '', 1000);"),
                  0);
    }
    // Pass 0 migrates the table and adds "/NEW"; pass 1 reopens the migrated file, and both passes
    // must read the same state.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "migrated" : "opened again");
        FileEventDB db;
        ASSERT_EQ(db.initialize(path), 0);
        if (pass == 0) {
            ASSERT_EQ(db.addFileToRecycleBin("/NEW", 1, "h", "", "/new.txt"), 0);
        }
        std::vector<RecycledItem> items;
        ASSERT_EQ(db.getRecycledItems(items), 0);
        ASSERT_EQ(items.size(), 2u);
        // "/NEW" carries the store's own timestamp, which is newer than 1000, so it is listed
        // first.
        EXPECT_EQ(items[0].recycled_as, "/NEW");
        EXPECT_EQ(items[0].origin, "/new.txt");
        EXPECT_EQ(items[1].recycled_as, "/OLD");
        // The old row reads an empty origin and keeps its size of 5.
        EXPECT_EQ(items[1].origin, "");
        EXPECT_EQ(items[1].size, 5u);
        EXPECT_EQ(RawDb(path).value(
                      "SELECT count(*) FROM pragma_table_info('recycle_bin_table') WHERE name = 'originPath'"),
                  "1");
    }
    FileEventDB db;
    ASSERT_EQ(db.initialize(path), 0);
    std::set<ustring> rotate;
    ASSERT_EQ(db.getRotateList(1000, rotate), 0);
    // The migrated old row still rotates at time 1000, while "/NEW" does not.
    EXPECT_EQ(rotate, std::set<ustring>{"/OLD"});
}

// A listing marks the files whose record cannot vouch for the content by
// time: verified in the second of their time or the one after, or at an
// unknown moment. Folders are never marked.
TEST_F(FileEventDBTest, AListingMarksTheFilesWhoseTimeCannotVouchForTheContent) {
    struct Case {
        const char* path;
        uint32_t verified;  // fileModTime is 1700000000
        bool needs_hash;
    };
    // A file needs hashing unless verifiedTime is at least fileModTime + 2. Thus 0 (unknown),
    // 1700000000, 1700000001 and a time before the modification are marked, while 1700000002 and
    // later are not.
    const Case cases[] = {
        {"/unknown.txt", 0, true},
        {"/same-second.txt", 1700000000, true},
        {"/next-second.txt", 1700000001, true},
        {"/two-seconds-later.txt", 1700000002, false},
        {"/long-after.txt", 1800000000, false},
        {"/before-its-time.txt", 1600000000, true},
    };
    for (const Case& c : cases) {
        DBFileInfo info = file_record(c.path, 1);
        info.verifiedTime = c.verified;
        ASSERT_EQ(db.setEventInfo(info), 0) << c.path;
    }
    ASSERT_EQ(db.setEventInfo(dir_record("/folder", 1)), 0);
    StringBuffer buffer;
    FileList list(buffer);
    ASSERT_EQ(db.getFileList(&list, "/"), 0);
    size_t seen = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->is_dir()) {
            // Folders never carry the mark, whatever their times.
            EXPECT_FALSE(it->attr.needs_hash) << it->path;
            continue;
        }
        std::string name = it->path.str();
        // Entries under "/" start with a slash. Stripping it lets the name match c.path + 1, which
        // skips the slash of the case path.
        if (!name.empty() && name[0] == '/') name.erase(0, 1);
        for (const Case& c : cases) {
            if (name == c.path + 1) {
                EXPECT_EQ(it->attr.needs_hash, c.needs_hash) << c.path;
                ++seen;
            }
        }
    }
    // Each of the six file cases must have been found in the listing.
    EXPECT_EQ(seen, std::size(cases));
}
