/*
 * Tests the filter's blacklist checks on paths, file sizes, full path sizes and extended attribute
 * names. Most tests follow one call order: filter_init, then filter_read on a file written to a
 * temporary directory, then the filter_test_* queries, then filter_destroy. The expected codes pin
 * which rule wins when a path breaks several. They also pin that a filter with no rules passes
 * everything, and that folder names longer than 511 bytes are checked in pieces.
 */
#include <gtest/gtest.h>

#include <string>

#include "filter/filter.h"
#include "support/temp_dir.h"

using tidewell::testing::TempDir;

namespace {

// Common rules apply to files and folders, [File] and [Directory] only to their own kind, and the
// *_selective_sync keys give their own result codes. The small max_length 20 and max_path 100 let
// short generated strings cross both limits.
const char kBlackList[] =
    "[Version]\n"
    "major = 1\n"
    "minor = 0\n"
    "[Common]\n"
    "black_char = \":\\xc3\\xa9\"\n"  // ":" and "é"
    "black_prefix = \"~$\"\n"
    "black_dir_prefix = \"/tmp\"\n"
    "black_name = \"desktop.ini\"\n"
    "black_path_prefix_selective_sync = \"/Photos/Raw\"\n"
    "max_length = 20\n"
    "max_path = 100\n"
    "[File]\n"
    "black_char = \"*\"\n"
    "black_ext = \"TMP\"\n"
    "black_name = \"thumbs.db\"\n"
    "black_prefix = \"._\"\n"
    "black_ext_selective_sync = \"iso\"\n"
    "black_name_selective_sync = \"big.bin\"\n"
    "max_size = 1000\n"
    "max_size_selective_sync = 500\n"
    "[Directory]\n"
    "black_char = \"?\"\n"
    "black_name = \"@eaDir\"\n"
    "black_prefix = \".git\"\n"
    "[EA]\n"
    "black_ea_name = \"com.apple.quarantine\"\n";

class BlackListTest : public ::testing::Test {
protected:
    // The ASSERTs stop the test if the list cannot be written or read, so no case runs against a
    // half-filled filter.
    void SetUp() override {
        ASSERT_EQ(filter_init(&filter), 0);
        ASSERT_EQ(filter_read(&filter, dir.write("blacklist.filter", kBlackList).c_str()), 0);
    }
    // Releases what filter_read stored; it runs even when SetUp failed an assertion.
    void TearDown() override { filter_destroy(&filter); }

