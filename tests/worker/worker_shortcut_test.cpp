// The ways a transfer is avoided or kept small, measured on the wire: the
// echo of the client's own change, the fake event, an identical local file,
// a copy from the recycle bin or from another recorded path, the server's
// dedup, an unchanged content that only changed its time, and a small edit
// of a large file sent as a delta.
#include <gtest/gtest.h>

#include "support/counting_relay.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

class ShortcutTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        StartServer();
        relay = std::make_unique<CountingRelay>(server->port());
        Connect(relay->port());
    }
    // Uploads `bytes` as `path` from A, with the time `mtime`.
    uint64_t Upload(TestWorker& w, const std::string& path, const std::string& bytes, uint32_t mtime) {
        WriteFile(A.Path(path), bytes);
        SetMtime(A.Path(path), mtime);
        events.PushLocalEvent(LocalEvent(A, path));
        EXPECT_TRUE(Settle(w));
        EXPECT_EQ(Last().result, 0);
        return A.Record(path).syncID;
    }
    // Runs one server event of B to its end; the bytes that went either way.
    uint64_t Download(TestWorker& w, const Event& e) {
        relay->Reset();
        events.PushServerEvent(e);
        EXPECT_TRUE(Settle(w));
        EXPECT_EQ(Last().result, 0);
        return relay->sent() + relay->received();
    }
    void RecordB(const std::string& path, const std::string& bytes, uint64_t sync_id, uint32_t mtime) {
        DBFileInfo info;
        info.isExist = 1;
        info.path = path;
        info.syncID = sync_id;
        info.maxSyncID = sync_id;
        info.fileSize = bytes.size();
        info.fileCheckSum = Md4Hex(bytes);
        info.fileModTime = mtime;
        ASSERT_EQ(B.entry.event_db->setEventInfo(info), 0);
    }

    std::unique_ptr<CountingRelay> relay;
};

// A local change merged into the event of the echo of the upload before it
// (the notice came while that upload ran) goes up, whatever its size.
TEST_F(ShortcutTest, AnEchoNeverTakesALocalChangeAlong) {
    TestWorker& w = MakeWorker();
    const std::string first = Content(3000, 1);
    const uint64_t v = Upload(w, "/e", first, 1650000000);
    const std::string edit = Content(3100, 2);
    WriteFile(A.Path("/e"), edit);
    events.PushServerEvent(ServerEvent(A, "/e", v, false, first, 1650000000));
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(A.Record("/e").fileCheckSum, ustring(Md4Hex(edit)));
    EXPECT_GT(A.Record("/e").syncID, v);
}

TEST_F(ShortcutTest, ChangesThatNeedNoTransfer) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    const std::string x = Content(300000, 1);
    const uint64_t v = Upload(w, "/x", x, 1650000000);

    // The echo of A's own upload.
    EXPECT_EQ(Download(w, ServerEvent(A, "/x", v, false, x, 1650000000)), 0u);
    EXPECT_GE(log.count("is already up-to-date (server echo)"), 1u);

    // B already holds the very file: merged, its time set to the server's.
    WriteFile(B.Path("/x"), x);
    SetMtime(B.Path("/x"), 1111111111);
    EXPECT_EQ(Download(w, ServerEvent(B, "/x", v, false, x, 1650000000)), 0u);
    EXPECT_GE(log.count("is merged successfully"), 1u);
    EXPECT_EQ(B.Record("/x").syncID, v);
    EXPECT_EQ(MtimeOf(B.Path("/x")), 1650000000u);
    EXPECT_TRUE(fs::exists(B.Record("/x").signaturePath.str()));

    // The same content under another name: copied from the recorded file.
    EXPECT_EQ(Download(w, ServerEvent(B, "/copy", v + 5, false, x, 1650000001)), 0u);
    EXPECT_GE(log.count("Copy file from syncfolder"), 1u);
    EXPECT_TRUE(TempDir::read(B.Path("/copy")) == x);
    EXPECT_TRUE(TempDir::read(B.Path("/x")) == x);
    EXPECT_EQ(MtimeOf(B.Path("/copy")), 1650000001u);
    EXPECT_EQ(B.Record("/copy").syncID, v + 5);

    // Content in the recycle bin is moved back from there.
    const std::string y = Content(5000, 2);
    fs::create_directories(B.WorkingDirectory() + "/#CorvRecycle");
    WriteFile(B.WorkingDirectory() + "/#CorvRecycle/binned", y);
    ASSERT_EQ(B.entry.event_db->addFileToRecycleBin("/binned", y.size(), Md4Hex(y), ""), 0);
    EXPECT_EQ(Download(w, ServerEvent(B, "/back", v + 6, false, y, 1650000002)), 0u);
    EXPECT_GE(log.count("Copy file from recycle bin"), 1u);
    EXPECT_TRUE(TempDir::read(B.Path("/back")) == y);
    EXPECT_FALSE(fs::exists(B.WorkingDirectory() + "/#CorvRecycle/binned"));
    ustring left;
    EXPECT_EQ(B.entry.event_db->getFilePathByHashFromRecycle(Md4Hex(y), "", left), 0);

    // A change that carries nothing new for B (a re-upload of the same
    // content at the same time): only the record moves on.
    EXPECT_EQ(Download(w, ServerEvent(B, "/copy", v + 9, false, x, 1650000001)), 0u);
    EXPECT_GE(log.count("fast event merge"), 1u);
    EXPECT_EQ(B.Record("/copy").syncID, v + 9);

    // A forced download of a file that matches its record.
    Event forced = ServerEvent(B, "/copy", Event::kMadeUpSyncId, false, x, 1650000001);
    forced.m_max_id = Event::kMadeUpSyncId;
    EXPECT_EQ(Download(w, forced), 0u);
    EXPECT_GE(log.count("Force download event but NOT LocallyModified."), 1u);
    EXPECT_EQ(B.Record("/copy").syncID, v + 9);
    EXPECT_TRUE(B.WorkingFiles().empty());
}

