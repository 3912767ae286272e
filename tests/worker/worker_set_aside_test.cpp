// Items that fail again and again for a reason of their own: handed back,
// told once, then set aside so that the rest of the session flows; brought
// back by a retry, a rescan, a change on the other side, or their schedule.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "net/error_codes.h"
#include "store/set_aside_list.h"
#include "support/without_dac_override.h"
#include "sync/set_aside_release.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

// Makes a folder immutable (even root cannot create, rename or remove
// anything in it) for its lifetime, where the file system allows it.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& path) : path_(path) { ok_ = Set(true); }
    ~ImmutableFolder() {
        if (ok_) Set(false);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool ok() const { return ok_; }

private:
    bool Set(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
};

class SetAsideTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }

    // A's files go up; B has not pulled yet.
    void UploadFromA(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) {
            Put(A, p, "content of " + p);
            events.PushLocalEvent(LocalEvent(A, p));
        }
        ASSERT_TRUE(Run());
        a_sync = Pull(A, a_sync);
        ASSERT_TRUE(Run());
    }

    // The item of `path` in `side`'s list (failures 0 when there is none).
    static SetAsideList::Item ItemOf(const Side& side, const std::string& path, bool server) {
        SetAsideList::Item item;
        side.entry.set_aside->Get(path, server, item);
        return item;
    }
    // The actions of the processing attempts of `path` in `side`.
    std::vector<int> ActionsOf(const Side& side, const std::string& path) {
        std::vector<int> out;
        for (const Outcome& o : Outcomes())
            if (o.event.m_sess_id == side.id && o.event.m_path == path) out.push_back(o.action);
        return out;
    }
    std::vector<PObject> LockedNotices(const std::string& path) {
        ui->Flush();
        std::vector<PObject> out;
        for (const PObject& n : ui->Of("locked_file"))
            if (n["path"].asString() == path) out.push_back(n);
        return out;
    }
};

TEST_F(SetAsideTest, ADownloadTheServerRefusesForEverIsSetAsideAndLaterChangesArrive) {
    UploadFromA({"/stuck.txt", "/ok.txt"});
    Faults("error path=/stuck.txt code=32768\n");

    b_sync = Pull(B, 0);
    // Before the change, this never ended: the refused download was handed
    // back for ever, and the syncer pulls nothing while it is queued.
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/ok.txt")), "content of /ok.txt");
    EXPECT_FALSE(fs::exists(B.Path("/stuck.txt")));
    EXPECT_EQ(events.GetPendingServerEvent(B.id), 0u) << "the syncer's condition for the next pull";
    EXPECT_EQ(ActionsOf(B, "/stuck.txt"), (std::vector<int>{2, 2, static_cast<int>(Worker::Action::kSetAside)}));

    const SetAsideList::Item item = ItemOf(B, "/stuck.txt", true);
    EXPECT_TRUE(item.set_aside);
    EXPECT_EQ(item.failures, 3u);
    EXPECT_EQ(item.cause, 32768);
    EXPECT_NE(item.reason.str().find("code 32768"), std::string::npos) << item.reason.c_str();
    // Told once, as the server's error, however often it failed.
    std::vector<PObject> told = LockedNotices("/stuck.txt");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["error"]["code"].asInt32(), ERR_SERVER);

    // A later change on the server reaches B.
    UploadFromA({"/later.txt"});
    b_sync = Pull(B, b_sync);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/later.txt")), "content of /later.txt");

    // The list is on disk: a new instance (a restarted daemon) finds the item.
    {
        SetAsideList reopened;
        ASSERT_EQ(reopened.Open(B.config + "/db/set-aside.sqlite"), 0);
        SetAsideList::Item again;
        ASSERT_EQ(reopened.Get("/stuck.txt", true, again), 1);
        EXPECT_TRUE(again.set_aside);
        EXPECT_EQ(again.event.m_sync_id, item.event.m_sync_id);
        EXPECT_EQ(again.event.m_data_hash, item.event.m_data_hash);
        EXPECT_EQ(again.reason, item.reason);
    }

    // Tried again while the server still refuses: set aside at once, and
    // not told again.
    EXPECT_EQ(ReleaseSetAside(B.entry, events, "/", 3600), 1u);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ItemOf(B, "/stuck.txt", true).failures, 4u);
    EXPECT_EQ(LockedNotices("/stuck.txt").size(), 1u);

    // Once the server takes it, a retry carries it out and the item goes.
    Faults("");
    EXPECT_EQ(ReleaseSetAside(B.entry, events, "/", 3600), 1u);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/stuck.txt")), "content of /stuck.txt");
    EXPECT_EQ(B.Record("/stuck.txt").syncID, A.Record("/stuck.txt").syncID);
    EXPECT_TRUE(B.entry.set_aside->All().empty());
}

