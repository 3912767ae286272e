// Conflict names and the renames that move entries aside without replacing
// anything.
#include "worker/conflict_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs/file_op.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

// 5 March 2024, 14:22:33 local time.
time_t FixedTime() {
    // Builds the one fixed instant from local wall-clock fields, so every expected name shares a
    // single time text whenever the test runs.
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    // tm_mon counts from zero, so 2 is March.
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 22;
    t.tm_sec = 33;
    // -1 lets mktime work out daylight saving itself, so the fields stand for plain wall-clock
    // time in the local zone.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The text conflict::TimeText gives for FixedTime(); every expected name below embeds it.
const char kT[] = "Mar-05-142233-2024";

// Calls conflict::CandidateName with the fixed time and defaults of counter 0, computer "PC" and
// reason "Conflict", and returns the result as a std::string.
std::string Name(const std::string& path, int counter = 0, const std::string& computer = "PC",
                 const std::string& reason = "Conflict") {
    return conflict::CandidateName(path, computer, reason, FixedTime(), counter).str();
}

TEST(ConflictNameTest, TheNameTable) {
    struct Case {
        const char* path;
        std::string want;
    };
    const std::string T = kT;
    // The suffix "_PC_<time>_Conflict" goes before the last dot of the last component, or at the
    // end when that component has no extension. ".profile" shows a leading dot read as an
    // extension with an empty stem. "notes." shows that a trailing dot is not treated as an
    // extension. "a.txt " shows that a trailing space stays inside the extension.
    const Case cases[] = {
        {"/s/a.txt", "/s/a_PC_" + T + "_Conflict.txt"},
        {"/s/report.docx", "/s/report_PC_" + T + "_Conflict.docx"},
        {"/s/archive.tar.gz", "/s/archive.tar_PC_" + T + "_Conflict.gz"},  // only the last extension stays last
        {"/s/folder.old/README", "/s/folder.old/README_PC_" + T + "_Conflict"},
        {"/s/notes.", "/s/notes._PC_" + T + "_Conflict"},
        {"/s/.profile", "/s/_PC_" + T + "_Conflict.profile"},
        {"/s/a.txt ", "/s/a_PC_" + T + "_Conflict.txt "},
        {"/s/noext", "/s/noext_PC_" + T + "_Conflict"},
        {"C:\\x.y\\z", "C:\\x.y\\z_PC_" + T + "_Conflict"},  // "\" separates as "/" does
    };
    // The path is streamed on failure, so a mismatch names its own case.
    for (const Case& c : cases) EXPECT_EQ(Name(c.path), c.want) << c.path;

    // A nonzero counter goes in as "_N" after the reason and before the extension. Counter 0 adds
    // nothing.
    EXPECT_EQ(Name("/s/a.txt", 1), "/s/a_PC_" + T + "_Conflict_1.txt");
    EXPECT_EQ(Name("/s/notes.", 2), "/s/notes._PC_" + T + "_Conflict_2");
    EXPECT_EQ(Name("/s/a.txt", 100), "/s/a_PC_" + T + "_Conflict_100.txt");
    // The reason is copied in as given, so a longer reason only lengthens the suffix.
    EXPECT_EQ(Name("/s/a.txt", 0, "PC", "TailCharacterConflict"), "/s/a_PC_" + T + "_TailCharacterConflict.txt");
}

TEST(ConflictNameTest, TheComputerNameNeverAddsAComponent) {
    const std::string T = kT;
    // Path separators in the computer name turn into "_" while the dots stay, so "../../etc"
    // becomes ".._.._etc". The result stays a single component inside /s.
    EXPECT_EQ(Name("/s/a.txt", 0, "../../etc"), "/s/a_.._.._etc_" + T + "_Conflict.txt");
    // The explicit length 5 keeps the embedded NUL in the view. Both the NUL and the "/" become
    // "_".
    EXPECT_EQ(conflict::SafeComputerName(std::string_view("a\0b/c", 5)), "a_b_c");
    // An empty computer name still takes its slot, which leaves two underscores in a row.
    EXPECT_EQ(Name("/s/a.txt", 0, ""), "/s/a__" + T + "_Conflict.txt");
}

TEST(ConflictNameTest, TimeTextIsTheCLocaleForm) {
    // The form is month abbreviation, two-digit day, hhmmss and four-digit year, joined by "-".
    // The 31 December 1999, 23:59:59 case below confirms it.
    EXPECT_EQ(conflict::TimeText(FixedTime()), kT);
    struct tm t = {};
    t.tm_year = 1999 - 1900;
    // 11 is December, since months count from zero.
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 59;
    t.tm_isdst = -1;
    EXPECT_EQ(conflict::TimeText(mktime(&t)), "Dec-31-235959-1999");
}

// Whether `s` is well-formed UTF-8 (no character cut in two).
bool WellFormedUtf8(const std::string& s) {
    // Walks one character at a time. The lead byte sets the length n: 1 for ASCII, 2 for 110xxxxx,
    // 3 for 1110xxxx, 4 for 11110xxx, and any other lead byte fails. For example, 0xE2 in
    // "\xE2\x82\xAC" has top bits 1110, so n is 3.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A character whose length runs past the end has been cut in two, which is what a
        // byte-wise trim of the stem would leave behind.
        if (n == 0 || i + n > s.size()) return false;
        // Each continuation byte must have the form 10xxxxxx.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A name of exactly `bytes` bytes made of `unit` (ASCII "a" or the
// three-byte "\xE2\x82\xAC"), padded with "a" to the length, then `ext`.
std::string LongName(size_t bytes, const std::string& unit, const std::string& ext) {
    // Adds whole units while one more still fits, then pads with "a". Example: 230 bytes of the
    // 3-byte unit with ".txt" gives 75 units (225 bytes) plus one "a", so 226 + 4 = 230.
    std::string stem;
    while (stem.size() + unit.size() + ext.size() <= bytes) stem += unit;
    while (stem.size() + ext.size() < bytes) stem += "a";
    return stem + ext;
}

TEST(ConflictNameTest, LongNamesAreCutInTheStemToFitTheFileSystem) {
    const std::string T = kT;
    for (const std::string unit : {"a", "\xE2\x82\xAC"}) {
        for (const std::string ext : {"", ".txt"}) {
            // Each mix of unit, extension, length and counter is checked by properties, not by an
            // exact name, because where the cut lands depends on the unit size.
            for (size_t bytes : {230u, 231u, 240u, 250u, 254u, 255u}) {
                for (int counter : {0, 1, 100}) {
                    const std::string name = LongName(bytes, unit, ext);
                    const std::string stem = name.substr(0, name.size() - ext.size());
                    // tail is what must survive whole at the end: the suffix, the optional
                    // "_counter" and the extension.
                    const std::string tail = "_PC_" + T + "_Conflict" +
                                             (counter ? "_" + std::to_string(counter) : std::string()) + ext;
                    SCOPED_TRACE(std::to_string(bytes) + " bytes, unit " + unit + ", ext '" + ext + "', counter " +
                                 std::to_string(counter));
                    const std::string got = Name("/s/" + name, counter);
                    // The directory part must come back unchanged, so only the last component is
                    // measured.
                    ASSERT_EQ(got.rfind("/s/", 0), 0u);
                    const std::string component = got.substr(3);
                    EXPECT_LE(component.size(), conflict::kMaxNameBytes);
                    // A trim that lands inside a multi-byte unit would fail here.
                    EXPECT_TRUE(WellFormedUtf8(component));
                    // The suffix and the extension stay whole; the stem keeps its start.
                    ASSERT_GE(component.size(), tail.size());
                    EXPECT_EQ(component.substr(component.size() - tail.size()), tail);
                    const std::string kept = component.substr(0, component.size() - tail.size());
                    // What is kept must be a prefix of the original stem, so any cut removes bytes
                    // only from the stem's end.
                    EXPECT_EQ(stem.rfind(kept, 0), 0u);
                    // Only as much is cut as needed: one more character would not fit.
                    if (kept.size() < stem.size()) {
                        // When anything was cut, one more unit would go over the limit, so the cut
                        // is as small as it can be. With the 3-byte unit the component may
                        // therefore end up to 2 bytes short of kMaxNameBytes.
                        EXPECT_GT(component.size() + unit.size(), conflict::kMaxNameBytes);
                    }
                }
            }
        }
    }
    // Short names are not touched, and only the last component counts.
    const std::string folder(300, 'f');
    // A 300-byte folder above the component causes no cut, because only the last component is
    // limited.
    EXPECT_EQ(Name("/" + folder + "/a.txt"), "/" + folder + "/a_PC_" + T + "_Conflict.txt");
    // An extension too long to leave room for the suffix is cut after it.
    const std::string dotted = "." + std::string(250, 'e');
    const std::string got = Name("/s/" + dotted);
    // Removing the 3 bytes of "/s/" leaves a component of exactly kMaxNameBytes.
    EXPECT_EQ(got.size() - 3, conflict::kMaxNameBytes);
    EXPECT_EQ(got.rfind("/s/_PC_" + T + "_Conflict.eee", 0), 0u);
}

class ConflictRenameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root is the top of the rooted file system. Every path given to the fs-based calls below
        // is relative to it.
        root = dir.file("s");
        std::filesystem::create_directories(root + "/d");
        // fs must open root before any rename; if this fails, the test stops.
        ASSERT_EQ(fs.Open(root), 0);
    }
    std::string Read(const std::string& path) { return TempDir::read(root + path); }
    // symlink_status does not follow links, so a link still counts as existing even when its
    // target is missing.
    bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(root + path)); }

    TempDir dir;
    std::string root;
    RootedFs fs;
};

