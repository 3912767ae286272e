// Conflict names read back into their parts: every name the daemon's own
// renaming makes is recognised, with the split between stem and computer
// that has an original beside it, and nothing else is taken for one.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "conflict_copies.h"
#include "base/working_directory.h"
#include "fs/session_nesting.h"
#include "support/temp_dir.h"
#include "worker/conflict_name.h"

namespace ctl {
namespace {

using tidewell::testing::TempDir;

// Builds each name with the daemon's own CandidateName and checks that ParseConflictName returns
// every part. The present set answers the exists callback. A counter of 0 comes back as 0, and 100
// is the highest one used.
TEST(ConflictCopiesTest, TheNamesTheDaemonMakesAreReadBack) {
    const time_t when = 1797160500;  // some second of 2026
    // The time text is made from the same second, so the parsed time can be compared as a string.
    const std::string time = conflict::TimeText(when).str();
    struct Case {
        std::string original;
        std::string computer;
        const char* reason;
        int counter;
        std::set<std::string> present;  // the names beside the copy
    } cases[] = {
        {"report.docx", "PC", conflict::kConflict, 0, {"report.docx"}},
        {"report.docx", "PC", conflict::kConflict, 1, {"report.docx"}},
        {"report.docx", "PC", conflict::kConflict, 100, {}},
        {"archive.tar.gz", "PC", conflict::kConflict, 0, {"archive.tar.gz"}},
        {".profile", "PC", conflict::kConflict, 0, {".profile"}},
        {"notes.", "PC", conflict::kTailCharacterConflict, 0, {}},
        {"Makefile", "build-host", conflict::kWhiteSpaceConflict, 2, {"Makefile"}},
        // Both hold "_": the split is the one whose original is there.
        {"my_file.txt", "my_pc", conflict::kConflict, 0, {"my_file.txt"}},
        {"my_file.txt", "pc", conflict::kConflict, 0, {"my_file.txt"}},
        {"a", "", conflict::kConflict, 0, {"a"}},
    };
    // original_exists must be true exactly when the present set is non-empty, because every
    // non-empty set here holds the original's name.
    for (const Case& c : cases) {
        const std::string name =
            conflict::CandidateName(ustring(c.original), ustring(c.computer), ustring(c.reason), when, c.counter).str();
        // For my_file.txt, a stem and a computer name that both hold "_" allow more than one
        // split. The parser keeps the split whose original this lambda reports present.
        auto exists = [&](const std::string& sibling) { return c.present.count(sibling) != 0; };
        std::optional<ConflictCopy> copy = ParseConflictName(name, exists);
        ASSERT_TRUE(copy.has_value()) << name;
        EXPECT_EQ(copy->original, c.original) << name;
        EXPECT_EQ(copy->original_exists, !c.present.empty()) << name;
        EXPECT_EQ(copy->computer, c.computer) << name;
        EXPECT_EQ(copy->time, time) << name;
        EXPECT_EQ(copy->reason, c.reason) << name;
        EXPECT_EQ(copy->counter, c.counter) << name;
    }
}

// The callback always answers true, so each rejection comes from the name's shape alone: the
// reason word and its case, the month text, a six-digit time, counters from 1 to 100 without a
// leading zero, the extension after the last dot, and both a stem and a computer name before the
// time.
TEST(ConflictCopiesTest, OtherNamesAreNotConflictCopies) {
    const std::string t = "Dec-13-101500-2026";
    const std::string names[] = {
             "report.docx",
             "report_PC_" + t + "_Conflicts.docx",        // another word
             "report_PC_" + t + "_conflict.docx",         // another case
             "report_PC_Dez-13-101500-2026_Conflict.docx",  // no C-locale month
             "report_PC_Dec-13-1015-2026_Conflict.docx",    // a short time
             "report_PC_" + t + "_Conflict_0.docx",       // counters start at 1
             "report_PC_" + t + "_Conflict_101.docx",     // and end at 100
             "report_PC_" + t + "_Conflict_01.docx",
             "report_PC_" + t + "_Conflict.tar.gz",       // the extension is what follows the last "."
             "PC_" + t + "_Conflict.docx",                // no stem and computer
             t + "_Conflict",
    };
    for (const std::string& name : names) {
        EXPECT_FALSE(ParseConflictName(name, [](const std::string&) { return true; }).has_value()) << name;
    }
}

// The walk reports paths relative to the root with a leading slash, reports a matching folder with
// is_dir set, and skips the copy inside the working directory's recycle folder, so three copies
// are found.
TEST(ConflictCopiesTest, TheWalkFindsCopiesInSubFoldersButNotInTheWorkingDirectory) {
    TempDir dir;
    const std::string t = "Dec-13-101500-2026";
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("sub/deeper"));
    fs::create_directories(dir.file(std::string(kWorkingDirectoryName) + "/#CorvRecycle"));
    dir.write("a.txt", "");
    dir.write("a_PC_" + t + "_Conflict.txt", "");
    dir.write("sub/deeper/b_PC_" + t + "_Conflict_1", "");
    fs::create_directories(dir.file("sub/photos_PC_" + t + "_Conflict"));
    dir.write(std::string(kWorkingDirectoryName) + "/#CorvRecycle/c_PC_" + t + "_Conflict.txt", "");

    std::vector<ConflictCopy> copies;
    std::string error;
    ASSERT_TRUE(FindConflictCopies(dir.path().string(), copies, error)) << error;
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].path, "/a_PC_" + t + "_Conflict.txt");
    EXPECT_EQ(copies[0].original, "/a.txt");
    EXPECT_TRUE(copies[0].original_exists);
    EXPECT_EQ(copies[1].path, "/sub/deeper/b_PC_" + t + "_Conflict_1");
    EXPECT_EQ(copies[1].original, "/sub/deeper/b");
    // No file named b sits in sub/deeper, so the copy has no original beside it.
    EXPECT_FALSE(copies[1].original_exists);
    EXPECT_EQ(copies[2].path, "/sub/photos_PC_" + t + "_Conflict");
    EXPECT_TRUE(copies[2].is_dir);

    // A root that does not exist makes the walk fail and fills error.
    EXPECT_FALSE(FindConflictCopies(dir.file("missing"), copies, error));
    EXPECT_NE(error.find("cannot read "), std::string::npos) << error;
}

}  // namespace
}  // namespace ctl
