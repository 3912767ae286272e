// The removal handler on its own: a real session folder, and stand-ins for
// everything it asks of the worker (the checks, the record store, the
// recycle bin, the expansions and the server), which record what was asked.
#include "worker/removal_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "protocol/server_error.h"
#include "store/filter_db.h"
#include "support/temp_dir.h"

namespace tidewell::testing {
namespace {

namespace fs = std::filesystem;

using Calls = std::vector<std::string>;

class RecordingServices : public RemovalHandler::Services {
public:
    // The record is held by reference, so RemoveDatabaseInfo clears the same DBFileInfo the
    // fixture passes to the handler's context.
    explicit RecordingServices(const ustring& full_path, DBFileInfo& record) : full_path_(full_path), record_(record) {}

    int filter = 1;
    bool modified = false;
    PObject answer;  // the server's answer to "remove"
    PObject sent;    // the request it was sent
    Calls calls;

    // One `filter` value answers both the local and the remote filter test; 0 makes the handler
    // treat the item as filtered.
    int TestRemoveLocalFilter() override { return filter; }
    int TestRemoveRemoteFilter() override { return filter; }
    // The item's state comes from a real stat of the session folder's "item", so whether the file
    // exists is decided by what the test put on disk.
    int GetFilesystemInfo(LocalFileInfo& info) override { return FSStat(full_path_, info, false); }
    bool LocallyModified(const LocalFileInfo&, const DBFileInfo&, const ustring&) override { return modified; }
    int RemoveDatabaseInfo() override {
        calls.push_back("forget record");
        // Clearing the record here is how the last test can tell this hook was never reached: the
        // record's syncID is still 7 afterwards.
        record_.Clear();
        return 0;
    }
    int ProcessRenameRemoveLocal(const LocalFileInfo&) override {
        calls.push_back("recycle");
        return 0;
    }
    int ExpandServerDeleteEvent(const ustring&, uint64_t, uint64_t) override {
        calls.push_back("expand server removal");
        return 0;
    }
    int ExpandLocalDeleteEvent(const ustring&) override {
        calls.push_back("expand local removal");
        return 0;
    }
    void IssueRescan(uint64_t, const ustring&) override { calls.push_back("rescan"); }
    int ProtoRemove(const PObject& request, PObject& response) override {
        calls.push_back("send");
        sent = request;
        // The preset answer stands in for the server's reply; the local-removal test sets
        // "sync_id" 9 and, for some cases, an "error"/"code".
        response = answer;
        return 0;
    }
    int ServerRefusal(uint64_t) override {
        calls.push_back("refused");
        // ERR_SERVER is what the "refused" case expects SendLocalRemoval to return, which shows
        // the handler passes this result on.
        return ERR_SERVER;
    }
    int ProtoResp2ErrorCode(uint64_t) override { return 0; }
    void NoteRemoval(bool by_server) override { calls.push_back(by_server ? "note server removal" : "note local removal"); }

private:
    ustring full_path_;
    DBFileInfo& record_;
};

// One event of a session whose folder is a temporary folder ("/item" its
// event path, "/remote" the session's remote path).
class RemovalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.local_path = dir.path().string();
        session.sess_id = 5;
        session.view_id = 6;
        session.node_id = 7;
        connection.computer_name = "pc";
        connection.session = "token";
        ASSERT_EQ(rooted.Open(session.local_path), 0);
        event.m_path = "/item";
        event.m_sess_id = session.sess_id;
    }

    // fileType 1 marks a folder and 0 a file; syncID and maxSyncID are the version this client
    // last saw.
    void Recorded(bool folder, uint64_t sync_id, uint64_t max_id) {
        record.isExist = 1;
        record.path = "/item";
        record.fileType = folder ? 1 : 0;
        record.syncID = sync_id;
        record.maxSyncID = max_id;
    }

    // "/remote/item" is the server-side path, which the local-removal test expects to find in the
    // sent request.
    HandlerContext Context() {
        return HandlerContext{event, record, session, connection, filters, rooted, &abort_flag, full_path,
                              ustring("/remote/item"), 1};
    }

    // The names in the session folder.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        return names;
    }

    TempDir dir;
    Registry::Entry session;
    ConnectionInfo connection;
    FilterDB filters;
    RootedFs rooted;
    int abort_flag = 0;
    Event event;
    DBFileInfo record;
    // full_path and record are declared before services, and members are initialised in
    // declaration order, so both exist when services is built from them.
    ustring full_path{(dir.path() / "item").string()};
    RecordingServices services{full_path, record};
};