TEST_F(ShortcutTest, ContentTheServerHoldsIsNotSentAgain) {
    TestWorker& w = MakeWorker();
    const std::string big = Content(1u << 20, 3);
    Upload(w, "/one", big, 1650000000);
    relay->Reset();
    const uint64_t v = Upload(w, "/two", big, 1650000010);
    ASSERT_GT(v, 0u);
    // Requests and answers only: far less than the file.
    EXPECT_LT(relay->sent(), 16384u);
    DBFileInfo r = A.Record("/two");
    EXPECT_EQ(r.fileSize, big.size());
    EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(big));
    EXPECT_NE(ServerTree()["/two"].find(Md4Hex(big)), std::string::npos);
    EXPECT_TRUE(A.WorkingFiles().empty());
}

TEST_F(ShortcutTest, AttributeChangesMoveNoBodyAndASmallEditMovesLittle) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    const size_t size = 20u << 20;
    std::string bytes = Content(size, 4);
    uint64_t v = Upload(w, "/big", bytes, 1650000000);
    uint64_t b_sync = Pull(B, 0);
    ASSERT_TRUE(Settle(w));
    ASSERT_TRUE(TempDir::read(B.Path("/big")) == bytes);

    // Only the time changes: nothing is sent, and the local time goes back
    // to the recorded one.
    relay->Reset();
    EXPECT_EQ(Upload(w, "/big", bytes, 1650000100), v);
    EXPECT_LT(relay->sent(), 1024u);
    EXPECT_EQ(MtimeOf(A.Path("/big")), 1650000000u);

    // The execute bit changes: the upload refers to the recorded content,
    // and the download applies the bit without moving a body.
    ASSERT_EQ(chmod(A.Path("/big").c_str(), 0755), 0);
    relay->Reset();
    const uint64_t v2 = Upload(w, "/big", bytes, 1650000000);
    EXPECT_GT(v2, v);
    EXPECT_LT(relay->sent(), 16384u);
    EXPECT_EQ(A.Record("/big").execBit, 1u);
    const size_t bodies = log.count("PrepareDownloadFile: download");
    relay->Reset();
    b_sync = Pull(B, b_sync);
    ASSERT_TRUE(Settle(w));
    EXPECT_LT(relay->sent() + relay->received(), 16384u);
    EXPECT_EQ(log.count("PrepareDownloadFile: download"), bodies);
    EXPECT_EQ(B.Record("/big").syncID, v2);
    EXPECT_EQ(B.Record("/big").execBit, 1u);
    struct stat st;
    ASSERT_EQ(stat(B.Path("/big").c_str(), &st), 0);
    // Each execute bit follows its read bit.
    EXPECT_EQ(st.st_mode & 0111, (st.st_mode & 0444) >> 2);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    v = v2;

    // Sixteen bytes change in the middle.
    for (size_t i = 0; i < 16; ++i) bytes[size / 2 + i] ^= 0x5a;
    relay->Reset();
    v = Upload(w, "/big", bytes, 1650000200);
    const uint64_t up = relay->sent();
    relay->Reset();
    b_sync = Pull(B, b_sync);
    ASSERT_TRUE(Settle(w));
    const uint64_t down = relay->sent() + relay->received();
    std::fprintf(stderr, "bytes sent for a 16-byte edit of a 20 MiB file: %llu up, %llu down (file %zu)\n",
                 static_cast<unsigned long long>(up), static_cast<unsigned long long>(down), size);
    RecordProperty("edit16_upload_bytes", std::to_string(up));
    RecordProperty("edit16_download_bytes", std::to_string(down));
    EXPECT_LT(up, size / 100);
    EXPECT_LT(down, size / 100);
    EXPECT_TRUE(TempDir::read(B.Path("/big")) == bytes);
    EXPECT_TRUE(A.WorkingFiles().empty());
    EXPECT_TRUE(B.WorkingFiles().empty());
}

}  // namespace
}  // namespace tidewell::testing
