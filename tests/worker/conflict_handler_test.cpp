// The conflict handler on its own: a real session folder and real hashing,
// and stand-ins for the rest of what it asks of the worker (the steps into
// the recycle bin and the record store), which record what was asked.
#include "worker/conflict_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delta/simple_file_reader.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "store/filter_db.h"
#include "support/temp_dir.h"

namespace tidewell::testing {
namespace {

namespace fs = std::filesystem;

// The filesystem check and MD4 hashing run for real. The recycle-bin and record-store steps do
// nothing except append a label to calls, so a test can assert that none were asked for.
class RecordingServices : public ConflictHandler::Services {
public:
    explicit RecordingServices(const ustring& full_path) : full_path_(full_path) {}

    // TestDownloadConflict dereferences this pointer, so it must point at a live handler before
    // any path reaches that call. The tests that call the handler's own TestDownloadConflict
    // directly leave it null.
    ConflictHandler* handler = nullptr;  // answers TestDownloadConflict
    std::vector<std::string> calls;

    // This always inspects the path fixed at construction, the fixture's "item" inside the
    // temporary folder.
    int GetFilesystemInfo(LocalFileInfo& info) override { return FSStat(full_path_, info, false); }
    // The reader writes the hash into hash. Any reader result other than SUCCESS becomes -1.
    int CalculateMD4(const ustring& path, ustring& hash) override {
        SimpleFileReader reader;
        reader.setFile(path);
        reader.setHashString(hash);
        return reader.readFile() == FileReader::SUCCESS ? 0 : -1;
    }
    int TestDownloadConflict(const LocalFileInfo& local, const DBFileInfo& base, const PObject& response) override {
        return handler->TestDownloadConflict(local, base, response);
    }
    int RenameRemoveFile() override {
        calls.push_back("recycle file");
        return 0;
    }
    int RenameRemoveDirectory() override {
        calls.push_back("recycle folder");
        return 0;
    }
    int RemoveDatabaseInfo() override {
        calls.push_back("forget record");
        return 0;
    }

private:
    ustring full_path_;
};

// One event of a session whose folder is a temporary folder ("/item" its
// event path).
class ConflictHandlerTest : public ::testing::Test {
protected:
    // The event is tied to the session through the same id. The rooted view must open on the
    // temporary folder for the setup to succeed.
    void SetUp() override {
        session.local_path = dir.path().string();
        session.sess_id = 5;
        connection.computer_name = "pc";
        ASSERT_EQ(rooted.Open(session.local_path), 0);
        event.m_path = "/item";
        event.m_sess_id = session.sess_id;
    }

