// The checks of the end-to-end harness catch what they are for: a check
// that cannot fail proves nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "checks.h"
#include "io_util.h"
#include "ledger.h"
#include "ops.h"
#include "support/temp_dir.h"

namespace tidewell::e2e {
namespace {

// t1 shows the token form. The bytes also hold a token cut short and one with a non-digit in its
// number, and only the two whole tokens come back, in order.
TEST(HarnessTest, TokensAreFoundWholeOnly) {
    Ledger ledger;
    std::string t1 = ledger.NewToken("A", "/f", "create");
    std::string t2 = ledger.NewToken("B", "/f", "create");
    EXPECT_EQ(t1, "<tok A-000001>");
    std::string bytes = "xx" + t1 + "\n\x01\x02" + t2 + "<tok A-0000" + "<tok B-00x001>";
    EXPECT_EQ(Ledger::TokensIn(bytes), (std::vector<std::string>{t1, t2}));
    // A token missing only its closing ">" is not found.
    EXPECT_EQ(Ledger::TokensIn(t1.substr(0, t1.size() - 1)), std::vector<std::string>{});
}

// The cases cover an empty computer name, a "_N" count, underscores in the stem, a suffix before
// the last of two extensions, a name that is all extension, a trailing ".", stacked suffixes in
// both folder and file, and a one-digit day, which is left alone.
TEST(HarnessTest, ConflictSuffixesComeOffEveryComponent) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a.txt", "/a.txt"},
        {"/a__Dec-11-155122-2026_Conflict.txt", "/a.txt"},
        {"/a_PC_Dec-11-155122-2026_Conflict_3.txt", "/a.txt"},
        {"/my_file_PC_Jan-02-010203-2027_Conflict.txt", "/my_file.txt"},
        {"/archive.tar_PC_Jan-02-010203-2027_Conflict.gz", "/archive.tar.gz"},
        {"/_PC_Jan-02-010203-2027_Conflict.profile", "/.profile"},
        {"/notes._PC_Jan-02-010203-2027_TailCharacterConflict", "/notes."},
        {"/d_PC_Jan-02-010203-2027_Conflict/x_PC_Jan-02-010204-2027_Conflict_PC_Jan-02-010205-2027_Conflict",
         "/d/x"},
        {"/a_PC_Jan-2-010203-2027_Conflict.txt", "/a_PC_Jan-2-010203-2027_Conflict.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(PathBeforeConflicts(c.in), c.out) << c.in;
}

TEST(HarnessTest, ConflictCopiesWithCutStemsBelongToTheirOriginal) {
    const std::string sfx = "_PC_Jan-02-010203-2027_Conflict";
    // long_stem is 240 bytes and euros is 80 three-byte UTF-8 characters. The copies keep 200 or
    // 210 of the x's, or 60 whole euros, before the suffix. Each false case breaks one condition:
    // no suffix, extension ".md", a stem that is not a prefix, another folder, another name.
    const std::string long_stem(240, 'x');
    const std::string euro = "\xe2\x82\xac";
    std::string euros;
    for (int i = 0; i < 80; ++i) euros += euro;
    struct Case {
        std::string found, recorded;
        bool copy;
    } cases[] = {
        {"/d/a.txt", "/d/a.txt", true},
        {"/d/a" + sfx + ".txt", "/d/a.txt", true},
        {"/d/" + long_stem.substr(0, 200) + sfx + ".txt", "/d/" + long_stem + ".txt", true},
        {"/d/" + euros.substr(0, 60 * 3) + sfx, "/d/" + euros, true},
        {"/d" + sfx + "/" + long_stem.substr(0, 210) + sfx + "_2.txt", "/d/" + long_stem + ".txt", true},
        // Not copies: no suffix, another extension, another stem, another folder.
        {"/d/" + long_stem.substr(0, 200) + ".txt", "/d/" + long_stem + ".txt", false},
        {"/d/" + long_stem.substr(0, 200) + sfx + ".md", "/d/" + long_stem + ".txt", false},
        {"/d/y" + long_stem.substr(0, 200) + sfx + ".txt", "/d/" + long_stem + ".txt", false},
        {"/e/" + long_stem.substr(0, 200) + sfx + ".txt", "/d/" + long_stem + ".txt", false},
        {"/d/a" + sfx + ".txt", "/d/b.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCopyOf(c.found, c.recorded), c.copy) << c.found << " of " << c.recorded;
}

// Builds a tree of one file, 3 bytes by default, with the given md4.
Tree OneFile(const std::string& path, const std::string& md4, uint64_t size = 3) {
    Tree t;
    t[path] = Item{Kind::kFile, size, md4, 0};
    return t;
}

TEST(HarnessTest, ConvergenceSeesMissingExtraAndDifferentEntries) {
    Tree server = OneFile("/f", "aa");
    server["/d"] = Item{Kind::kDir, 0, "", 0};
    Tree same = server;
    Tree other_bytes = server;
    other_bytes["/f"].md4 = "bb";
    Tree missing = OneFile("/f", "aa");
    Tree extra = server;
    extra["/g"] = Item{Kind::kFile, 0, "cc", 0};
    // Each faulty tree sits beside a matching one, so exactly one line comes back: a different
    // hash on /f, /d missing, or /g extra.
    EXPECT_TRUE(CheckConvergence({{"A", same}, {"B", same}}, server).empty());
    EXPECT_EQ(CheckConvergence({{"A", same}, {"B", other_bytes}}, server).size(), 1u);
    EXPECT_EQ(CheckConvergence({{"A", missing}, {"B", same}}, server).size(), 1u);
    EXPECT_EQ(CheckConvergence({{"A", same}, {"B", extra}}, server).size(), 1u);
}

TEST(HarnessTest, NothingLostNeedsEveryLiveTokenAtOneOfItsPaths) {
    Ledger ledger;
    std::string kept = ledger.NewToken("A", "/f", "create");
    std::string moved = ledger.NewToken("A", "/g", "create");
    ledger.AddPath(moved, "/h");
    std::string gone = ledger.NewToken("B", "/x", "create");
    ledger.Destroy(gone);
    std::string lost = ledger.NewToken("B", "/y", "create");
    // Recorded under a conflict name already, this token is later found under a second suffix
    // added to that name.
    std::string in_copy = ledger.NewToken("A", "/c_PC_Jan-02-010203-2027_Conflict.txt", "insert");

    // kept is found only in a conflict copy of /f, and moved only at the second of its paths. gone
    // is absent but destroyed. All of them pass.
    TokenIndex good{{kept, {"/f_PC_Jan-02-010203-2027_Conflict"}},
                    {moved, {"/h"}},
                    {lost, {"/y"}},
                    {in_copy, {"/c_PC_Jan-02-010203-2027_Conflict_PC_Jan-02-010209-2027_Conflict.txt"}}};
    EXPECT_TRUE(CheckNothingLost(ledger, {{"A", good}, {"B", good}}).empty());

    TokenIndex missing = good;
    missing.erase(lost);
    TokenIndex misplaced = good;
    misplaced[moved] = {"/elsewhere"};
    // Removing only lost from B gives one line, naming the token and "nowhere in B".
    auto problems = CheckNothingLost(ledger, {{"A", good}, {"B", missing}});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(lost), std::string::npos);
    EXPECT_NE(problems[0].find("nowhere in B"), std::string::npos);
    // moved, held at a path that is no copy of /g or /h, counts as lost too.
    EXPECT_EQ(CheckNothingLost(ledger, {{"A", misplaced}, {"B", good}}).size(), 1u);
}

TEST(HarnessTest, RecordsMustMatchTheFolderBothWays) {
    Tree folder = OneFile("/f", "aa");
    EXPECT_TRUE(CheckRecords("A", folder, folder).empty());
    // A changed hash, a file without a record and a record without a file each give one line.
    EXPECT_EQ(CheckRecords("A", folder, OneFile("/f", "bb")).size(), 1u);
    EXPECT_EQ(CheckRecords("A", folder, Tree{}).size(), 1u);
    EXPECT_EQ(CheckRecords("A", Tree{}, folder).size(), 1u);
}

TEST(HarnessTest, WorkingDirectoryMayHoldOnlyTheRecycleBin) {
    testing::TempDir dir;
    std::string wd = dir.file(kWorkingDirectoryName);
    ASSERT_EQ(mkdir(wd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((wd + "/#CorvRecycle").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(wd + "/#CorvRecycle/old", "x"));
    // A file inside the bin is allowed; any other entry of the working directory is one problem.
    EXPECT_TRUE(CheckWorkingDirectory("A", dir.path().string()).empty());
    ASSERT_TRUE(WriteFile(wd + "/download-part", "x"));
    EXPECT_EQ(CheckWorkingDirectory("A", dir.path().string()).size(), 1u);
}

// The operator's ledger: renames carry tokens along, destruction counts
// only what is gone from the whole folder.
TEST(HarnessTest, OperatorKeepsTheLedger) {
    testing::TempDir a, b;
    Ledger ledger;
    // Every operation applies to side 0, folder a, and tokens are read back from its bytes.
    Operator op(ledger, {a.path().string(), b.path().string()}, {"A", "B"}, 1);
    auto apply = [&](OpKind kind, std::string path, uint64_t size = 0, std::string to = "") {
        Op o;
        o.kind = kind;
        o.side = 0;
        o.path = std::move(path);
        o.size = size;
        o.to = std::move(to);
        std::string why;
        EXPECT_TRUE(op.Apply(o, why)) << DescribeOp(o) << ": " << why;
    };
    apply(OpKind::kMkdir, "/d");
    apply(OpKind::kCreate, "/d/f", 5000);
    std::string first = Ledger::TokensIn(ReadFile(a.file("d/f")))[0];
    // Renaming the folder adds the new path to the token's record and keeps the old one.
    apply(OpKind::kRename, "/d", 0, "/e");
    EXPECT_EQ(ledger.records().at(first).paths, (std::set<std::string>{"/d/f", "/e/f"}));
    apply(OpKind::kAppend, "/e/f", 10);
    apply(OpKind::kInsert, "/e/f");
    // The create, the append and the insert each left a token in the file.
    EXPECT_EQ(Ledger::TokensIn(ReadFile(a.file("e/f"))).size(), 3u);
    apply(OpKind::kTruncate, "/e/f", 4000);
    EXPECT_FALSE(ledger.records().at(first).destroyed);
    EXPECT_EQ(ledger.Survivors(), 2u);  // the appended token was cut off
    apply(OpKind::kModify, "/e/f", 10);
    EXPECT_TRUE(ledger.records().at(first).destroyed);
    apply(OpKind::kEditorSave, "/e/f");
    EXPECT_EQ(access(a.file("e/f.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(Ledger::TokensIn(ReadFile(a.file("e/f"))).size(), 2u);
    apply(OpKind::kRemoveTree, "/e");
    EXPECT_EQ(ledger.Survivors(), 0u);
}

}  // namespace
}  // namespace tidewell::e2e
