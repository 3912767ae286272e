/*
 * Tests the holder classes BlackList2, WhiteListCpp and ForceHashCheckListCpp, each loaded from a
 * filter file written into a temporary folder. A Load replaces the whole list. A Load that fails
 * on a missing or malformed file leaves the list empty instead of keeping the old contents.
 * Destroy and Clear also empty a list, and a later Load works again. BlackList2::getInstance hands
 * out one shared object. One test reloads a list while another thread queries it, to check that
 * each query sees one complete list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/working_directory.h"
#include "filter/black_list2.h"
#include "filter/force_hash_check_list_cpp.h"
#include "filter/white_list_cpp.h"
#include "support/temp_dir.h"

using tidewell::testing::TempDir;

namespace {

// The first file sets a name and max_size 10; the second sets another name and max_path 5. After
// the second load, nothing from the first file still applies.
TEST(BlackList2Test, SecondLoadReplacesAndMissingFileEmpties) {
    TempDir dir;
    std::string first = dir.write("a.filter", "[Common]\nblack_name = \"one\"\n[File]\nmax_size = 10\n");
    std::string second = dir.write("b.filter", "[Common]\nblack_name = \"two\"\nmax_path = 5\n");
    BlackList2 list;
    // A list that was never loaded rejects nothing and returns 0.
    EXPECT_EQ(list.TestFilePath("/one"), 0);  // a new list is empty

    ASSERT_EQ(list.Load(first), 0);
    EXPECT_EQ(list.TestFilePath("/one"), FILTER_BLACK_NAME);
    // Directories are also matched by their last path component, so "/x/one" hits the black_name
    // "one".
    EXPECT_EQ(list.TestDirectoryPath("/x/one"), FILTER_BLACK_NAME);
    // 11 is above the first file's max_size of 10.
    EXPECT_EQ(list.TestFileSize(11), FILTER_MAX_SIZE);

    ASSERT_EQ(list.Load(second), 0);
    EXPECT_EQ(list.TestFilePath("/one"), 0);
    EXPECT_EQ(list.TestFilePath("/two"), FILTER_BLACK_NAME);
    EXPECT_EQ(list.TestFileSize(11), 0);
    // A full path length of 6 is above the second file's max_path of 5.
    EXPECT_EQ(list.TestFullPathSize(6), FILTER_MAX_PATH);

    // A missing file fails, and the checks below show that the second file's rules are gone too.
    EXPECT_EQ(list.Load(dir.file("missing.filter")), -1);
    EXPECT_EQ(list.TestFilePath("/two"), 0);
    EXPECT_EQ(list.TestFullPathSize(6), 0);

    ASSERT_EQ(list.Load(first), 0);
    // An unquoted value is a parse error, and the list loaded just before it is dropped, not kept.
    EXPECT_EQ(list.Load(dir.write("bad.filter", "[Common]\nblack_name = one\n")), -1);
    EXPECT_EQ(list.TestFilePath("/one"), 0);
    EXPECT_EQ(list.TestFileSize(11), 0);
}

TEST(BlackList2Test, DestroyEmptiesAndLoadWorksAfterIt) {
    TempDir dir;
    std::string file = dir.write("a.filter", "[Common]\nblack_dir_prefix = \"/tmp\"\n");
    BlackList2 list;
    ASSERT_EQ(list.Load(file), 0);
    list.Destroy();
    EXPECT_EQ(list.TestDirectoryPath("/tmp"), 0);
    ASSERT_EQ(list.Load(file), 0);
    EXPECT_EQ(list.TestDirectoryPath("/tmp"), FILTER_BLACK_DIR_PREFIX);
}

TEST(BlackList2Test, SystemFilterIsOneInstance) {
    TempDir dir;
    BlackList2& system = BlackList2::getInstance();
    // Each call returns the same object, so whatever is loaded into it is seen by every user of
    // getInstance.
    EXPECT_EQ(&system, &BlackList2::getInstance());
    ASSERT_EQ(system.Load(dir.write("system.filter", "[Common]\nblack_name = \".CorvexaWorkingDirectory\"\n")), 0);
    EXPECT_EQ(BlackList2::getInstance().TestDirectoryPath(kWorkingDirectoryPath), FILTER_BLACK_NAME);
    // The instance lives on after this test, so it is emptied here to keep later tests from seeing
    // this list.
    system.Destroy();
    EXPECT_EQ(BlackList2::getInstance().TestDirectoryPath(kWorkingDirectoryPath), 0);
}

TEST(BlackList2Test, TestsDuringReloadSeeAWholeList) {
    TempDir dir;
    // The extension being tested, "a6", is the last of six entries, so a list that was only partly
    // filled would miss it.
    std::string a = dir.write("a.filter", "[File]\nblack_ext = \"a1\", \"a2\", \"a3\", \"a4\", \"a5\", \"a6\"\n");
    std::string b = dir.write("b.filter", "[File]\nblack_name = \"x.b1\"\n");
    BlackList2 list;
    ASSERT_EQ(list.Load(a), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread tester([&] {
        while (!stop) {
            int r = list.TestFilePath("/x.a6");
            int s = list.TestFilePath("/x.b1");
            // Each result comes from either whole list, never from a mix.
            if ((r != 0 && r != FILTER_BLACK_EXT) || (s != 0 && s != FILTER_BLACK_NAME)) ++odd;
        }
    });
    // Alternates the two files 200 times, starting with b at i = 0 and ending with a at i = 199,
    // while the tester thread keeps querying.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(list.Load(i % 2 ? a : b), 0);
    stop = true;
    tester.join();
    // odd counts any result other than 0 or the code that one whole list would give.
    EXPECT_EQ(odd, 0);
}

TEST(WhiteListCppTest, LoadReplacesClearEmpties) {
    TempDir dir;
    WhiteListCpp list;
    // A white list that is empty allows nothing, so every name gets -1.
    EXPECT_EQ(list.ZeroIfAllowed("a.txt"), -1);  // empty: allows nothing
    ASSERT_EQ(list.Load(dir.write("w1", "[File]\nwhite_ext = \"txt\"\n")), 0);
    // Extensions are compared without regard to case.
    EXPECT_EQ(list.ZeroIfAllowed("a.TXT"), 0);
    ASSERT_EQ(list.Load(dir.write("w2", "[File]\nwhite_ext = \"doc\"\n")), 0);
    EXPECT_EQ(list.ZeroIfAllowed("a.txt"), -1);
    EXPECT_EQ(list.ZeroIfAllowed("a.doc"), 0);
    ASSERT_EQ(list.Load(dir.write("w3", "[File]\nwhite_ext = \"*\"\n")), 0);
    EXPECT_EQ(list.ZeroIfAllowed("noext"), 0);
    // Even "*" does not allow an empty name.
    EXPECT_EQ(list.ZeroIfAllowed(""), -1);
    list.Clear();
    EXPECT_EQ(list.ZeroIfAllowed("noext"), -1);
    ASSERT_EQ(list.Load(dir.write("w1", "[File]\nwhite_ext = \"txt\"\n")), 0);
    EXPECT_EQ(list.Load(dir.file("missing")), -1);
    // The failed Load emptied the list, so "txt" from the earlier load no longer passes.
    EXPECT_EQ(list.ZeroIfAllowed("a.txt"), -1);
}

TEST(ForceHashCheckListCppTest, LoadReplacesClearEmpties) {
    TempDir dir;
    ForceHashCheckListCpp list;
    // The results are three-way: 1 means forced, 0 means not forced, and -1 (below) is given for
    // an empty name.
    EXPECT_EQ(list.OneIfForced("a.psd"), 0);
    ASSERT_EQ(list.Load(dir.write("f1", "[File]\nforce_hash_ext = \"psd\"\n")), 0);
    EXPECT_EQ(list.OneIfForced("a.PSD"), 1);
    EXPECT_EQ(list.OneIfForced("a.doc"), 0);
    EXPECT_EQ(list.OneIfForced(""), -1);
    ASSERT_EQ(list.Load(dir.write("f2", "[File]\nforce_hash_ext = \"doc\"\n")), 0);
    EXPECT_EQ(list.OneIfForced("a.psd"), 0);
    EXPECT_EQ(list.OneIfForced("a.doc"), 1);
    list.Clear();
    EXPECT_EQ(list.OneIfForced("a.doc"), 0);
    ASSERT_EQ(list.Load(dir.write("f2", "[File]\nforce_hash_ext = \"doc\"\n")), 0);
    // An empty quoted string is PERR_VALUE_STRING_EMPTY, so the load fails and the "doc" list
    // loaded before it is dropped.
    EXPECT_EQ(list.Load(dir.write("bad", "[File]\nforce_hash_ext = \"\"\n")), -1);
    EXPECT_EQ(list.OneIfForced("a.doc"), 0);
}

}  // namespace
