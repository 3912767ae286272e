// Rewrites that size and time cannot tell, against a real tidewell-server:
// a file rewritten with the same size in the second its content was
// recorded is compared by content wherever "not modified" is decided, and a
// server version that keeps the recorded content ("refer") is never applied
// to a file edited here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "base/working_directory.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

class RewriteTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }

    // A time no upload or download of this test can come a second after:
    // every record made of a file with this time was made "in the same
    // second", whatever the machine's speed.
    static uint32_t Racy() { return static_cast<uint32_t>(time(nullptr)) + 3600; }

    // Writes `bytes` at `path` of `side` with the time `t`.
    static void PutAt(Side& side, const std::string& path, const std::string& bytes, uint32_t t) {
        WriteFile(side.Path(path), bytes);
        SetMtime(side.Path(path), t);
    }

    std::string ServerHash(const std::string& path) {
        const std::string entry = ServerTree()[path];  // "file SYNC_ID SIZE MD4"
        const size_t space = entry.rfind(' ');
        return space == std::string::npos ? "" : entry.substr(space + 1);
    }

    // Every file of `side` outside its working directory, as content.
    static std::vector<std::string> Contents(const Side& side) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(side.local); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == kWorkingDirectoryName) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out.push_back(ReadFile(it->path().string()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static bool Holds(const Side& side, const std::string& content) {
        const std::vector<std::string> all = Contents(side);
        return std::find(all.begin(), all.end(), content) != all.end();
    }

    // What the change detector reports for every file of `side`, carried out.
    void AnnounceAll(Side& side) {
        for (const std::string& name : Visible(side)) events.PushLocalEvent(LocalEvent(side, "/" + name));
        ASSERT_TRUE(Run());
    }
};

// A same-size rewrite in the second the content was read, found after the
// upload (the change's own event) or while the upload was being sent (the
// event then comes after the commit): the next upload compares the content
// and sends the rewrite; small files and resumable ones alike.
TEST_F(RewriteTest, ASameSizeRewriteInTheSecondOfTheUploadIsUploaded) {
    struct Case {
        const char* name;
        size_t size;
        bool while_sent;
    };
    const Case cases[] = {
        {"small, after the upload", 4, false},
        {"small, while it is sent", 4, true},
        {"4 MiB, after the upload", 4 << 20, false},
        {"4 MiB, while it is sent", 4 << 20, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/f" + std::to_string(++n);
        const std::string first(c.size, 'A');
        std::string second(c.size, 'A');
        second[c.size / 2] = 'B';
        const uint32_t t = Racy();
        PutAt(A, path, first, t);

        bool rewritten = false;
        Worker::Options o = Options();
        o.checkpoint = [&](const char* point) {
            if (c.while_sent && !rewritten && std::string(point) == "sent") {
                rewritten = true;
                PutAt(A, path, second, t);
            }
        };
        worker = &MakeWorker(o);
        worker->stand_ins = false;

        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Run());
        ASSERT_EQ(ServerHash(path), Md4Hex(first));  // what was read and sent
        if (!c.while_sent) PutAt(A, path, second, t);
        ASSERT_EQ(MtimeOf(A.Path(path)), t);
        events.PushLocalEvent(LocalEvent(A, path));  // the detector's report of the rewrite
        ASSERT_TRUE(Run());
        EXPECT_EQ(ServerHash(path), Md4Hex(second));
        EXPECT_EQ(A.Record(path).fileCheckSum.str(), Md4Hex(second));
    }
}

// A rescan (as after a restart) compares a record that cannot vouch by time
// by content: the rewrite it finds is uploaded; a record that can vouch, of
// a file written long before its upload, stays as it is without a transfer.
TEST_F(RewriteTest, ARescanFindsASameSizeRewriteInTheSecondOfTheUpload) {
    const uint32_t t = Racy();
    PutAt(A, "/racy.txt", "AAAA", t);
    Put(A, "/calm.txt", "CCCC");
    events.PushLocalEvent(LocalEvent(A, "/racy.txt"));
    events.PushLocalEvent(LocalEvent(A, "/calm.txt"));
    ASSERT_TRUE(Run());
    ASSERT_EQ(ServerHash("/racy.txt"), Md4Hex("AAAA"));
    const std::string calm_entry = ServerTree()["/calm.txt"];

    PutAt(A, "/racy.txt", "BBBB", t);
    events.IssueRescan(A.id, "/", false);
    ASSERT_EQ(RunOnce(A, "/").action, 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerHash("/racy.txt"), Md4Hex("BBBB"));
    EXPECT_EQ(ServerTree()["/calm.txt"], calm_entry);  // no new version
}

// The other side removes a file that this side rewrote with the same size
// in the second it was downloaded: the rewrite is kept under a conflict
// name, not moved into the recycle bin.
TEST_F(RewriteTest, ARemovalOnTheOtherSideKeepsASameSizeRewriteInTheSecondOfTheDownload) {
    const uint32_t t = Racy();
    PutAt(A, "/g.txt", "AAAA", t);
    Share(A, {{"/g.txt", false}});
    ASSERT_EQ(ReadFile(B.Path("/g.txt")), "AAAA");
    ASSERT_EQ(MtimeOf(B.Path("/g.txt")), t);
    PutAt(B, "/g.txt", "BBBB", t);

    fs::remove(A.Path("/g.txt"));
    events.PushLocalEvent(LocalEvent(A, "/g.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_EQ(ConflictCopies(B.local, "g"), std::vector<std::string>{"BBBB"});
    EXPECT_TRUE(Names(Bin(B)).empty());
}

// The other side sets the execute bit while this side edits the file in
// place with the same size: the server's version keeps the recorded content
// ("refer"). It is never applied to the edit: the edit is kept under a
// conflict name and uploaded, the server's version comes whole, and a
// removal of the file on the other side afterwards leaves the edit alive.
TEST_F(RewriteTest, AnAttributeChangeOnTheServerNeverBlessesALocalEdit) {
    struct Case {
        const char* name;
        bool keep_time;  // the edit keeps the recorded time as well
    };
    const Case cases[] = {{"edited at another time", false}, {"edited keeping size and time", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/s" + std::to_string(++n) + ".sh";
        Put(A, path, "echo base");
        Share(A, {{path, false}});
        const uint32_t recorded = MtimeOf(B.Path(path));
        WriteFile(B.Path(path), "echo BASE");
        SetMtime(B.Path(path), c.keep_time ? recorded : recorded + 7);

        ASSERT_EQ(chmod(A.Path(path).c_str(), 0755), 0);
        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Run());
        PullInto(B);
        EXPECT_TRUE(Holds(B, "echo BASE"));
        // Whatever holds the path now is what B's record of it says.
        if (fs::exists(B.Path(path))) {
            EXPECT_EQ(B.Record(path).fileCheckSum.str(), Md4Hex(ReadFile(B.Path(path))));
        }

        AnnounceAll(B);
        PullInto(A);
        PullInto(B);
        EXPECT_TRUE(Holds(A, "echo BASE"));
        EXPECT_EQ(ReadFile(A.Path(path)), "echo base");
        EXPECT_EQ(ReadFile(B.Path(path)), "echo base");
        struct stat st;
        ASSERT_EQ(stat(B.Path(path).c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);

        fs::remove(A.Path(path));
        events.PushLocalEvent(LocalEvent(A, path, false, Event::EV_REMOVE));
        ASSERT_TRUE(Run());
        PullInto(B);
        EXPECT_FALSE(fs::exists(B.Path(path)));
        EXPECT_TRUE(Holds(B, "echo BASE"));
        EXPECT_TRUE(Holds(A, "echo BASE"));
    }
}

}  // namespace
}  // namespace tidewell::testing
