// The rescan comparison: two file lists (disk and database) in, events out.
#include "worker/compare_file_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "event/file_list.h"
#include "event/string_buffer.h"

namespace {

// One item of a tree: kind and attribute.
struct Item {
    bool is_dir = false;
    uint32_t mtime = 0;
    uint64_t size = 0;
    bool needs_hash = false;  // a record whose time cannot vouch for its content
};
using Tree = std::map<std::string, Item>;  // path ("/a/b") -> item; parents are listed

// ASSERT_GE inside this void helper returns only from Fill, not from the calling test, so a
// rejected path stops the filling and the comparison then runs on a partial list. Entries are
// added in map order, which puts each folder before its contents.
void Fill(FileList& list, const Tree& tree) {
    // std::map orders a folder before everything below it.
    for (const auto& [path, item] : tree) {
        FileList::Attribute attr;
        attr.mtime = item.mtime;
        attr.size = item.size;
        attr.needs_hash = item.needs_hash;
        int rc = item.is_dir ? list.AddDirectory(path.c_str(), attr) : list.AddFile(path.c_str(), attr);
        ASSERT_GE(rc, 0) << path;
    }
}

class Recorder : public CompareActions {
public:
    void PushUpload(const ustring& path, bool is_dir) override { Add("upload", path, is_dir); }
    void PushDownload(const ustring& path, bool is_dir) override { Add("download", path, is_dir); }
    void PushRemove(const ustring& path, bool is_dir) override { Add("remove", path, is_dir); }
    // A removal is filtered only for paths listed in filtered. Returning 1 records "filtered" in
    // place of the removal or download, and returning 0 lets the comparison push its usual event.
    int TestFilteredDelete(const ustring& path, bool is_dir) override {
        if (!filtered.count(path.str())) return 0;
        Add("filtered", path, is_dir);
        return 1;
    }

    // Sorting removes any dependence on the order the comparison walks the trees. Because the verb
    // comes first, all "download" strings sort before "remove" strings, and those before "upload"
    // strings, which is why the expected lists below are written in that order.
    std::vector<std::string> sorted() const {
        std::vector<std::string> s = got;
        std::sort(s.begin(), s.end());
        return s;
    }