    // The context is rebuilt on each call, so a test sets event and record first and then asks for
    // it.
    HandlerContext Context() {
        return HandlerContext{event,     record, session, connection, filters, rooted, &abort_flag, full_path,
                              ustring("/item"), 1};
    }

    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
    }
    // The hash is taken from a scratch file that is deleted at once, so Names() sees only the
    // files a test created.
    std::string Md4(const std::string& bytes) {
        Write("hashed", bytes);
        ustring hash;
        EXPECT_EQ(services.CalculateMD4(dir.file("hashed"), hash), 0);
        fs::remove(dir.file("hashed"));
        return hash.str();
    }
    // The server description carries only the kind, size and MD4 of the given bytes.
    PObject ServerFile(const std::string& bytes) {
        PObject response;
        response["is_dir"] = false;
        response["file"]["size"] = static_cast<uint64_t>(bytes.size());
        response["file"]["hash"] = Md4(bytes);
        return response;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members initialise in declaration order, so dir must come before full_path, and full_path
    // before services, which copies it.
    TempDir dir;
    Registry::Entry session;
    ConnectionInfo connection;
    FilterDB filters;
    RootedFs rooted;
    int abort_flag = 0;
    Event event;
    DBFileInfo record;
    ustring full_path{(dir.path() / "item").string()};
    RecordingServices services{full_path};
};

TEST_F(ConflictHandlerTest, TheDownloadVerdictComparesTheLocalEntryWithTheRecordAndTheServersVersion) {
    // 0 unchanged, 1 conflict, 2 already the server's version, 3 basis vanished.
    struct Case {
        const char* name;
        const char* recorded;  // the recorded file's content; null: no record; "/": a folder
        const char* local;     // the local file's content; null: nothing; "/": a folder
        const char* server;    // the server's file content; "/": a folder
        int verdict;
    };
    const Case cases[] = {
        {"the recorded file vanished", "old", nullptr, "new", 3},
        {"the recorded file as it was", "old", "old", "new", 0},
        {"the recorded file edited", "old", "mid", "new", 1},
        {"the recorded file edited to the server's content", "old", "new", "new", 2},
        {"an unrecorded file", nullptr, "mine", "theirs", 1},
        {"an unrecorded file with the server's content", nullptr, "same", "same", 2},
        {"nothing recorded, nothing here", nullptr, nullptr, "new", 0},
        {"the recorded folder as it was", "/", "/", "/", 0},
        {"a folder where a file is recorded, the server's a folder", "old", "/", "/", 2},
        {"a folder where a file is recorded, the server's a file", "old", "/", "new", 1},
        {"a file where a folder is recorded", "/", "mine", "/", 1},
    };
    // Every case starts from no "item" on disk and a cleared record, so no state leaks between
    // rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("item"));
        record.Clear();
        if (c.recorded != nullptr) {
            record.isExist = 1;
            record.path = "/item";
            record.syncID = 7;
            record.maxSyncID = 7;
            // A type of 1 marks a folder. Only a recorded file gets a size and checksum, taken
            // from its content string.
            record.fileType = std::string(c.recorded) == "/" ? 1 : 0;
            if (!record.IsDir()) {
                record.fileSize = std::string(c.recorded).size();
                record.fileCheckSum = Md4(c.recorded);
            }
        }
        if (c.local != nullptr && std::string(c.local) == "/") {
            fs::create_directory(dir.file("item"));
        } else if (c.local != nullptr) {
            Write("item", c.local);
        }
        PObject server;
        if (std::string(c.server) == "/") {
            server["is_dir"] = true;
        } else {
            server = ServerFile(c.server);
        }
        LocalFileInfo local;
        // The local entry is statted after the disk has been set up for the case, so a missing
        // "item" is what produces the "nothing here" rows.
        ASSERT_EQ(services.GetFilesystemInfo(local), 0);
        const HandlerContext context = Context();
        EXPECT_EQ(ConflictHandler(context, services).TestDownloadConflict(local, record, server), c.verdict);
    }
}

// The record holds "old". A local "old" therefore matches and stays in place, while a local "mid"
// conflicts and is renamed to a name that still contains "item", keeping its bytes. No recycle or
// forget step is requested in either case.
TEST_F(ConflictHandlerTest, AConflictingLocalFileMovesAsideWithItsContentAndAnUnchangedOneStays) {
    record.isExist = 1;
    record.path = "/item";
    record.syncID = 7;
    record.fileSize = 3;
    record.fileCheckSum = Md4("old");
    const HandlerContext context = Context();
    ConflictHandler handler(context, services);
    services.handler = &handler;

    Write("item", "old");
    EXPECT_EQ(handler.HandleDownloadConflict(ServerFile("new")), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"item"});

    Write("item", "mid");
    EXPECT_EQ(handler.HandleDownloadConflict(ServerFile("new")), 0);
    const std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], "item");
    EXPECT_NE(names[0].find("item"), std::string::npos) << names[0];
    std::ifstream kept(dir.file(names[0]), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mid");
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(ConflictHandlerTest, NamesTheServerCannotHoldMoveAsideAndOthersPass) {
    struct Case {
        const char* name;
        int result;
    };
    // A result of 1 means the name passes and the file keeps it. A result of 0 means the file is
    // moved to some other single name. The empty name is passed as-is while the file on disk is
    // called "item".
    const Case cases[] = {{"item", 1}, {"item ", 0}, {"item.", 0}, {"", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        // The folder is emptied so that Names() afterwards shows exactly one entry.
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        const std::string name = *c.name ? c.name : "item";
        event.m_path = "/" + name;
        Write(name, "bytes");
        const HandlerContext context = Context();
        EXPECT_EQ(ConflictHandler(context, services).TestBaseNameConflict(c.name), c.result);
        const std::vector<std::string> names = Names();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0] == name, c.result == 1) << names[0];
    }
}

}  // namespace
}  // namespace tidewell::testing