TEST_F(ConflictRenameTest, ASecondConflictInTheSameSecondTakesTheNextCounter) {
    const std::string T = kT;
    dir.write("s/d/a.txt", "first");
    ustring used;
    // The last argument receives the name actually used.
    ASSERT_EQ(ConflictRename(fs, "/d/a.txt", "PC", "Conflict", FixedTime(), &used), 0);
    EXPECT_EQ(used, "/d/a_PC_" + T + "_Conflict.txt");
    // A second rename in the same second builds the same counter-0 name. That name is now taken,
    // so the counter moves on to 1.
    dir.write("s/d/a.txt", "second");
    ASSERT_EQ(ConflictRename(fs, "/d/a.txt", "PC", "Conflict", FixedTime(), &used), 0);
    EXPECT_EQ(used, "/d/a_PC_" + T + "_Conflict_1.txt");
    EXPECT_EQ(Read("/d/a_PC_" + T + "_Conflict.txt"), "first");
    EXPECT_EQ(Read("/d/a_PC_" + T + "_Conflict_1.txt"), "second");
    EXPECT_FALSE(Exists("/d/a.txt"));
}

TEST_F(ConflictRenameTest, TakenNamesUpToTheLastCounterAreNeverReplaced) {
    dir.write("s/d/a.txt", "mine");
    for (int counter = 0; counter <= conflict::kMaxCounter; ++counter)
        dir.write("s" + Name("/d/a.txt", counter), "taken " + std::to_string(counter));
    // With every candidate taken, the rename fails with ERR_SYS and leaves the source and every
    // taken file as they were.
    EXPECT_EQ(ConflictRename(fs, "/d/a.txt", "PC", "Conflict", FixedTime()), ERR_SYS);
    EXPECT_EQ(Read("/d/a.txt"), "mine");
    for (int counter = 0; counter <= conflict::kMaxCounter; ++counter)
        EXPECT_EQ(Read(Name("/d/a.txt", counter)), "taken " + std::to_string(counter));

    // One free name at the end is found.
    std::filesystem::remove(root + Name("/d/a.txt", conflict::kMaxCounter));
    ustring used;
    ASSERT_EQ(ConflictRename(fs, "/d/a.txt", "PC", "Conflict", FixedTime(), &used), 0);
    EXPECT_EQ(used, Name("/d/a.txt", conflict::kMaxCounter));
    EXPECT_EQ(Read(used.str()), "mine");
}

