// Replacing a local file with the server's new version, by a transfer and
// by the copy shortcuts: a write of the user's just before the replacement
// survives under a conflict name and is uploaded as a new file, and the
// version replaced goes to the recycle bin with its row, from where a later
// download takes it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

class ReplaceTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        StartServer();
    }

    Worker::Options WithHook() {
        Worker::Options o = Options();
        o.checkpoint = [this](const char* point) {
            if (act && std::string(point) == "looked") {
                std::function<void()> once = std::move(act);
                act = nullptr;
                once();
                ++acted;
            }
        };
        return o;
    }

    // A's version of `path` with `bytes`, carried to B.
    void Sync(TestWorker& w, const std::string& path, const std::string& bytes) {
        // A file changed in the clock tick of the worker's look is never
        // taken for unchanged, and a shortcut then gives way to a plain
        // download: B's file is let age past its last change first, so that
        // the shortcuts this test expects are taken whatever the timing.
        LetTheClockPass(B.Path(path));
        WriteFile(A.Path(path), bytes);
        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Settle(w));
        ASSERT_EQ(Last().result, 0);
        b_sync = Pull(B, b_sync);
        ASSERT_TRUE(Settle(w));
        ASSERT_EQ(Last().result, 0);
        ASSERT_TRUE(TempDir::read(B.Path(path)) == bytes);
    }

    // Waits (bounded) until the clock the file system stamps times from has
    // moved past the last change of `full`, if it exists.
    static void LetTheClockPass(const std::string& full) {
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) return;
        const auto nanos = [](const struct timespec& t) {
            return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        for (int i = 0; i < 500; ++i) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            if (nanos(now) > nanos(st.st_ctim)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the clock did not pass the last change of " << full;
    }

    // B's entries beside `path` named as conflict copies of it.
    std::vector<std::string> ConflictCopies(const std::string& path) {
        std::vector<std::string> out;
        const fs::path p(B.Path(path));
        for (const auto& e : fs::directory_iterator(p.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(p.filename().string() + "_PC_", 0) == 0 && name.find("_Conflict") != std::string::npos)
                out.push_back(e.path().string());
        }
        return out;
    }

    // The bytes of the file in B's recycle bin that a row names with the
    // content of `bytes`.
    std::string Recycled(const std::string& bytes) {
        ustring relative;
        if (B.entry.event_db->getFilePathByHashFromRecycle(Md4Hex(bytes), "", relative) != 1) return "(no row)";
        return TempDir::read(B.WorkingDirectory() + "/#CorvRecycle" + relative.str());
    }

    std::function<void()> act;
    int acted = 0;
    uint64_t b_sync = 0;
};