TEST_F(SetAsideTest, AnUploadOfANameTheServerRefusesLetsTheSessionBeUpToDateAndComesBackWhenEdited) {
    Faults("error path=/refused.txt code=12291\n");
    Put(A, "/refused.txt", "v1");
    Put(A, "/fine.txt", "fine");
    events.PushLocalEvent(LocalEvent(A, "/refused.txt"));
    events.PushLocalEvent(LocalEvent(A, "/fine.txt"));
    // Before the change, the refused upload stayed queued for ever and the
    // session was never up to date.
    ASSERT_TRUE(Run());
    EXPECT_EQ(Pending(), 0u);
    EXPECT_GT(A.Record("/fine.txt").syncID, 0u);
    EXPECT_EQ(A.Record("/refused.txt").syncID, 0u);
    EXPECT_TRUE(ItemOf(A, "/refused.txt", false).set_aside);
    std::vector<PObject> told = LockedNotices("/refused.txt");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["error"]["code"].asInt32(), ERR_VIEW_PATH);

    // The user edits the file after the server accepts the name: the local
    // change is carried out and the item leaves the list.
    Faults("");
    Put(A, "/refused.txt", "v2");
    events.PushLocalEvent(LocalEvent(A, "/refused.txt"));
    ASSERT_TRUE(Run());
    EXPECT_GT(A.Record("/refused.txt").syncID, 0u);
    EXPECT_TRUE(A.entry.set_aside->All().empty());
    EXPECT_EQ(ServerTree().count("/refused.txt"), 1u);
}

TEST_F(SetAsideTest, AnUnreadableFileIsSetAsideOnceAndGoesUpWhenItCanBeRead) {
    Put(A, "/secret", "nobody may read this");
    Put(A, "/open.txt", "anyone may");
    ASSERT_EQ(chmod(A.Path("/secret").c_str(), 0), 0);
    // The worker runs on this thread: without the override, the mode applies
    // to it as to a daemon not run as root.
    WithoutDacOverride as_a_user;
    if (!as_a_user.active()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE here";
    events.PushLocalEvent(LocalEvent(A, "/secret"));
    events.PushLocalEvent(LocalEvent(A, "/open.txt"));
    // Before the change, the session was never up to date.
    ASSERT_TRUE(Run());
    EXPECT_EQ(Pending(), 0u);
    EXPECT_GT(A.Record("/open.txt").syncID, 0u);
    const SetAsideList::Item item = ItemOf(A, "/secret", false);
    EXPECT_TRUE(item.set_aside);
    EXPECT_EQ(item.code, ERR_LOCKED_FILE);
    EXPECT_EQ(item.reason, ustring("file locked or no permission"));
    std::vector<PObject> told = LockedNotices("/secret");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["error"]["code"].asInt32(), ERR_LOCKED_FILE);

    // The user makes it readable: the change event carries it up.
    ASSERT_EQ(chmod(A.Path("/secret").c_str(), 0644), 0);
    events.PushLocalEvent(LocalEvent(A, "/secret"));
    ASSERT_TRUE(Run());
    EXPECT_GT(A.Record("/secret").syncID, 0u);
    EXPECT_TRUE(A.entry.set_aside->All().empty());
    EXPECT_EQ(LockedNotices("/secret").size(), 1u);
}

TEST_F(SetAsideTest, ADownloadIntoAFolderTheLocalFileSystemRefusesIsSetAside) {
    UploadFromA({"/dir/seed.txt"});
    b_sync = Pull(B, 0);
    ASSERT_TRUE(Run());
    ASSERT_EQ(ReadFile(B.Path("/dir/seed.txt")), "content of /dir/seed.txt");
    UploadFromA({"/dir/new.txt", "/other.txt"});
    {
        ImmutableFolder locked(B.Path("/dir"));
        if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
        b_sync = Pull(B, b_sync);
        ASSERT_TRUE(Run());
        EXPECT_EQ(ReadFile(B.Path("/other.txt")), "content of /other.txt");
        EXPECT_FALSE(fs::exists(B.Path("/dir/new.txt")));
        const SetAsideList::Item item = ItemOf(B, "/dir/new.txt", true);
        EXPECT_TRUE(item.set_aside);
        EXPECT_EQ(item.cause, EPERM);
        EXPECT_NE(item.reason.str().find("local file system"), std::string::npos) << item.reason.c_str();
        EXPECT_EQ(LockedNotices("/dir/new.txt").size(), 1u);
        EXPECT_TRUE(B.WorkingFiles().empty());
    }
    EXPECT_EQ(ReleaseSetAside(B.entry, events, "/dir", 3600), 1u);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/dir/new.txt")), "content of /dir/new.txt");
    EXPECT_TRUE(B.entry.set_aside->All().empty());
}