TEST_F(ConflictRenameTest, ANameOfTheLongestLengthIsMovedAside) {
    // Names the file system takes at their longest: the conflict name must
    // fit as well, or the entry could never move aside.
    for (const std::string unit : {"a", "\xE2\x82\xAC"}) {
        for (size_t bytes : {230u, 255u}) {
            const std::string name = LongName(bytes, unit, ".txt");
            SCOPED_TRACE(std::to_string(bytes) + " bytes of " + unit);
            dir.write("s/d/" + name, "mine " + std::to_string(bytes));
            ustring used;
            for (int round = 0; round < 2; ++round) {  // the second takes a counter
                if (round == 1) dir.write("s/d/" + name, "again");
                // In round 1 the counter-0 name belongs to round 0's result, so a counted name
                // must be found that still fits the length limit.
                ASSERT_EQ(ConflictRename(fs, ustring("/d/" + name), "PC", "Conflict", FixedTime(), &used), 0);
                EXPECT_FALSE(Exists("/d/" + name));
                EXPECT_EQ(Read(used.str()), round == 0 ? "mine " + std::to_string(bytes) : "again");
            }
        }
    }
}

TEST_F(ConflictRenameTest, AFolderOrALinkMovesAsItIs) {
    std::filesystem::create_directories(root + "/d/sub/inner");
    // The link points outside the root; the rename must move the link entry, not follow it.
    ASSERT_EQ(symlink("/etc", (root + "/d/l").c_str()), 0);
    ustring used;
    ASSERT_EQ(ConflictRename(fs, "/d/sub", "PC", "Conflict", FixedTime(), &used), 0);
    // The folder moves together with its contents, so "inner" is found under the new name.
    EXPECT_TRUE(std::filesystem::is_directory(root + used.str() + "/inner"));
    ASSERT_EQ(ConflictRename(fs, "/d/l", "PC", "Conflict", FixedTime(), &used), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(root + used.str()));
}