TEST_F(ReplaceTest, AWriteJustBeforeTheReplacementIsKeptUnderAConflictName) {
    TestWorker& w = MakeWorker(WithHook());
    struct Case {
        const char* name;
        // Writes `bytes` to the local file as the user does.
        std::function<void(const std::string& file, const std::string& bytes)> write;
        bool same_size;
    };
    const Case writes[] = {
        {"an edit in place", [](const std::string& file, const std::string& bytes) { WriteFile(file, bytes); },
         false},
        // An editor's save: a new file renamed over the old one, here even
        // with the old one's size and time to the nanosecond.
        {"a save by rename over",
         [](const std::string& file, const std::string& bytes) {
             struct stat st;
             ASSERT_EQ(lstat(file.c_str(), &st), 0);
             WriteFile(file + ".swp", bytes);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, (file + ".swp").c_str(), times, 0), 0);
             fs::rename(file + ".swp", file);
         },
         true},
        // A rewrite in the same clock tick as the write the look saw leaves
        // size and time as they were.
        {"a same-size rewrite in the same tick",
         [](const std::string& file, const std::string& bytes) {
             struct stat st;
             ASSERT_EQ(lstat(file.c_str(), &st), 0);
             WriteFile(file, bytes);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         true},
    };
    int n = 0;
    for (const bool shortcut : {false, true}) {
        for (const Case& c : writes) {
            SCOPED_TRACE(std::string(c.name) + (shortcut ? ", copied from another path" : ", transferred"));
            const std::string path = "/f" + std::to_string(++n);
            const std::string v1 = "version one of " + path;
            Sync(w, path, v1);
            // The new version: new content, or the content of another file
            // B holds, which the download copies instead of transferring.
            const std::string v2 = Content(5000, n);
            if (shortcut) Sync(w, path + ".source", v2);
            WriteFile(A.Path(path), v2);
            events.PushLocalEvent(LocalEvent(A, path));
            ASSERT_TRUE(Settle(w));
            const std::string server_v2 = ServerTree()[path];

            const std::string mine = c.same_size ? std::string(v1.size(), 'U') : "the user's bytes of " + path;
            // A time ahead of the look stands for one in the look's own
            // clock tick, which the user's write can share.
            SetMtime(B.Path(path), static_cast<uint32_t>(time(nullptr) + 3600));
            act = [&] { c.write(B.Path(path), mine); };
            const size_t copies_before = Log().count("Copy file from syncfolder");
            b_sync = Pull(B, b_sync);
            ASSERT_TRUE(Settle(w));
            ASSERT_EQ(act, nullptr) << "the replacement was not reached";
            EXPECT_EQ(Log().count("Copy file from syncfolder") > copies_before, shortcut);

            // The server's version is in place and recorded; the user's
            // bytes are beside it.
            EXPECT_TRUE(TempDir::read(B.Path(path)) == v2);
            EXPECT_EQ(B.Record(path).syncID, A.Record(path).syncID);
            EXPECT_EQ(B.Record(path).fileCheckSum.str(), Md4Hex(v2));
            const std::vector<std::string> copies = ConflictCopies(path);
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(TempDir::read(copies[0]), mine);
            EXPECT_TRUE(B.WorkingFiles().empty());
            EXPECT_EQ(ServerTree()[path], server_v2);

            // The copy goes up as a new file; the server's file stays.
            const std::string copy_path = copies[0].substr(B.local.size());
            events.PushLocalEvent(LocalEvent(B, copy_path));
            ASSERT_TRUE(Settle(w));
            EXPECT_NE(ServerTree()[copy_path].find(Md4Hex(mine)), std::string::npos);
            EXPECT_EQ(ServerTree()[path], server_v2);
            b_sync = Pull(B, b_sync);
            ASSERT_TRUE(Settle(w));
            EXPECT_TRUE(TempDir::read(B.Path(path)) == v2);
        }
    }
    EXPECT_EQ(acted, n);
}

TEST_F(ReplaceTest, TheReplacedVersionGoesToTheRecycleBinWithItsRow) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    const std::string v1 = Content(40000, 1);
    const std::string v2 = Content(50000, 2);
    const std::string v3 = Content(60000, 3);

    // A transfer replaces v1.
    Sync(w, "/f", v1);
    Sync(w, "/f", v2);
    EXPECT_TRUE(Recycled(v1) == v1);

    // The copy from the bin takes v1 back and puts v2 there instead.
    const size_t from_bin = log.count("Copy file from recycle bin");
    Sync(w, "/f", v1);
    EXPECT_GT(log.count("Copy file from recycle bin"), from_bin);
    EXPECT_TRUE(Recycled(v2) == v2);
    ustring left;
    EXPECT_EQ(B.entry.event_db->getFilePathByHashFromRecycle(Md4Hex(v1), "", left), 0);

    // The copy from another recorded path replaces v1 again.
    Sync(w, "/g", v3);
    const size_t from_folder = log.count("Copy file from syncfolder");
    Sync(w, "/f", v3);
    EXPECT_GT(log.count("Copy file from syncfolder"), from_folder);
    EXPECT_TRUE(Recycled(v1) == v1);
    EXPECT_TRUE(Recycled(v2) == v2);
    EXPECT_TRUE(B.WorkingFiles().empty());
    EXPECT_TRUE(ConflictCopies("/f").empty());
}

}  // namespace
}  // namespace tidewell::testing
