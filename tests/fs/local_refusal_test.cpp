// Refusals of an item by the local file system, as RootedFs notes them for
// the thread: what the item itself causes is noted, what another state of
// the machine or a name already taken causes is not.
#include "fs/local_refusal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "fs/rooted_fs.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

TEST(LocalRefusalTest, RootedOperationsNoteOnlyRefusalsOfTheItem) {
    TempDir dir;
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    dir.write("root/a", "a");
    dir.write("root/b", "b");
    RootedFs fs;
    ASSERT_EQ(fs.Open(ustring(root)), 0);
    const std::string too_long = "/" + std::string(300, 'n');
    struct Case {
        const char* name;
        int result_below_zero;
        int noted;
        std::function<int()> op;
    };
    const Case cases[] = {
        {"a name longer than the file system takes", 1, ENAMETOOLONG,
         [&] { return fs.RenameNoReplace("/a", ustring(too_long)); }},
        {"a folder below a file", 1, 0, [&] { return fs.MakeDirectories("/a/sub"); }},
        {"a name already taken", 1, 0, [&] { return fs.RenameNoReplace("/a", "/b"); }},
        {"a missing item", 1, 0, [&] { return fs.OpenForRead("/missing"); }},
        {"a rename that works", 0, 0, [&] { return fs.Rename("/b", "/c"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeLocalRefusal();
        const int result = c.op();
        EXPECT_EQ(result < 0 ? 1 : 0, c.result_below_zero);
        EXPECT_EQ(TakeLocalRefusal(), c.noted);
        EXPECT_EQ(TakeLocalRefusal(), 0) << "taking forgets";
    }
}

TEST(LocalRefusalTest, EachThreadHasItsOwnNote) {
    TakeLocalRefusal();
    NoteLocalRefusal(EACCES);
    NoteLocalRefusal(ENOSPC);  // the machine's state: not noted
    int other = -1;
    std::thread([&] { other = TakeLocalRefusal(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(TakeLocalRefusal(), EACCES);
}

}  // namespace