    TempDir dir;
    Filter filter;
};

// is_dir chooses between the File and Directory rules; expected is the FILTER_ code the path must
// give.
struct PathCase {
    bool is_dir;
    std::string path;
    int expected;
};

// A path that breaks several rules gives the code of the first one checked. For example,
// "/tmp/a.tmp" breaks both the folder prefix and the extension rule but gives
// FILTER_BLACK_DIR_PREFIX. A 512-byte file name is malformed, while a 600-byte folder name is only
// over max_length.
TEST_F(BlackListTest, PathsGiveTheFirstMatchingReason) {
    const PathCase cases[] = {
        {false, "/a.txt", FILTER_PASS},
        {false, "/docs/sub/a.txt", FILTER_PASS},
        {true, "/", FILTER_PASS},
        {true, "", FILTER_PASS},
        // Malformed.
        {false, "a.txt", FILTER_MALFORMED},
        {false, "", FILTER_MALFORMED},
        {false, "/" + std::string(4095, 'd') + "/x", FILTER_MALFORMED},
        {true, "/" + std::string(4095, 'd'), FILTER_MALFORMED},
        {false, "/" + std::string(512, 'n'), FILTER_MALFORMED},
        // Black characters: common ones everywhere, the others by kind.
        {false, "/a:b.txt", FILTER_BLACK_CHAR},
        {true, "/x/a:b", FILTER_BLACK_CHAR},
        {false, "/caf\xc3\xa9.txt", FILTER_BLACK_CHAR},
        {false, "/\xc3\xa0.txt", FILTER_PASS},  // shares a byte with "é" only
        {false, "/a*b", FILTER_BLACK_CHAR},
        {true, "/a*b", FILTER_PASS},
        {true, "/a?b", FILTER_BLACK_CHAR},
        {false, "/a?b", FILTER_PASS},
        {false, "/a?b/c.txt", FILTER_BLACK_CHAR},
        // Prefixes and names, ignoring case.
        {false, "/~$Doc.docx", FILTER_BLACK_PREFIX},
        {true, "/~$dir", FILTER_BLACK_PREFIX},
        {false, "/Desktop.INI", FILTER_BLACK_NAME},
        {false, "/Thumbs.db", FILTER_BLACK_NAME},
        {true, "/thumbs.db", FILTER_PASS},
        {false, "/._x", FILTER_BLACK_PREFIX},
        {true, "/@EADIR", FILTER_BLACK_NAME},
        {false, "/@eaDir/x", FILTER_BLACK_NAME},
        {true, "/.github", FILTER_BLACK_PREFIX},
        {false, "/.gitignore", FILTER_PASS},
        // Directory prefixes: the path itself or below it.
        {false, "/tmp/a.txt", FILTER_BLACK_DIR_PREFIX},
        {true, "/tmp", FILTER_BLACK_DIR_PREFIX},
        {true, "/TMP/sub", FILTER_BLACK_DIR_PREFIX},
        {false, "/tmpx/a.txt", FILTER_PASS},
        {false, "/tmp", FILTER_BLACK_DIR_PREFIX},
        // Extensions: after the last dot, not a leading one.
        {false, "/a.tmp", FILTER_BLACK_EXT},
        {false, "/a.txt.TMP", FILTER_BLACK_EXT},
        {false, "/.tmp", FILTER_PASS},
        {false, "/a.tmp.txt", FILTER_PASS},
        {false, "/a.", FILTER_PASS},
        // Lengths.
        {false, "/" + std::string(21, 'n'), FILTER_MAX_LENGTH},
        {false, "/" + std::string(20, 'n'), FILTER_PASS},
        {true, "/a/" + std::string(21, 'n') + "/b", FILTER_MAX_LENGTH},
        {false, "/" + std::string(600, 'd') + "/a", FILTER_MAX_LENGTH},
        // Selective sync.
        {false, "/Photos/Raw/x.jpg", FILTER_SELECTIVE_PATH_PREFIX},
        {true, "/photos/raw", FILTER_SELECTIVE_PATH_PREFIX},
        {false, "/Photos/Rawer/x.jpg", FILTER_PASS},
        {false, "/x/BIG.bin", FILTER_SELECTIVE_NAME},
        {false, "/a.ISO", FILTER_SELECTIVE_EXT},
        // Order: the earlier rule wins.
        {false, "/tmp/a.tmp", FILTER_BLACK_DIR_PREFIX},
        {false, "/Photos/Raw/a.tmp", FILTER_SELECTIVE_PATH_PREFIX},
        {false, "/a:b.tmp", FILTER_BLACK_CHAR},
        {false, "/" + std::string(18, 'n') + ".tmp", FILTER_MAX_LENGTH},
        {false, "/x:y/a.txt", FILTER_BLACK_CHAR},
        {false, "/@eaDir/a.iso", FILTER_SELECTIVE_EXT},  // the name before the folders
    };
    // The message shows the kind and at most 80 bytes, so the long generated paths stay readable
    // when a case fails.
    for (const PathCase& c : cases) {
        EXPECT_EQ(filter_test_path(&filter, c.is_dir, c.path.c_str()), c.expected)
            << (c.is_dir ? "dir " : "file ") << c.path.substr(0, 80);
    }
    // A null path is reported as malformed rather than passing.
    EXPECT_EQ(filter_test_path(&filter, 0, nullptr), FILTER_MALFORMED);
}

// Both size limits include their bound. 500 passes, 501 to 1000 break only the selective limit,
// and from 1001 on FILTER_MAX_SIZE is returned even though the selective limit is broken too.
TEST_F(BlackListTest, SizesAndAttributes) {
    struct {
        uint64_t size;
        int expected;
    } file_sizes[] = {{0, 0},
                      {500, 0},
                      {501, FILTER_SELECTIVE_SIZE},
                      {1000, FILTER_SELECTIVE_SIZE},
                      {1001, FILTER_MAX_SIZE},
                      {UINT64_MAX, FILTER_MAX_SIZE}};
    for (const auto& c : file_sizes) EXPECT_EQ(filter_test_file_size(&filter, c.size), c.expected) << c.size;
    // 100 equals max_path and passes; 101 is the first size rejected.
    EXPECT_EQ(filter_test_full_path_size(&filter, 100), FILTER_PASS);
    EXPECT_EQ(filter_test_full_path_size(&filter, 101), FILTER_MAX_PATH);
    // Attribute names match as whole names, ignoring case, so the longer name passes; a null name
    // also passes.
    EXPECT_EQ(filter_test_ea(&filter, "COM.apple.Quarantine"), FILTER_BLACK_EA_NAME);
    EXPECT_EQ(filter_test_ea(&filter, "com.apple.quarantine2"), FILTER_PASS);
    EXPECT_EQ(filter_test_ea(&filter, nullptr), FILTER_PASS);
}

// A filter that was initialised but never read has no rules and no limits, so even UINT64_MAX
// passes.
TEST(EmptyBlackListTest, ExcludesNothing) {
    Filter filter;
    filter_init(&filter);
    EXPECT_EQ(filter_test_path(&filter, 0, "/tmp/~$a.tmp"), FILTER_PASS);
    EXPECT_EQ(filter_test_path(&filter, 1, "/.git"), FILTER_PASS);
    EXPECT_EQ(filter_test_file_size(&filter, UINT64_MAX), FILTER_PASS);
    EXPECT_EQ(filter_test_full_path_size(&filter, UINT64_MAX), FILTER_PASS);
    // The record is queried again after destroy, and the test requires it to answer like an empty
    // one.
    filter_destroy(&filter);
    // A destroyed record tests like an empty one.
    EXPECT_EQ(filter_test_path(&filter, 0, "/a.tmp"), FILTER_PASS);
    EXPECT_EQ(filter_test_file_size(&filter, 1), FILTER_PASS);
}

// Folder names longer than 511 bytes (the server may send them) are tested
// in pieces of 511 bytes, each piece as a folder name of its own.
TEST(LongFolderNameTest, TestedInPiecesOf511Bytes) {
    // d511 fills exactly one piece, so whatever follows it is tested as a new folder name. With
    // "/" + d511 + e89 the pieces are d511 and e89, and the second matches the common black name.
    const std::string d511(511, 'd');
    const std::string e89(89, 'e');
    TempDir dir;
    Filter filter;
    filter_init(&filter);
    // The list holds max_length 550, the common name e89, the common prefix "pre" and the folder
    // name "nn".
    ASSERT_EQ(filter_read(&filter, dir.write("f",
                                             "[Common]\nmax_length = 550\nblack_name = \"" + e89 +
                                                 "\"\nblack_prefix = \"pre\"\n[Directory]\nblack_name = \"nn\"\n")
                                       .c_str()),
              0);
    // The names are 600 bytes or more, above max_length 550, yet they pass because each piece is
    // at most 511 bytes. In the last case the extra leading "d" shifts the split by one byte, so
    // the second piece is "dprefix", which does not start with "pre".
    const PathCase cases[] = {
        {true, "/" + std::string(600, 'd'), FILTER_PASS},
        {false, "/" + std::string(600, 'd') + "/a.txt", FILTER_PASS},
        {true, "/a/" + std::string(3000, 'x') + "/b", FILTER_PASS},
        // The second piece is a black name, a common or a folder one.
        {true, "/" + d511 + e89, FILTER_BLACK_NAME},
        {false, "/x/" + d511 + e89 + "/a.txt", FILTER_BLACK_NAME},
        {true, "/" + d511 + "NN", FILTER_BLACK_NAME},
        {true, "/" + d511 + d511 + "nn", FILTER_BLACK_NAME},
        {true, "/" + d511 + e89 + "x", FILTER_PASS},
        // A piece starts with a black prefix.
        {true, "/" + d511 + "prefix", FILTER_BLACK_PREFIX},
        {true, "/d" + d511 + "prefix", FILTER_PASS},
    };
    // The size is printed instead of the path, which can run to thousands of bytes.
    for (const PathCase& c : cases) {
        EXPECT_EQ(filter_test_path(&filter, c.is_dir, c.path.c_str()), c.expected)
            << (c.is_dir ? "dir " : "file ") << c.path.size() << " bytes";
    }
    filter_destroy(&filter);

    // Pieces are measured against max_length, not the whole name.
    struct {
        // Each row names a max_length and a length for a single folder name.
        int64_t max_length;
        size_t name;
        int expected;
    } lengths[] = {{510, 511, FILTER_MAX_LENGTH}, {511, 511, FILTER_PASS}, {511, 512, FILTER_PASS},
                   {510, 512, FILTER_MAX_LENGTH}, {550, 600, FILTER_PASS},      {511, 4000, FILTER_PASS}};
    // Each row builds a fresh filter and sets max_length directly, without filter_read. A 512-byte
    // name splits into 511 and 1, so it passes at 511 but fails at 510 on its first piece.
    for (const auto& c : lengths) {
        filter_init(&filter);
        filter.common.max_length = c.max_length;
        EXPECT_EQ(filter_test_path(&filter, 1, ("/" + std::string(c.name, 'n')).c_str()), c.expected)
            << c.name << " bytes, max_length " << c.max_length;
        filter_destroy(&filter);
    }
}

// Only the selective limit is set: 50 passes, 51 gives FILTER_SELECTIVE_SIZE. With no max_size
// set, no size reaches FILTER_MAX_SIZE.
TEST(SelectiveSizeTest, OnlySelectiveLimit) {
    TempDir dir;
    Filter filter;
    filter_init(&filter);
    ASSERT_EQ(filter_read(&filter, dir.write("f", "[File]\nmax_size_selective_sync = 50\n").c_str()), 0);
    EXPECT_EQ(filter_test_file_size(&filter, 50), FILTER_PASS);
    EXPECT_EQ(filter_test_file_size(&filter, 51), FILTER_SELECTIVE_SIZE);
    filter_destroy(&filter);
}

}  // namespace