TEST_F(RemovalHandlerTest, AServerRemovalRecyclesWhatIsAsRecordedAndKeepsAnyChangeAside) {
    struct Case {
        const char* name;
        bool file_there;
        bool modified;
        // A nonzero value is recorded with maxSyncID 3. An event_max of 2 is then older than the
        // record, and the handler leaves everything alone.
        uint64_t record_sync;       // 0: no record
        uint64_t event_max;         // the removed version's max id (the record's is 3)
        int filter;
        Calls calls;
        std::vector<std::string> names;  // what stays in the session folder ("kept": one other name)
    };
    // When the item is already gone, only the record is forgotten and no removal is noted. A local
    // change or a missing record keeps the file under another name. A newer record or a filter
    // answer of 0 asks for nothing.
    const std::vector<Case> cases = {
        {"gone already", false, false, 3, 3, 1, {"forget record"}, {}},
        {"as recorded", true, false, 3, 3, 1, {"recycle", "note server removal"}, {"item"}},
        {"changed here", true, true, 3, 3, 1, {"forget record", "note server removal"}, {"kept"}},
        {"never synced", true, false, 0, 3, 1, {"forget record", "note server removal"}, {"kept"}},
        {"record newer than the removal", true, false, 3, 2, 1, {}, {"item"}},
        {"filtered", true, false, 3, 3, 0, {}, {"item"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every name in the folder is removed, so a conflict copy left by the previous case cannot
        // leak into this one.
        fs::remove_all(dir.path() / "item");
        for (const std::string& n : Names()) fs::remove_all(dir.path() / n);
        if (c.file_there) dir.write("item", "content");
        // Resetting the record lets a case with record_sync 0 run with no record at all.
        record = DBFileInfo();
        if (c.record_sync != 0) Recorded(false, c.record_sync, 3);
        event.m_max_id = c.event_max;
        services.calls.clear();
        services.modified = c.modified;
        services.filter = c.filter;

        const HandlerContext context = Context();
        EXPECT_EQ(RemovalHandler(context, services).ApplyServerRemoval(), 0);
        EXPECT_EQ(services.calls, c.calls);
        std::vector<std::string> names = Names();
        // The "kept" marker stands for a conflict name: exactly one entry, not "item" itself, but
        // containing it.
        if (c.names == std::vector<std::string>{"kept"}) {
            // Under a conflict name beside it, content unchanged.
            ASSERT_EQ(names.size(), 1u);
            EXPECT_NE(names[0], "item");
            EXPECT_NE(names[0].find("item"), std::string::npos) << names[0];
        } else {
            EXPECT_EQ(names, c.names);
        }
    }
}

TEST_F(RemovalHandlerTest, ALocalRemovalIsSentOnlyForARecordedItemThatIsGone) {
    struct Case {
        const char* name;
        const char* there;  // "", "file" or "folder" at the path
        bool folder_record;
        uint64_t record_sync;  // 0: no record
        uint64_t answer_error;  // 0: the server removed it
        int result;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"removed", "", false, 7, 0, 0, {"send", "forget record", "note local removal"}},
        {"never synced", "", false, 0, 0, 0, {}},
        {"made again", "file", false, 7, 0, 0, {}},
        {"folder made again", "folder", true, 7, 0, 0, {"expand local removal"}},
        {"replaced by another kind", "folder", false, 7, 0, 0, {"send", "forget record", "note local removal"}},
        {"already gone on the server", "", false, 7, SPROTO_ERR_REMOVE_NOFILE, 0,
         {"send", "forget record", "note local removal"}},
        {"folder changed on the server", "", true, 7, SPROTO_ERR_REMOVE_MODIFIED, 0, {"send", "rescan"}},
        {"refused", "", false, 7, SPROTO_ERR_ACCESS_DENY, ERR_SERVER, {"send", "refused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "item");
        if (std::string(c.there) == "file") dir.write("item", "content");
        if (std::string(c.there) == "folder") fs::create_directory(dir.path() / "item");
        record = DBFileInfo();
        // maxSyncID is sync+1, so with sync 7 the request must carry sync_id 7 and max_id 8.
        if (c.record_sync != 0) Recorded(c.folder_record, c.record_sync, c.record_sync + 1);
        services.calls.clear();
        services.sent.clear();
        services.answer.clear();
        services.answer["sync_id"] = static_cast<uint64_t>(9);
        if (c.answer_error != 0) services.answer["error"]["code"] = c.answer_error;

        const HandlerContext context = Context();
        EXPECT_EQ(RemovalHandler(context, services).SendLocalRemoval(), c.result);
        EXPECT_EQ(services.calls, c.calls);
        // The request fields are checked only when the first call was "send".
        if (!services.calls.empty() && services.calls[0] == "send") {
            // The version this client last synced, at the server's path.
            EXPECT_EQ(services.sent["sync_id"].asUInt64(), 7u);
            EXPECT_EQ(services.sent["max_id"].asUInt64(), 8u);
            EXPECT_EQ(services.sent["path"].asString(), "/remote/item");
            EXPECT_EQ(services.sent["view_id"].asUInt64(), 6u);
            EXPECT_EQ(services.sent["session"].asString(), "token");
        }
    }
}

// In both cases the handler returns before any service is used. Read-only yields 0 and a missing
// session folder yields ERR_INT; syncID 7 shows the record was never cleared.
TEST_F(RemovalHandlerTest, NothingIsSentWhileTheSessionFolderIsMissingOrReadOnly) {
    Recorded(false, 7, 8);
    const HandlerContext context = Context();
    session.read_only = true;
    EXPECT_EQ(RemovalHandler(context, services).SendLocalRemoval(), 0);
    session.read_only = false;
    // "unmounted" is never created under the temporary folder.
    session.local_path = (dir.path() / "unmounted").string();
    EXPECT_EQ(RemovalHandler(context, services).SendLocalRemoval(), ERR_INT);
    EXPECT_TRUE(services.calls.empty());
    EXPECT_EQ(record.syncID, 7u);
}

}  // namespace
}  // namespace tidewell::testing
