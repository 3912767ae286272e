#include "worker/hash_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

// Waits until the file system's clock has moved past `path`'s change time,
// so that whatever is done to the file next stamps a later one (the test's
// clock says the file settled long ago; the file system's must agree).
bool WaitPastChangeTime(TempDir& dir, const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return false;
    for (int i = 0; i < 100000; ++i) {
        struct stat probe {};
        const std::string scratch = dir.write("tick", std::to_string(i));
        if (stat(scratch.c_str(), &probe) != 0) return false;
        if (probe.st_ctim.tv_sec != file.st_ctim.tv_sec || probe.st_ctim.tv_nsec != file.st_ctim.tv_nsec) return true;
    }
    return false;
}

// Hashes a file twice with something done in between, and counts the reads:
// the second hash is the kept one only when nothing can have written the
// file since the first read.
TEST(HashMemoTest, AKeptHashIsGivenOnlyWhileTheFileProvesItUnwritten) {
    struct Case {
        const char* name;
        int settled_by;  // the clock, seconds after the file was written
        std::function<void(TempDir&)> between;
        int reads;
    } cases[] = {
        {"unchanged", 10, [](TempDir&) {}, 1},
        {"rewritten, same size", 10, [](TempDir& d) { d.write("f", "CONTENT"); }, 2},
        {"appended", 10, [](TempDir& d) { d.write("f", "content!"); }, 2},
        {"mode changed", 10, [](TempDir& d) { chmod(d.file("f").c_str(), 0600); }, 2},
        {"replaced by a rename", 10,
         [](TempDir& d) {
             d.write("g", "content");
             std::rename(d.file("g").c_str(), d.file("f").c_str());
         },
         2},
        // Written in the seconds before the read: a write in the same clock
        // tick could leave every time as it was.
        {"written just before", 0, [](TempDir&) {}, 2},
        {"cleared", 10, [](TempDir&) {}, 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.write("f", "content");
        const int settled_by = c.settled_by;
        HashMemo memo([settled_by] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            now.tv_sec += settled_by;
            return now;
        });
        int reads = 0;
        auto read = [&reads](const ustring& p, ustring& hash) {
            ++reads;
            hash = ustring(TempDir::read(p.str()));
            return 0;
        };
        ustring first, second;
        ASSERT_EQ(memo.Hash(ustring(path), read, first), 0) << c.name;
        ASSERT_TRUE(WaitPastChangeTime(dir, path)) << c.name;
        c.between(dir);
        if (std::string(c.name) == "cleared") memo.Clear();
        ASSERT_EQ(memo.Hash(ustring(path), read, second), 0) << c.name;
        EXPECT_EQ(reads, c.reads) << c.name;
        EXPECT_EQ(second.str(), TempDir::read(path)) << c.name << ": the hash is the file's content now";
    }
}

TEST(HashMemoTest, AFailedReadOrAnotherPathIsNeverAnswerFromTheKeptOne) {
    TempDir dir;
    const std::string a = dir.write("a", "alpha");
    const std::string b = dir.write("b", "bravo");
    HashMemo memo([] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += 10;
        return now;
    });
    int reads = 0;
    bool fail = true;
    auto read = [&](const ustring& p, ustring& hash) {
        ++reads;
        if (fail) return -1;
        hash = ustring(TempDir::read(p.str()));
        return 0;
    };
    ustring hash;
    EXPECT_LT(memo.Hash(ustring(a), read, hash), 0);
    fail = false;
    ASSERT_EQ(memo.Hash(ustring(a), read, hash), 0);
    EXPECT_EQ(reads, 2) << "a failed read is not kept";
    ASSERT_EQ(memo.Hash(ustring(b), read, hash), 0);
    EXPECT_EQ(hash.str(), "bravo");
    EXPECT_EQ(reads, 3);
}

}  // namespace