TEST_F(SetAsideTest, ALocalChangeOrARescanTriesTheOtherSidesItemAgain) {
    UploadFromA({"/x.txt", "/y.txt"});
    Faults("error path=/x.txt code=32768\nerror path=/y.txt code=32768\n");
    b_sync = Pull(B, 0);
    ASSERT_TRUE(Run());
    ASSERT_TRUE(ItemOf(B, "/x.txt", true).set_aside);
    ASSERT_TRUE(ItemOf(B, "/y.txt", true).set_aside);
    Faults("");

    // A local event on /x.txt (say its permissions changed) brings the
    // server's change of that path back; /y.txt stays aside.
    events.PushLocalEvent(LocalEvent(B, "/x.txt"));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/x.txt")), "content of /x.txt");
    EXPECT_EQ(ItemOf(B, "/x.txt", true).failures, 0u);
    EXPECT_TRUE(ItemOf(B, "/y.txt", true).set_aside);

    // A rescan of the session brings back everything below it.
    events.IssueRescan(B.id, "/", false);
    ASSERT_TRUE(RunOnce(B, "/").event.isRescan());
    ASSERT_TRUE(Run());
    EXPECT_EQ(ReadFile(B.Path("/y.txt")), "content of /y.txt");
    EXPECT_TRUE(B.entry.set_aside->All().empty());
}

TEST_F(SetAsideTest, OnlyRefusalsOfTheItemItselfSetItAside) {
    UploadFromA({"/f"});
    struct Case {
        uint32_t code;
        bool item;  // the item's own failure
    };
    const std::vector<Case> cases = {
        {32768, true},   // download refused
        {36864, true},   // upload group
        {12290, true},   // access denied
        {12291, true},   // invalid path
        {45056, false},  // out of transfer slots: the server is busy
        {16384, false},  // the server's system
        {16386, false},  // the server's disk is full
        {28672, false},  // internal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        events.Clear();
        B.entry.set_aside->Remove("/f", true);
        Faults("error path=/f code=" + std::to_string(c.code) + "\n");
        events.PushServerEvent(ServerEvent(B, "/f", A.Record("/f").syncID, false, "content of /f"));
        for (int i = 0; i < 5 && events.GetAllPendingEventCount(B.id) != 0; ++i) RunOnce(B, "/f");
        EXPECT_EQ(ItemOf(B, "/f", true).set_aside, c.item);
        EXPECT_EQ(events.GetAllPendingEventCount(B.id), c.item ? 0u : 1u);
    }
}

TEST_F(SetAsideTest, ASetAsideItemIsTriedAgainOnItsOwnScheduleWithGrowingWaits) {
    Worker::Options o = Options();
    o.set_aside_retry_seconds = 1;
    o.set_aside_retry_cap_seconds = 2;
    TestWorker& w = MakeWorker(o);
    w.stand_ins = false;
    UploadFromA({"/later"});
    Faults("error path=/later code=32768\n");
    events.PushServerEvent(ServerEvent(B, "/later", A.Record("/later").syncID, false, "content of /later"));
    ASSERT_TRUE(Settle(w));
    const SetAsideList::Item first = ItemOf(B, "/later", true);
    ASSERT_TRUE(first.set_aside);
    // The first wait once set aside: a second after the third failure.
    EXPECT_GE(first.next_try, first.since + 1);
    EXPECT_LE(first.next_try, static_cast<uint64_t>(time(nullptr)) + 1);

    Faults("");
    ASSERT_TRUE(WaitUntil([&] {
        w.RunOnePass();
        return fs::exists(B.Path("/later")) && Pending() == 0 && B.entry.set_aside->All().empty();
    }));
    EXPECT_EQ(ReadFile(B.Path("/later")), "content of /later");
}

TEST(SetAsideWaits, GrowFromSecondsToTheCap) {
    Worker::Options o;  // the shipped waits
    TestWorker w(o);
    std::vector<unsigned> waits;
    for (uint32_t n = 1; n <= 10; ++n) waits.push_back(w.ItemWait(n));
    // Handed back after 2 s and 4 s, set aside at the third failure, then
    // 8 s doubling up to ten minutes.
    EXPECT_EQ(waits, (std::vector<unsigned>{2, 4, 8, 16, 32, 64, 128, 256, 512, 600}));
}

}  // namespace
}  // namespace tidewell::testing