    std::set<std::string> filtered;
    // This list is never cleared, so a Recorder reused across calls accumulates every call's
    // events.
    std::vector<std::string> got;

private:
    void Add(const char* what, const ustring& path, bool is_dir) {
        got.push_back(std::string(what) + " " + path.str() + (is_dir ? " dir" : " file"));
    }
};

// Both lists share one StringBuffer, and no abort flag is passed. The result is the recorder's
// whole sorted history, including any events from earlier calls on the same recorder.
std::vector<std::string> Compare(const std::string& root, const Tree& fs, const Tree& db, bool merge,
                                 Recorder& rec, const std::vector<ustring>& unlisted = {}) {
    StringBuffer buf;
    FileList fs_list(buf), db_list(buf);
    Fill(fs_list, fs);
    Fill(db_list, db);
    EXPECT_EQ(CompareFileList(root, fs_list, db_list, merge, rec, nullptr, unlisted), 0);
    return rec.sorted();
}

// The default attributes (time 100, size 3) are what makes two default files count as unchanged.
Item File(uint32_t mtime = 100, uint64_t size = 3) {
    return Item{false, mtime, size};
}
Item Dir() {
    return Item{true, 0, 0};
}

// The test cases show that paths are ordered component by component, with the separator lower than
// any byte. For example, "/a/x" sorts before "/a.txt" because, after the shared "/a", the
// separator wins over '.' even though '.' is the smaller byte.
TEST(CompareListPathsTest, OrdersByComponentsWithTheSeparatorBelowEveryByte) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"/a", "/a", 0},
        {"/a", "/a/x", -1},           // a folder before its contents
        {"/a.txt", "/a/x", 1},        // '.' is below '/' as a byte, above it as a separator
        {"/a-b", "/a/x", 1},          // the same for '-'
        {"/a b", "/a/x", 1},          // and ' '
        {"/a/x", "/a.txt", -1},
        {"/b", "/a/zzz", 1},
        {"/\xc3\xa9", "/e\xcc\x81", 1},  // NFC after NFD: bytes, not characters
        {"/\xe2\x82\xac", "/z", 1},      // bytes >= 0x80 above ASCII
        {"/ab", "/a", 1},
    };
    // Each result is reduced to -1, 0 or 1 through (got > 0) - (got < 0), because only the sign is
    // specified. Each pair is also checked in reverse to catch an order that is not antisymmetric.
    for (const Case& c : cases) {
        int got = CompareListPaths(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        int back = CompareListPaths(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(CompareFileListTest, EqualTreesGiveNoEvents) {
    // Names with blanks, dashes and dots next to folders of the same stem,
    // bytes above 0x80, and one name in NFC and NFD side by side.
    const Tree tree = {
        {"/a", Dir()},
        {"/a/x", File()},
        {"/a.txt", File()},
        {"/a-b", File()},
        {"/a b", Dir()},
        {"/a b/c", File()},
        {"/a.d", Dir()},
        {"/a.d/.e", File()},
        {"/\xc3\xa9", File(101)},
        {"/e\xcc\x81", File(102)},
        {"/\xe2\x82\xac", Dir()},
        {"/\xe2\x82\xac/-", File()},
    };
    // The same recorder serves both calls, which works only because the first call leaves it
    // empty.
    Recorder rec;
    EXPECT_TRUE(Compare("/", tree, tree, false, rec).empty());
    EXPECT_TRUE(Compare("/", tree, tree, true, rec).empty());
}

// A record that cannot vouch for its file by time (rewritten in the second
// it was recorded) is uploaded, so that the upload compares the content,
// even though time and size agree; a folder never is.
TEST(CompareFileListTest, ARecordThatCannotVouchByTimeIsUploadedForAContentCheck) {
    // Time and size agree on both sides, so needs_hash on the database record alone makes the
    // difference. The folder carrying needs_hash shows that this flag produces no event for a
    // folder.
    Item racy = File(100, 3);
    racy.needs_hash = true;
    Item racy_dir = Dir();
    racy_dir.needs_hash = true;
    const Tree disk = {{"/a", Dir()}, {"/a/racy", File(100, 3)}, {"/a/calm", File(100, 3)}, {"/d", Dir()}};
    const Tree db = {{"/a", Dir()}, {"/a/racy", racy}, {"/a/calm", File(100, 3)}, {"/d", racy_dir}};
    // The expectation does not depend on merge, since nothing is missing on disk.
    for (bool merge : {false, true}) {
        Recorder rec;
        EXPECT_EQ(Compare("/", disk, db, merge, rec), std::vector<std::string>{"upload /a/racy file"}) << merge;
    }
}

TEST(CompareFileListTest, TableOfDifferences) {
    struct Case {
        const char* name;
        std::string root;
        Tree fs, db;
        bool merge;
        std::vector<std::string> want;
    };
    // With root "/top", events carry the root as a prefix while the lists themselves hold
    // root-relative paths. When merging, a recorded item missing on disk, or of the wrong kind, is
    // downloaded; without merge it is removed or simply replaced by an upload.
    const std::vector<Case> cases = {
        {"a file beside a recorded folder of its stem is one upload",
         "/",
         {{"/a", Dir()}, {"/a/x", File()}, {"/a.txt", File()}},
         {{"/a", Dir()}, {"/a/x", File()}},
         false,
         {"upload /a.txt file"}},
        {"the same with a dash",
         "/",
         {{"/a", Dir()}, {"/a/x", File()}, {"/a-b", File()}},
         {{"/a", Dir()}, {"/a/x", File()}},
         true,
         {"upload /a-b file"}},
        {"changed size or time is an upload",
         "/",
         {{"/s", File(100, 4)}, {"/t", File(101, 3)}, {"/u", File()}},
         {{"/s", File(100, 3)}, {"/t", File(100, 3)}, {"/u", File()}},
         false,
         {"upload /s file", "upload /t file"}},
        {"a new folder and its file are two uploads",
         "/",
         {{"/n", Dir()}, {"/n/f", File()}},
         {},
         false,
         {"upload /n dir", "upload /n/f file"}},
        {"missing locally: removals without merge",
         "/",
         {},
         {{"/gone", Dir()}, {"/gone/f", File()}, {"/g.txt", File()}},
         false,
         {"remove /g.txt file", "remove /gone dir", "remove /gone/f file"}},
        {"missing locally: forced downloads with merge",
         "/",
         {},
         {{"/gone", Dir()}, {"/gone/f", File()}},
         true,
         {"download /gone dir", "download /gone/f file"}},
        {"a folder where a file is recorded: upload, and a download when merging",
         "/",
         {{"/k", Dir()}},
         {{"/k", File()}},
         true,
         {"download /k file", "upload /k dir"}},
        {"a file where a folder is recorded: its children are removed",
         "/",
         {{"/k", File()}},
         {{"/k", Dir()}, {"/k/c", File()}},
         false,
         {"remove /k/c file", "upload /k file"}},
        {"paths below a rescanned folder carry its prefix",
         "/top",
         {{"/new", File()}},
         {{"/old", File()}},
         false,
         {"remove /top/old file", "upload /top/new file"}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        EXPECT_EQ(Compare(c.root, c.fs, c.db, c.merge, rec), c.want) << c.name;
    }
}

// Under merge, "/keep" is downloaded, but both "/skip" paths go through the filter and produce no
// download.
TEST(CompareFileListTest, FilteredRemovalsAreRecordedInsteadOfPushed) {
    Recorder rec;
    rec.filtered = {"/skip", "/skip/f"};
    auto got = Compare("/", {}, {{"/skip", Dir()}, {"/skip/f", File()}, {"/keep", File()}}, true, rec);
    EXPECT_EQ(got, (std::vector<std::string>{"download /keep file", "filtered /skip dir", "filtered /skip/f file"}));
}

TEST(CompareFileListTest, NothingBelowAnUnlistedFolderIsRemoved) {
    // /locked exists but could not be listed: its recorded contents look
    // missing, and must stay alone; a real removal beside it still goes out.
    const Tree fs = {{"/locked", Dir()}, {"/other", Dir()}};
    // "/locked-x" shares the stem of the unlisted folder but is not below it, so it is still
    // removed or downloaded. Only paths under "/locked/" are protected.
    const Tree db = {{"/locked", Dir()},     {"/locked/a", File()}, {"/locked/sub", Dir()},
                     {"/locked/sub/b", File()}, {"/other", Dir()},   {"/other/c", File()},
                     {"/locked-x", File()}};
    Recorder rec;
    auto got = Compare("/", fs, db, false, rec, {"/locked"});
    EXPECT_EQ(got, (std::vector<std::string>{"remove /locked-x file", "remove /other/c file"}));
    Recorder merge;
    got = Compare("/", fs, db, true, merge, {"/locked"});
    EXPECT_EQ(got, (std::vector<std::string>{"download /locked-x file", "download /other/c file"}));
}

// The flag is already set before the call, so -1 comes back without a single event even though
// both disk files are new.
TEST(CompareFileListTest, AbortStopsBeforeTheNextStep) {
    StringBuffer buf;
    FileList fs_list(buf), db_list(buf);
    Fill(fs_list, {{"/a", File()}, {"/b", File()}});
    Fill(db_list, {});
    Recorder rec;
    int abort_flag = 1;
    EXPECT_EQ(CompareFileList("/", fs_list, db_list, false, rec, &abort_flag), -1);
    EXPECT_TRUE(rec.got.empty());
}

// Random trees over names chosen to collide in every way the order can get
// wrong, against the set-based answer.
class RandomTrees {
public:
    // A fixed seed makes each generated pair reproducible, so a failing seed reported by the test
    // can be replayed.
    explicit RandomTrees(unsigned seed) : rng(seed) {}

    Tree Make() {
        Tree t;
        Grow(t, "", 0);
        return t;
    }

    // A changed copy: subtrees dropped, times changed, kinds flipped, items added.
    Tree Mutate(const Tree& in) {
        // Each path of the input is visited in map order. Anything below a dropped path is
        // skipped, and each remaining item rolls once out of 20: 0 drops it with its subtree, 1
        // bumps a file's time, 2 flips its kind, and 3 grows new children under a folder.
        Tree out;
        std::vector<std::string> dropped;
        for (const auto& [path, item] : in) {
            // Matching on d + "/" means that "/a.txt" is not treated as below a dropped "/a".
            bool below_dropped = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& d) {
                return path.compare(0, d.size() + 1, d + "/") == 0;
            });
            if (below_dropped) continue;
            int roll = Roll(20);
            if (roll == 0) {
                dropped.push_back(path);
                continue;
            }
            Item changed = item;
            if (roll == 1 && !item.is_dir) changed.mtime += 1;
            if (roll == 2) {
                changed.is_dir = !item.is_dir;
                // A flipped item gets the default file attributes or the zero folder attributes. A
                // file turned into a folder therefore starts out empty.
                changed.mtime = changed.is_dir ? 0 : 100;
                changed.size = changed.is_dir ? 0 : 3;
                if (item.is_dir) dropped.push_back(path);  // its children cannot stay under a file
            }
            out[path] = changed;
            // Passing the input as avoid keeps new children off paths that exist in the source
            // tree. Depth 2 allows one folder level whose children are files only.
            if (roll == 3 && changed.is_dir) Grow(out, path, 2, &in);
        }
        return out;
    }

private:
    // Uniform over 0 to n-1.
    int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // Each name is tried with a chance of 1 in 3. Folders appear only while depth is below 3, so
    // paths reach at most four components. Files get time 100 or 101, so equal paths sometimes
    // differ in time. The names share the stem "a" with '.', '-', ' ' and a longer name, to stress
    // the component ordering.
    void Grow(Tree& t, const std::string& dir, int depth, const Tree* avoid = nullptr) {
        static const char* const kNames[] = {"a", "a.txt", "a-b", "a b", "a.", "ab", "b",
                                             "\xc3\xa9", "e\xcc\x81", "\xe2\x82\xac", ".h", "-"};
        for (const char* name : kNames) {
            if (Roll(3) != 0) continue;
            const std::string path = dir + "/" + name;
            // A name already present in the tree, or in the avoided tree, is skipped rather than
            // overwritten.
            if (t.count(path) || (avoid && avoid->count(path))) continue;
            bool is_dir = depth < 3 && Roll(2) == 0;
            t[path] = is_dir ? Dir() : File(100 + static_cast<uint32_t>(Roll(2)));
            if (is_dir) Grow(t, path, depth + 1, avoid);
        }
    }

    std::mt19937 rng;
};

// This model compares files only by time and size and compares folders not at all. It has no
// needs_hash, filter or unlisted cases, because the random trees never set them. For example, disk
// "/a" file at 101 against a recorded "/a" file at 100 gives "upload /a file". A path present only
// in the database gives "remove" or, when merging, "download".
std::vector<std::string> Expected(const Tree& fs, const Tree& db, bool merge) {
    std::vector<std::string> want;
    auto kind = [](const Item& i) { return std::string(i.is_dir ? " dir" : " file"); };
    for (const auto& [path, f] : fs) {
        auto d = db.find(path);
        if (d == db.end()) {
            want.push_back("upload " + path + kind(f));
        } else if (f.is_dir != d->second.is_dir) {
            want.push_back("upload " + path + kind(f));
            if (merge) want.push_back("download " + path + kind(d->second));
        } else if (!f.is_dir && (f.mtime != d->second.mtime || f.size != d->second.size)) {
            want.push_back("upload " + path + kind(f));
        }
    }
    for (const auto& [path, d] : db)
        if (!fs.count(path)) want.push_back((merge ? "download " : "remove ") + path + kind(d));
    std::sort(want.begin(), want.end());
    return want;
}

TEST(CompareFileListTest, RandomTreesMatchTheSetAnswer) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        RandomTrees gen(seed);
        const Tree fs = gen.Make();
        const Tree db = gen.Mutate(fs);
        // Alternating seeds cover merge and non-merge equally. ASSERT_EQ stops at the first seed
        // that differs from the model.
        const bool merge = seed % 2 == 0;
        Recorder rec;
        ASSERT_EQ(Compare("/", fs, db, merge, rec), Expected(fs, db, merge)) << "seed " << seed;
    }
}

}  // namespace