TEST_F(ConflictRenameTest, TrailingSpacesAreTrimmedOrGiveAWhiteSpaceName) {
    const std::string T = kT;
    dir.write("s/d/a.txt ", "spaced");
    ustring used;
    // The fourth argument is the bare name. Since the trimmed name is free, the entry simply takes
    // it and no conflict suffix is added.
    ASSERT_EQ(WhiteSpaceConflictRename(fs, "/d/a.txt ", "a.txt ", "PC", FixedTime(), &used), 0);
    EXPECT_EQ(used, "/d/a.txt");
    EXPECT_EQ(Read("/d/a.txt"), "spaced");

    dir.write("s/d/a.txt  ", "again");  // the trimmed name is taken now
    // Two trailing spaces trim to "a.txt", which the first rename already took.
    ASSERT_EQ(WhiteSpaceConflictRename(fs, "/d/a.txt  ", "a.txt  ", "PC", FixedTime(), &used), 0);
    // When the trimmed name is taken, a conflict name with the reason "WhiteSpaceConflict" is
    // built from the trimmed name, so the spaces are gone.
    EXPECT_EQ(used, "/d/a_PC_" + T + "_WhiteSpaceConflict.txt");
    EXPECT_EQ(Read("/d/a.txt"), "spaced");
    EXPECT_EQ(Read(used.str()), "again");

    // A name of spaces only would trim to the folder itself.
    dir.write("s/d/   ", "blank");
    // "   " would trim to nothing and name "/d" itself, so the conflict name is built on the
    // untrimmed name instead.
    ASSERT_EQ(WhiteSpaceConflictRename(fs, "/d/   ", "   ", "PC", FixedTime(), &used), 0);
    EXPECT_EQ(used, "/d/   _PC_" + T + "_WhiteSpaceConflict");
    EXPECT_EQ(Read(used.str()), "blank");
    // /d must still be a folder; nothing was renamed onto it.
    EXPECT_TRUE(std::filesystem::is_directory(root + "/d"));
}

TEST_F(ConflictRenameTest, RootedRenamesRefuseLinksOnTheWay) {
    std::filesystem::create_directories(dir.file("outside"));
    dir.write("outside/f.txt", "outside");
    // /out is a link that leads out of the root, so any path through it must be refused.
    ASSERT_EQ(symlink(dir.file("outside").c_str(), (root + "/out").c_str()), 0);
    // Only a nonzero result is required, not a particular error.
    EXPECT_NE(ConflictRename(fs, "/out/f.txt", "PC", "Conflict", FixedTime()), 0);
    EXPECT_EQ(TempDir::read(dir.file("outside/f.txt")), "outside");
    // The outside folder still holds exactly its one file, so no conflict name was created there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("outside")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ConflictRenameTest, FullPathFormsDoTheSame) {
    dir.write("s/d/b.txt", "b");
    ustring used;
    // These overloads take an absolute path and no RootedFs or time. used comes back absolute, so
    // root is stripped before reading it.
    ASSERT_EQ(ConflictRename(ustring(root + "/d/b.txt"), "PC", "Conflict", &used), 0);
    EXPECT_EQ(Read(used.str().substr(root.size())), "b");
    // Only the prefix is checked, because these forms take their time text from the current clock.
    EXPECT_EQ(GenerateNewFileName(ustring(root + "/d/b.txt"), "PC", "Conflict").str().find(root + "/d/b_PC_"), 0u);
    dir.write("s/d/c ", "c");
    ASSERT_EQ(WhiteSpaceConflictRename(ustring(root + "/d/c "), "c ", "PC", &used), 0);
    EXPECT_EQ(used, root + "/d/c");
}

}  // namespace
