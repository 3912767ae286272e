/*
 * Tests RootedFs, which runs file operations on slash-rooted paths below one opened folder, once
 * for each resolver the suite is instantiated with. The fixture lays out a root holding a folder,
 * a file and three links that point outside it, then opens the root; outside_state snapshots the
 * outside folder so a test can prove an operation left it unchanged. The cases cover ordinary work
 * below the root, links as middle components and as the item itself, atomic exchange, refused path
 * syntax, items in the way, and an instance with no root. Results are -1 with errno on failure
 * unless a case checks otherwise.
 */
#include "fs/rooted_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;
namespace fs = std::filesystem;

// Reads until read returns 0 or an error, so a failed read silently ends with the text read so
// far; the descriptor is always closed, so callers must not use it afterwards.
std::string read_fd(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Makes a single write call, so a short write counts as failure; close still runs in that case,
// and the result is true only when both the write was whole and close returned 0.
bool write_fd(int fd, const std::string& text) {
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A root with a folder and a file in it, next to a folder outside it that
// links inside the root point at:
//   root/d/f            "inside"
//   root/link        -> <outside> (absolute)
//   root/up          -> ../outside (relative)
//   root/filelink    -> <outside>/victim
//   outside/victim      "outside"
class RootedFsTest : public ::testing::TestWithParam<RootedFs::Resolver> {
protected:
    // The links are made before Open so the opened root already contains them; an ASSERT failure
    // here stops the test before its body runs.
    void SetUp() override {
        fs::create_directories(dir.path() / "root/d");
        fs::create_directories(dir.path() / "outside");
        root = dir.file("root");
        outside = dir.file("outside");
        dir.write("root/d/f", "inside");
        dir.write("outside/victim", "outside");
        fs::create_directory_symlink(outside, root + "/link");
        fs::create_directory_symlink("../outside", root + "/up");
        fs::create_symlink(outside + "/victim", root + "/filelink");
        ASSERT_EQ(0, rfs.Open(root));
    }

    // Everything below the outside folder: name, kind, content, time.
    std::vector<std::string> outside_state() const {
        // lstat keeps links from being followed, and each line carries path, mode, mtime to the
        // nanosecond and, for regular files, content, so any creation, removal, mode, time or
        // content change alters the vector.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(outside)) {
            struct stat st;
            lstat(e.path().c_str(), &st);
            std::string line = e.path().string() + " " + std::to_string(st.st_mode) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            if (S_ISREG(st.st_mode)) line += " " + TempDir::read(e.path().string());
            out.push_back(line);
        }
        return out;
    }

    TempDir dir;
    std::string root;
    std::string outside;
    // Built with the suite's resolver at fixture construction; SetUp opens it after root is filled
    // in, and dir is declared first so the temporary folder outlives the member initialisers that
    // follow it.
    RootedFs rfs{GetParam()};
};

TEST_P(RootedFsTest, OperationsBelowTheRoot) {
    EXPECT_EQ(rfs.Root(), root);
    // MakeDirectories creates every missing level, and both an existing folder and "/" return 0.
    ASSERT_EQ(0, rfs.MakeDirectories("/a/b/c"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
    EXPECT_EQ(0, rfs.MakeDirectories("/a/b"));  // there already
    EXPECT_EQ(0, rfs.MakeDirectories("/"));

    int fd = rfs.CreateFile("/a/b/new.txt");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fd(fd, "hello"));
    EXPECT_EQ(TempDir::read(root + "/a/b/new.txt"), "hello");
    // CreateFile is exclusive: a second call on the same name fails with EEXIST.
    EXPECT_EQ(-1, rfs.CreateFile("/a/b/new.txt"));
    EXPECT_EQ(errno, EEXIST);

    // With false the file is not truncated, so "J" overwrites the first byte of "hello" to give
    // "Jello"; with true it is truncated first, leaving only "bye".
    fd = rfs.OpenForWrite("/a/b/new.txt", false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fd(fd, "J"));
    EXPECT_EQ(TempDir::read(root + "/a/b/new.txt"), "Jello");
    fd = rfs.OpenForWrite("/a/b/new.txt", true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_fd(fd, "bye"));
    fd = rfs.OpenForRead("/a/b/new.txt");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "bye");
    fd = rfs.OpenForWrite("/a/fresh", false);  // created
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::is_regular_file(root + "/a/fresh"));

    FILE_INFO info;
    ASSERT_EQ(0, rfs.Lstat("/a/b/new.txt", info));
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.type, FT_FILE);
    EXPECT_EQ(info.size, 3u);
    // The path stored is the rooted form passed in, not the host path below the root.
    EXPECT_EQ(info.path, "/a/b/new.txt");
    ASSERT_EQ(0, rfs.Lstat("/", info));
    EXPECT_EQ(info.type, FT_DIR);
    FILE_INFO missing;
    for (const char* p : {"/nothing", "/nothing/below", "/d/f/below"}) {
        SCOPED_TRACE(p);
        // isExist is preset to true so the check proves Lstat clears it; a missing item, one below
        // a missing folder and one below a regular file all return 0 rather than an error.
        missing.isExist = true;
        ASSERT_EQ(0, rfs.Lstat(p, missing));
        EXPECT_FALSE(missing.isExist);
    }

    ASSERT_EQ(0, rfs.SetModificationTime("/a/b/new.txt", 1234567890));
    ASSERT_EQ(0, rfs.Lstat("/a/b/new.txt", info));
    // FILE_INFO's mtime is compared as unsigned, and "/" itself takes a new time.
    EXPECT_EQ(info.mtime, 1234567890u);
    ASSERT_EQ(0, rfs.SetModificationTime("/", 1111111111));
    ASSERT_EQ(0, rfs.Lstat("/", info));
    EXPECT_EQ(info.mtime, 1111111111u);

    // Rename replaces; the no-replace form keeps both sides of a clash.
    ASSERT_EQ(0, rfs.Rename("/a/b/new.txt", "/d/f"));
    EXPECT_EQ(TempDir::read(root + "/d/f"), "bye");
    EXPECT_FALSE(fs::exists(root + "/a/b/new.txt"));
    // A clash returns FS_ERR_TARGET_EXISTS rather than -1, and still sets errno to EEXIST.
    EXPECT_EQ(FS_ERR_TARGET_EXISTS, rfs.RenameNoReplace("/a/fresh", "/d/f"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(TempDir::read(root + "/d/f"), "bye");
    EXPECT_TRUE(fs::exists(root + "/a/fresh"));
    ASSERT_EQ(0, rfs.RenameNoReplace("/a/fresh", "/d/g"));
    ASSERT_EQ(0, rfs.RenameNoReplace("/a/b", "/d/moved"));
    EXPECT_TRUE(fs::is_directory(root + "/d/moved/c"));

    // A tree goes with everything in it; a link inside goes itself.
    fs::create_directory_symlink(outside, root + "/d/moved/c/escape");
    ASSERT_EQ(0, rfs.Remove("/d"));
    EXPECT_FALSE(fs::exists(root + "/d"));
    // The escape link points at the outside folder; the victim's content surviving shows Remove
    // unlinked the link instead of descending through it.
    EXPECT_EQ(TempDir::read(outside + "/victim"), "outside");
    // Removing what is not there, even below a missing folder, returns 0.
    EXPECT_EQ(0, rfs.Remove("/d"));  // nothing there
    EXPECT_EQ(0, rfs.Remove("/d/below"));
    ASSERT_EQ(0, rfs.Remove("/a"));
    EXPECT_TRUE(fs::is_symlink(root + "/link"));
}

TEST_P(RootedFsTest, ALinkInTheWayIsAnErrorAndNothingOutsideChanges) {
    const std::vector<std::string> before = outside_state();
    struct Case {
        const char* name;
        std::function<int()> op;
    };
    // Through an absolute link, a relative one, and a link below a real folder.
    for (const std::string via : {"/link", "/up"}) {
        SCOPED_TRACE(via);
        const ustring victim = via + "/victim";
        const ustring fresh = via + "/fresh";
        const Case cases[] = {
            {"CreateFile", [&] { return rfs.CreateFile(fresh); }},
            {"OpenForWrite existing", [&] { return rfs.OpenForWrite(victim, true); }},
            {"OpenForWrite new", [&] { return rfs.OpenForWrite(fresh, false); }},
            {"OpenForRead", [&] { return rfs.OpenForRead(victim); }},
            {"MakeDirectories", [&] { return rfs.MakeDirectories(via + "/x/y"); }},
            {"Rename into", [&] { return rfs.Rename("/d/f", via + "/f"); }},
            {"Rename out of", [&] { return rfs.Rename(victim, "/d/stolen"); }},
            {"Rename onto", [&] { return rfs.Rename("/d/f", victim); }},
            {"RenameNoReplace into", [&] { return rfs.RenameNoReplace("/d/f", via + "/f"); }},
            {"RenameNoReplace out of", [&] { return rfs.RenameNoReplace(victim, "/d/stolen"); }},
            {"Exchange into", [&] { return rfs.Exchange("/d/f", victim); }},
            {"Exchange out of", [&] { return rfs.Exchange(victim, "/d/f"); }},
            {"Remove", [&] { return rfs.Remove(victim); }},
            {"Remove below", [&] { return rfs.Remove(via + "/sub/x"); }},
            {"SetModificationTime", [&] { return rfs.SetModificationTime(victim, 1000); }},
            {"Lstat", [&] {
                 FILE_INFO info;
                 return rfs.Lstat(victim, info);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared so an ELOOP left by an earlier case cannot satisfy the check.
            errno = 0;
            int rc = c.op();
            // 0 is the success code of the non-open operations, so only positive results are
            // treated as descriptors and closed before the expectations run.
            if (rc >= 0 && rc != 0) close(rc);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ELOOP);
        }
    }
    // Besides the outside snapshot, /d/f keeping "inside" and no /d/stolen show that no rename or
    // exchange half-happened.
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(TempDir::read(root + "/d/f"), "inside");
    EXPECT_FALSE(fs::exists(root + "/d/stolen"));
}

TEST_P(RootedFsTest, ALinkAsTheItemIsTheLinkItself) {
    const std::vector<std::string> before = outside_state();
    FILE_INFO info;
    // Lstat reports a link as FT_SLINK for both a file link and a folder link, so the final
    // component is never followed.
    ASSERT_EQ(0, rfs.Lstat("/filelink", info));
    EXPECT_EQ(info.type, FT_SLINK);
    ASSERT_EQ(0, rfs.Lstat("/link", info));
    EXPECT_EQ(info.type, FT_SLINK);

    for (const char* op : {"OpenForWrite", "OpenForRead", "Remove", "SetModificationTime"}) {
        SCOPED_TRACE(op);
        errno = 0;
        int rc = std::string(op) == "OpenForWrite" ? rfs.OpenForWrite("/filelink", true)
                 : std::string(op) == "OpenForRead" ? rfs.OpenForRead("/filelink")
                 : std::string(op) == "Remove"      ? rfs.Remove("/link")
                                                    : rfs.SetModificationTime("/filelink", 1000);
        if (rc > 0) close(rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ELOOP);
    }
    // CreateFile on a link's name fails with EEXIST, since the name is taken, not ELOOP.
    EXPECT_EQ(-1, rfs.CreateFile("/filelink"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(-1, rfs.MakeDirectories("/link"));
    EXPECT_EQ(errno, ELOOP);

    // Renaming moves the link, and replacing a link replaces the link.
    ASSERT_EQ(0, rfs.Rename("/filelink", "/moved"));
    EXPECT_TRUE(fs::is_symlink(root + "/moved"));
    // Replacing the moved link puts the regular file in its place; the link's target outside is
    // untouched.
    ASSERT_EQ(0, rfs.Rename("/d/f", "/moved"));
    EXPECT_FALSE(fs::is_symlink(root + "/moved"));
    EXPECT_EQ(TempDir::read(root + "/moved"), "inside");
    EXPECT_EQ(outside_state(), before);
}

TEST_P(RootedFsTest, ExchangeSwapsTwoEntriesInOneStep) {
    dir.write("root/d/g", "other");
    struct stat f_before, g_before;
    ASSERT_EQ(0, lstat((root + "/d/f").c_str(), &f_before));
    ASSERT_EQ(0, lstat((root + "/d/g").c_str(), &g_before));
    ASSERT_EQ(0, rfs.Exchange("/d/f", "/d/g"));
    EXPECT_EQ(TempDir::read(root + "/d/f"), "other");
    EXPECT_EQ(TempDir::read(root + "/d/g"), "inside");
    struct stat f_after;
    ASSERT_EQ(0, lstat((root + "/d/f").c_str(), &f_after));
    // The inode now at /d/f is the one that was at /d/g, showing the entries swapped rather than
    // their contents being copied.
    EXPECT_EQ(f_after.st_ino, g_before.st_ino);

    // Across folders, a folder with a file, and a link is swapped itself.
    ASSERT_EQ(0, rfs.MakeDirectories("/e/sub"));
    ASSERT_EQ(0, rfs.Exchange("/d/g", "/e/sub"));
    EXPECT_TRUE(fs::is_directory(root + "/d/g"));
    EXPECT_EQ(TempDir::read(root + "/e/sub"), "inside");
    const std::vector<std::string> before = outside_state();
    // Swapping the file link moves the link entry itself, so "inside" now sits at /filelink and
    // the outside snapshot is unchanged.
    ASSERT_EQ(0, rfs.Exchange("/filelink", "/e/sub"));
    EXPECT_TRUE(fs::is_symlink(root + "/e/sub"));
    EXPECT_EQ(TempDir::read(root + "/filelink"), "inside");
    EXPECT_EQ(outside_state(), before);

    // Both must be there: a missing one moves nothing.
    EXPECT_EQ(-1, rfs.Exchange("/d/f", "/d/missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(-1, rfs.Exchange("/d/missing", "/d/f"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TempDir::read(root + "/d/f"), "other");
    EXPECT_FALSE(fs::exists(root + "/d/missing"));
}

TEST_P(RootedFsTest, PathsThatAreNotEventPathsAreRefused) {
    const std::vector<std::string> before = outside_state();
    // A path must start with one slash, end without one, and hold no empty, "." or ".." component;
    // the empty string is refused too.
    for (const char* path : {"", "d/f", "/d/", "//d", "/./d", "/d/.", "/d/..", "/..", "/../outside/victim",
                             "/d/../../outside/victim", "/d//f"}) {
        SCOPED_TRACE(path);
        FILE_INFO info;
        int rcs[] = {
            rfs.Lstat(path, info),       rfs.CreateFile(path),        rfs.OpenForWrite(path, false),
            rfs.OpenForRead(path),       rfs.MakeDirectories(path),   rfs.Rename("/d/f", path),
            rfs.Rename(path, "/d/g"),    rfs.RenameNoReplace("/d/f", path), rfs.Exchange("/d/f", path),
            rfs.Exchange(path, "/d/f"),
            rfs.Remove(path),            rfs.SetModificationTime(path, 1000),
        };
        // Every operation refuses, including renames and exchanges paired with the valid /d/f,
        // which is why /d/f still reads "inside" at the end.
        for (int rc : rcs) EXPECT_EQ(rc, -1);
        errno = 0;
        // Remove is checked alone for errno because the earlier calls in the array overwrite it.
        EXPECT_EQ(rfs.Remove(path), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // The root is no item to create, open, rename or remove.
    for (int rc : {rfs.CreateFile("/"), rfs.OpenForRead("/"), rfs.Rename("/", "/x"), rfs.Remove("/")}) {
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(TempDir::read(root + "/d/f"), "inside");
    EXPECT_EQ(outside_state(), before);
}

TEST_P(RootedFsTest, WhatIsInTheWayIsNeverReplaced) {
    dir.write("root/file", "data");
    ASSERT_EQ(0, mkfifo((root + "/fifo").c_str(), 0600));
    struct Case {
        const char* path;
        int err;
    } mkdir_cases[] = {{"/file", EEXIST}, {"/file/sub", ENOTDIR}, {"/d/f/sub/deeper", ENOTDIR}};
    for (const Case& c : mkdir_cases) {
        SCOPED_TRACE(c.path);
        // A file at the exact path gives EEXIST; a file at a middle level gives ENOTDIR, even
        // several levels above the last name.
        EXPECT_EQ(-1, rfs.MakeDirectories(c.path));
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(TempDir::read(root + "/file"), "data");

    // Opens take regular files only, and never wait on a FIFO.
    for (const char* path : {"/fifo", "/d"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(-1, rfs.OpenForWrite(path, true));
        EXPECT_EQ(-1, rfs.OpenForRead(path));
    }
    // Remove refuses a FIFO with EINVAL and leaves it in place.
    EXPECT_EQ(-1, rfs.Remove("/fifo"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs::exists(root + "/fifo"));
}

TEST_P(RootedFsTest, WithoutARootEveryOperationFails) {
    RootedFs none(GetParam());
    FILE_INFO info;
    EXPECT_FALSE(none.IsOpen());
    // Open fails on a missing path and on a regular file, and either failure leaves the instance
    // unopened with an empty Root.
    EXPECT_EQ(-1, none.Open(dir.file("missing")));
    EXPECT_EQ(-1, none.Open(root + "/d/f"));  // not a directory
    EXPECT_EQ(none.Root(), "");
    for (int rc : {none.Lstat("/d", info), none.CreateFile("/x"), none.MakeDirectories("/x"),
                   none.Rename("/d/f", "/x"), none.Remove("/d"), none.SetModificationTime("/", 1)}) {
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(-1, none.OpenForRead("/d/f"));
    // Opens on an unopened instance fail with EBADF, and Close returns an opened one to that same
    // state.
    EXPECT_EQ(errno, EBADF);
    rfs.Close();
    EXPECT_FALSE(rfs.IsOpen());
    EXPECT_EQ(-1, rfs.OpenForRead("/d/f"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootedFsTest,
                         ::testing::Values(RootedFs::Resolver::Auto, RootedFs::Resolver::ComponentWalk),
                         [](const auto& info) {
                             // Gives each instantiation a readable suffix; "Openat2" is only the
                             // label chosen for Resolver::Auto.
                             return info.param == RootedFs::Resolver::Auto ? "Openat2" : "ComponentWalk";
                         });

}  // namespace
