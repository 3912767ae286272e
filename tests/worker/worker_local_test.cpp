// What the local side can throw at a transfer: a read-only session or
// view, a file that cannot be replaced, a FIFO and a link, a folder that
// folds case, and a disk that fills up while a download is written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include "net/error_codes.h"
#include "support/counting_relay.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

// Looks up the full path in the file status database and returns its sync status; when
// getFileSyncStat does not return 1 (no entry for the path), the result is -1, so a file that was
// never marked reads as -1 rather than as any FSTAT value.
int FileStatus(const std::string& path) {
    FileStatusInfo info;
    return FileStatusDB::getFileSyncStat(ustring(path), &info) == 1 ? info.syncStatus : -1;
}

// A file system mounted for one test, unmounted with it.
class Mount {
public:
    // The mount point is created before mount(2) is called, and the file system type doubles as
    // the source name; errno is turned into text straight after a failed mount so a skipped test
    // can say why.
    Mount(const std::string& at, const std::string& type, const std::string& options) : at_(at) {
        fs::create_directories(at);
        mounted_ = mount(type.c_str(), at.c_str(), type.c_str(), 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    // Only a successful mount is undone; MNT_DETACH detaches it even while the worker still holds
    // files open in it, instead of failing with a busy error.
    ~Mount() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    // MS_REMOUNT changes the options, such as the size, of the tmpfs already mounted here, keeping
    // the files in it; the type is always "tmpfs", so this only suits tmpfs mounts. Returns true
    // on success.
    bool Remount(const std::string& options) {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::string at_;
    // Decides whether the destructor unmounts; false when the constructor's mount failed.
    bool mounted_ = false;
    // Empty unless the mount failed.
    std::string why_;
};

// Each test talks to a live server through a CountingRelay, so a test can check how much the
// worker sent (sent() after Reset()).
class LocalTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // The server has to run first: the relay is built on server->port(), and the worker
        // connects to the relay's port, so all its traffic passes through the relay.
        StartServer();
        relay = std::make_unique<CountingRelay>(server->port());
        Connect(relay->port());
    }
    // Brings a file to the server through A and returns the version A recorded for it; tests use
    // that number as the version of B's server events. EXPECT rather than ASSERT, because a fatal
    // assertion cannot be used in a function that returns a value.
    uint64_t Upload(TestWorker& w, const std::string& path, const std::string& bytes) {
        WriteFile(A.Path(path), bytes);
        events.PushLocalEvent(LocalEvent(A, path));
        EXPECT_TRUE(Settle(w));
        return A.Record(path).syncID;
    }
    // Moves B's session folder to `folder`.
    void MoveB(const std::string& folder) {
        // Both the session's own folder and the registry entry's path are changed, then Update()
        // makes the new folder the one the worker sees; used to put B on a mount made for one
        // test.
        B.local = folder;
        B.entry.local_path = folder;
        B.Update();
    }
    std::unique_ptr<CountingRelay> relay;
};

TEST_F(LocalTest, AReadOnlySessionSendsNothingAndMarksTheFile) {
    TestWorker& w = MakeWorker();
    B.entry.read_only = true;
    B.Update();
    WriteFile(B.Path("/mine"), "local change");
    // Counts from zero here, so the check below covers this event alone.
    relay->Reset();
    events.PushLocalEvent(LocalEvent(B, "/mine"));
    ASSERT_TRUE(Settle(w));
    // A change in a read-only session is not an error: the result is 0, nothing is sent, and no
    // version is recorded.
    EXPECT_EQ(Last().result, 0);
    EXPECT_EQ(relay->sent(), 0u);
    EXPECT_EQ(FileStatus(B.Path("/mine")), FSTAT_READ_ONLY);
    ui->Flush();
    ASSERT_EQ(ui->Of("readonly_file").size(), 1u);
    EXPECT_EQ(ui->Of("readonly_file")[0]["path"].asString(), "/mine");
    EXPECT_EQ(B.Record("/mine").syncID, 0u);
    EXPECT_TRUE(ServerTree().empty());
}

TEST_F(LocalTest, AReadOnlyViewRefusesAndTheFileIsMarked) {
    // The relay was built on the stopped server's port, so a new relay and connection are needed
    // for the restarted one.
    server->Stop();
    StartServer({"--view", "1:ro"});
    relay = std::make_unique<CountingRelay>(server->port());
    Connect(relay->port());
    TestWorker& w = MakeWorker();
    WriteFile(A.Path("/mine"), "local change");
    events.PushLocalEvent(LocalEvent(A, "/mine"));
    ASSERT_TRUE(Settle(w));
    // The server's refusal comes back as ERR_PERMISS_READ_ONLY; the file gets the read-only mark
    // and both a readonly_file and an error message reach the UI.
    EXPECT_EQ(Last().result, ERR_PERMISS_READ_ONLY);
    EXPECT_EQ(Last().action, 0);
    EXPECT_EQ(FileStatus(A.Path("/mine")), FSTAT_READ_ONLY);
    ui->Flush();
    EXPECT_EQ(ui->Of("readonly_file").size(), 1u);
    ASSERT_EQ(ui->Of("error").size(), 1u);
    EXPECT_EQ(ui->Of("error")[0]["error_type"].asInt32(), ERR_PERMISS_READ_ONLY);
    EXPECT_EQ(A.Record("/mine").syncID, 0u);
}

TEST_F(LocalTest, AFileThatCannotBeReplacedWaitsAndIsReported) {
    TestWorker& w = MakeWorker();
    const uint64_t v = Upload(w, "/locked", "new content from A");
    WriteFile(B.Path("/locked"), "B's old file");
    // Making the file immutable needs a file system and privileges that support it; otherwise the
    // test is skipped rather than failed.
    if (system(("chattr +i '" + B.Path("/locked") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot make a file immutable";
    events.PushServerEvent(ServerEvent(B, "/locked", v, false, "new content from A"));
    Outcome o = ProcessOne(w);
    // The immutable file cannot be replaced: ERR_LOCKED_FILE, B's file left as it was, and one
    // locked_file report carrying the code and the session path.
    EXPECT_EQ(o.result, ERR_LOCKED_FILE);
    EXPECT_EQ(o.action, 2);
    EXPECT_EQ(TempDir::read(B.Path("/locked")), "B's old file");
    ui->Flush();
    ASSERT_EQ(ui->Of("locked_file").size(), 1u);
    EXPECT_EQ(ui->Of("locked_file")[0]["error"]["code"].asInt32(), ERR_LOCKED_FILE);
    EXPECT_EQ(ui->Of("locked_file")[0]["path"].asString(), "/locked");
    // Once the flag is lifted, the event still queued from the failed attempt completes in Settle.
    EXPECT_EQ(system(("chattr -i '" + B.Path("/locked") + "'").c_str()), 0);
    ASSERT_TRUE(Settle(w));
    // B's own change was kept aside before the server's version took its
    // place.
    EXPECT_EQ(TempDir::read(B.Path("/locked")), "new content from A");
    EXPECT_EQ(TempDir::read(B.Path("/locked") + ".local-copy"), "B's old file");
}

TEST_F(LocalTest, FifosAndLinksAreNeverReadOrFollowed) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    const std::string outside = dir.write("outside-file", "not to be read");
    ASSERT_EQ(mkfifo(A.Path("/pipe").c_str(), 0600), 0);
    fs::create_symlink(outside, A.Path("/link"));
    fs::create_symlink(dir.path(), A.Path("/dirlink"));
    relay->Reset();
    for (const char* path : {"/pipe", "/link", "/dirlink"}) {
        events.PushLocalEvent(LocalEvent(A, path));
    }
    // Opening a FIFO can block until a writer appears; running Settle on another thread with a 30
    // second limit turns such a block into a failure instead of a hung test.
    auto settled = std::async(std::launch::async, [&] { return Settle(w); });
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hung on a FIFO or a link";
    EXPECT_TRUE(settled.get());
    EXPECT_TRUE(ServerTree().empty());
    for (const Outcome& o : Outcomes()) EXPECT_EQ(o.result, 0) << o.event.m_path.c_str();
    // One line per item: the FIFO, the file link and the folder link.
    EXPECT_EQ(log.count("cannot be uploaded (unsupported file)"), 3u);

    // A download whose target is a FIFO or a link: nothing is written
    // through it, and the shortcuts do not read through it either.
    const uint64_t v = Upload(w, "/target", "server content");
    // B's download target is replaced by a FIFO before the server event arrives.
    ASSERT_EQ(mkfifo(B.Path("/target").c_str(), 0600), 0);
    events.PushServerEvent(ServerEvent(B, "/target", v, false, "server content"));
    auto once = std::async(std::launch::async, [&] { ProcessOne(w); });
    ASSERT_EQ(once.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hung on a FIFO";
    struct stat st;
    ASSERT_EQ(lstat(B.Path("/target").c_str(), &st), 0);
    // Either outcome passes, the FIFO left in place or a regular file written in its place; what
    // matters is that nothing is read or written through it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
    EXPECT_EQ(TempDir::read(outside), "not to be read");
    EXPECT_TRUE(B.WorkingFiles().empty());
}

TEST_F(LocalTest, ALinkAmongTheFoldersOfAPathLeadsNowhere) {
    TestWorker& w = MakeWorker();
    const std::string outside = dir.file("outside");
    fs::create_directories(outside);
    WriteFile(outside + "/secret", "outside the session");
    // In A the path is an ordinary folder, so the upload succeeds; only afterwards does B get a
    // link of that name.
    const uint64_t v = Upload(w, "/dirlink/secret", "server content");
    ASSERT_GT(v, 0u);
    fs::create_symlink(outside, B.Path("/dirlink"));
    fs::create_symlink(outside, A.Path("/elsewhere"));
    const auto before = ServerTree();

    // Downloads through the link write nothing outside the folder.
    events.PushServerEvent(ServerEvent(B, "/dirlink/secret", v, false, "server content"));
    events.PushServerEvent(ServerEvent(B, "/dirlink/new", v, false, "server content"));
    // Each download fails with a negative result, and neither the outside file nor a new one
    // beside it is written.
    for (int i = 0; i < 2; ++i) EXPECT_LT(ProcessOne(w).result, 0);
    EXPECT_EQ(TempDir::read(outside + "/secret"), "outside the session");
    EXPECT_FALSE(fs::exists(outside + "/new"));
    EXPECT_EQ(B.Record("/dirlink/secret").syncID, 0u);

    // An upload of what lies beyond such a link sends nothing.
    events.Clear();
    events.PushLocalEvent(LocalEvent(A, "/elsewhere/secret"));
    EXPECT_LT(ProcessOne(w).result, 0);
    // Compared with the tree taken before any link was followed: the server gained nothing.
    EXPECT_EQ(ServerTree(), before);
    EXPECT_EQ(A.Record("/elsewhere/secret").syncID, 0u);
}

TEST_F(LocalTest, ANameThatDiffersOnlyInCaseIsNotReplaced) {
    // tmpfs accepts casefold only on kernels built with it, so the mount may fail and the test is
    // skipped.
    Mount folded(dir.file("folded"), "tmpfs", "casefold,size=16m");
    if (!folded.ok())
        GTEST_SKIP() << "no case-insensitive folder can be made here (tmpfs with casefold: " << folded.why() << ")";
    MoveB(dir.file("folded"));
    TestWorker& w = MakeWorker();
    const uint64_t v = Upload(w, "/Report.txt", "server version");
    // On the folded folder this name is the same entry as "/Report.txt".
    WriteFile(B.Path("/report.txt"), "B's own file");
    events.PushServerEvent(ServerEvent(B, "/Report.txt", v, false, "server version"));
    ASSERT_TRUE(Settle(w));
    // The download itself reports success, yet B's file is kept, no version is recorded, and the
    // UI gets one locked_file report.
    EXPECT_EQ(Last().result, 0);
    EXPECT_EQ(TempDir::read(B.Path("/report.txt")), "B's own file");
    EXPECT_EQ(B.Record("/Report.txt").syncID, 0u);
    ui->Flush();
    EXPECT_EQ(ui->Of("locked_file").size(), 1u);
}

TEST_F(LocalTest, AFullDiskLeavesNothingHalfWrittenAndTheDownloadCompletesLater) {
    Mount small(dir.file("small"), "tmpfs", "size=2m");
    if (!small.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.why();
    MoveB(dir.file("small"));
    TestWorker& w = MakeWorker();
    // 6u << 20 is 6291456 bytes, three times the 2 MiB the tmpfs holds, so writing the download
    // must run out of space.
    const std::string big = Content(6u << 20, 11);
    const uint64_t v = Upload(w, "/big", big);
    ASSERT_GT(v, 0u);
    WriteFile(B.Path("/big"), "the old version");

    events.PushServerEvent(ServerEvent(B, "/big", v, false, big));
    Outcome o = ProcessOne(w);
    EXPECT_EQ(o.result, ERR_LOCAL_DISKFULL);
    EXPECT_EQ(o.action, 2);
    EXPECT_EQ(TempDir::read(B.Path("/big")), "the old version");
    // No partly written download is left in B's working files.
    EXPECT_TRUE(B.WorkingFiles().empty());
    EXPECT_EQ(B.Record("/big").syncID, 0u);
    ui->Flush();
    ASSERT_EQ(ui->Of("error").size(), 1u);
    EXPECT_EQ(ui->Of("error")[0]["error_type"].asInt32(), ERR_LOCAL_DISKFULL);
    EXPECT_EQ(ui->Of("error")[0]["session_id"].asUInt64(), B.id);

    // Space comes back: the event, still queued, completes.
    ASSERT_TRUE(small.Remount("size=32m"));
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(Last().result, 0);
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print 6 MiB of content.
    EXPECT_TRUE(TempDir::read(B.Path("/big")) == big);
    EXPECT_EQ(B.Record("/big").syncID, v);
    EXPECT_TRUE(B.WorkingFiles().empty());
    // B's own old file was not the recorded version: it was kept aside.
    EXPECT_EQ(TempDir::read(B.Path("/big") + ".local-copy"), "the old version");
}

}  // namespace
}  // namespace tidewell::testing
