// Changes on both sides against a real tidewell-server: both versions end on
// the server and on both sides, one under a conflict name; a kind changed on
// one side while the other holds unsynced content loses nothing.
#include <gtest/gtest.h>

#include "base/working_directory.h"
#include "net/error_codes.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

class ConflictTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }

    // Everything below the session folder, working directory aside, as
    // "path=content" (folders as "path/").
    static std::vector<std::string> Tree(const Side& side) {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(side.local); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().string().substr(side.local.size());
            if (rel.rfind(kWorkingDirectoryPath, 0) == 0) {
                it.disable_recursion_pending();
                continue;
            }
            out.push_back(it->is_directory() ? rel + "/" : rel + "=" + ReadFile(it->path().string()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Whether some file of `side` (working directory aside) holds `content`.
    static bool Holds(const Side& side, const std::string& content) {
        for (const std::string& item : Tree(side))
            if (item.size() > content.size() && item.compare(item.size() - content.size(), content.size(), content) == 0 &&
                item[item.size() - content.size() - 1] == '=')
                return true;
        return false;
    }
    // Uploads every entry of `side` below `folder` (what the change detector
    // would report for a new or renamed entry), folders first.
    void Announce(Side& side, const std::string& folder) {
        std::vector<std::pair<std::string, bool>> items;
        for (const auto& e : fs::recursive_directory_iterator(side.Path(folder))) {
            const std::string rel = e.path().string().substr(side.local.size());
            if (rel.rfind(kWorkingDirectoryPath, 0) == 0) continue;
            items.emplace_back(rel, e.is_directory());
        }
        std::sort(items.begin(), items.end());
        for (const auto& [path, is_dir] : items) events.PushLocalEvent(LocalEvent(side, path, is_dir));
        ASSERT_TRUE(Run());
    }
    // Both sides in step with the server: each announces what it has, then
    // pulls, until nothing changes.
    void Converge() {
        for (int round = 0; round < 3; ++round) {
            Announce(A, "/");
            Announce(B, "/");
            PullInto(A);
            PullInto(B);
        }
    }
};

TEST_F(ConflictTest, BothSidesEditTheSameFile) {
    Put(A, "/f.txt", "base");
    Share(A, {{"/f.txt", false}});
    Put(A, "/f.txt", "edited on A");
    Put(B, "/f.txt", "edited on B, longer");
    events.PushLocalEvent(LocalEvent(A, "/f.txt"));
    ASSERT_TRUE(Run());
    // B's upload meets A's newer version and waits for it.
    events.PushLocalEvent(LocalEvent(B, "/f.txt"));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_EQ(ReadFile(B.Path("/f.txt")), "edited on A");
    EXPECT_EQ(ConflictCopies(B.local, "f"), std::vector<std::string>{"edited on B, longer"});

    Converge();
    const std::string copy = ConflictName(B.local, "f");
    ASSERT_FALSE(copy.empty());
    for (const Side* side : {&A, &B}) {
        EXPECT_EQ(ReadFile(side->Path("/f.txt")), "edited on A") << side->local;
        EXPECT_EQ(ReadFile(side->Path("/" + copy)), "edited on B, longer") << side->local;
    }
    auto tree = ServerTree();
    EXPECT_EQ(tree.count("/f.txt"), 1u);
    EXPECT_EQ(tree.count("/" + copy), 1u);
    EXPECT_EQ(Tree(A), Tree(B));
}

TEST_F(ConflictTest, AnEditEqualToTheServersVersionIsNoConflict) {
    Put(A, "/same.txt", "base");
    Share(A, {{"/same.txt", false}});
    Put(A, "/same.txt", "the same new text");
    Put(B, "/same.txt", "the same new text");
    events.PushLocalEvent(LocalEvent(A, "/same.txt"));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_EQ(ReadFile(B.Path("/same.txt")), "the same new text");
    EXPECT_TRUE(ConflictName(B.local, "same").empty());
}

TEST_F(ConflictTest, AFileReplacedByAFolderWhileTheOtherSideEditedIt) {
    Put(A, "/x", "file x");
    Share(A, {{"/x", false}});
    Put(B, "/x", "file x edited on B");

    fs::remove(A.Path("/x"));
    Put(A, "/x/inner.txt", "inside the new folder");
    events.PushLocalEvent(LocalEvent(A, "/x", false, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/x", true));
    events.PushLocalEvent(LocalEvent(A, "/x/inner.txt"));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_EQ(ReadFile(B.Path("/x/inner.txt")), "inside the new folder");
    EXPECT_EQ(ConflictCopies(B.local, "x"), std::vector<std::string>{"file x edited on B"});

    Converge();
    EXPECT_EQ(Tree(A), Tree(B));
    for (const Side* side : {&A, &B}) {
        EXPECT_TRUE(Holds(*side, "inside the new folder")) << side->local;
        EXPECT_TRUE(Holds(*side, "file x edited on B")) << side->local;
    }
}

// The change detector may report a file replaced by a folder as the removal
// of a folder: merged with the folder's creation, it becomes a sub-folder
// rescan of the new folder. The recorded file's removal goes first, so the
// folder keeps its name on the server instead of meeting the file there.
TEST_F(ConflictTest, AFolderMadeWhereAFileIsRecordedSendsTheFilesRemovalFirst) {
    Put(A, "/x", "file x");
    Share(A, {{"/x", false}});
    fs::remove(A.Path("/x"));
    Put(A, "/x/inner.txt", "inside the new folder");
    events.PushLocalEvent(LocalEvent(A, "/x", true, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/x", true));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Visible(A), std::vector<std::string>{"x"});
    EXPECT_TRUE(A.Record("/x").IsDir());
    std::map<std::string, std::string> tree = ServerTree();
    ASSERT_EQ(tree.size(), 2u) << ::testing::PrintToString(tree);
    EXPECT_EQ(tree["/x"].rfind("dir ", 0), 0u) << tree["/x"];
    EXPECT_EQ(tree["/x/inner.txt"].rfind("file ", 0), 0u) << tree["/x/inner.txt"];
}

// A pull restricted to files (the pull of a lifted extension filter) brings
// the file of a folder that replaced a file, without the folder itself: the
// local file in the folder's way gives way, to the bin when it is the
// recorded version, under a conflict name otherwise, and nothing of it is
// lost once both sides converge.
TEST_F(ConflictTest, AServerFileInsideAFolderThatIsAFileHereMakesTheFileGiveWay) {
    enum class Here { Edited, EditedAtTheSameSizeAndTime, Unchanged, Unrecorded };
    struct Case {
        const char* name;
        Here here;
        const char* inner;  // below the folder
        const char* kept;   // the conflict copy's content, or nullptr when recycled
    };
    const Case cases[] = {
        {"edited", Here::Edited, "/inner.txt", "file x edited on B"},
        {"edited at the same size and time", Here::EditedAtTheSameSizeAndTime, "/inner.txt", "file X"},
        {"unchanged", Here::Unchanged, "/inner.txt", nullptr},
        {"never recorded", Here::Unrecorded, "/inner.txt", "file x"},
        {"two folders up", Here::Edited, "/deep/inner.txt", "file x edited on B"},
    };
    PObject files_only;
    files_only["extension"] = "*";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string x = "/x" + std::to_string(++n);
        const std::string inner = x + c.inner;
        Put(A, x, "file x");
        Share(A, {{x, false}});
        const uint32_t recorded = MtimeOf(B.Path(x));
        switch (c.here) {
            case Here::Edited:
                Put(B, x, "file x edited on B");
                break;
            case Here::EditedAtTheSameSizeAndTime:
                WriteFile(B.Path(x), "file X");
                SetMtime(B.Path(x), recorded);
                break;
            case Here::Unchanged:
                break;
            case Here::Unrecorded:
                ASSERT_EQ(B.entry.event_db->rmEventInfo(x), 0);
                break;
        }

        fs::remove(A.Path(x));
        Put(A, inner, "inside the new folder");
        events.PushLocalEvent(LocalEvent(A, x, false, Event::EV_REMOVE));
        for (size_t slash = inner.find('/', 1); slash != std::string::npos; slash = inner.find('/', slash + 1))
            events.PushLocalEvent(LocalEvent(A, inner.substr(0, slash), true));
        events.PushLocalEvent(LocalEvent(A, inner));
        ASSERT_TRUE(Run());

        const size_t rows = RecycleRows(B).size();
        Pull(B, b_sync, &files_only);
        ASSERT_TRUE(Run()) << ::testing::PrintToString(Tree(B));
        EXPECT_EQ(ReadFile(B.Path(inner)), "inside the new folder");
        const std::vector<std::string> kept = c.kept ? std::vector<std::string>{c.kept} : std::vector<std::string>{};
        EXPECT_EQ(ConflictCopies(B.local, x.substr(1)), kept);
        EXPECT_EQ(RecycleRows(B).size(), rows + (c.kept ? 0 : 1));
        EXPECT_FALSE(B.Record(x).syncID != 0 && B.Record(x).IsFile()) << "the file's record stayed";

        Converge();
        EXPECT_EQ(Tree(A), Tree(B));
        for (const Side* side : {&A, &B}) {
            EXPECT_EQ(ReadFile(side->Path(inner)), "inside the new folder") << side->local;
            EXPECT_EQ(ConflictCopies(side->local, x.substr(1)), kept) << side->local;
        }
    }
}

TEST_F(ConflictTest, AFolderReplacedByAFileWhileTheOtherSideAddedToIt) {
    Put(A, "/y/a.txt", "a");
    Share(A, {{"/y", true}, {"/y/a.txt", false}});
    Put(B, "/y/new.txt", "new on B, never sent");

    fs::remove_all(A.Path("/y"));
    Put(A, "/y", "y is a file now");
    events.PushLocalEvent(LocalEvent(A, "/y/a.txt", false, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/y", true, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/y"));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_TRUE(Holds(B, "new on B, never sent"));

    Converge();
    EXPECT_EQ(Tree(A), Tree(B));
    for (const Side* side : {&A, &B}) {
        EXPECT_TRUE(Holds(*side, "new on B, never sent")) << side->local;
        EXPECT_TRUE(Holds(*side, "y is a file now")) << side->local;
    }
}

TEST_F(ConflictTest, AFullySyncedFolderReplacedByAFileLeavesNothingBehindButTheBin) {
    Put(A, "/z/a.txt", "a");
    Share(A, {{"/z", true}, {"/z/a.txt", false}});
    fs::remove_all(A.Path("/z"));
    Put(A, "/z", "z is a file now");
    events.PushLocalEvent(LocalEvent(A, "/z/a.txt", false, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/z", true, Event::EV_REMOVE));
    events.PushLocalEvent(LocalEvent(A, "/z"));
    ASSERT_TRUE(Run());
    PullInto(B);
    Converge();
    EXPECT_EQ(Tree(A), Tree(B));
    for (const Side* side : {&A, &B}) EXPECT_TRUE(Holds(*side, "z is a file now")) << side->local;
    // B's copy of what A removed went to B's bin, with its rows.
    bool in_bin = false;
    for (const auto& e : fs::recursive_directory_iterator(Bin(B)))
        if (e.is_regular_file() && ReadFile(e.path().string()) == "a") in_bin = true;
    EXPECT_TRUE(in_bin);
    EXPECT_FALSE(RecycleRows(B).empty());
}

// The download of a server file over a recorded local folder, taken alone
// (without the folder's removal that a pull would also bring).
TEST_F(ConflictTest, AServerFileOverALocalFolderRecyclesItOnlyWhenFullySynced) {
    for (bool unsynced : {false, true}) {
        SCOPED_TRACE(unsynced ? "with an unsynced file" : "fully synced");
        const std::string w = unsynced ? "/w2" : "/w1";
        Put(A, w + "/a.txt", "a in " + w);
        Share(A, {{w, true}, {w + "/a.txt", false}});
        if (unsynced) Put(B, w + "/new.txt", "only on B");

        fs::remove_all(A.Path(w));
        events.PushLocalEvent(LocalEvent(A, w, true, Event::EV_REMOVE));
        ASSERT_TRUE(Run());
        Put(A, w, "now a file");
        events.PushLocalEvent(LocalEvent(A, w));
        ASSERT_TRUE(Run());
        const uint64_t file_id = A.Record(w).syncID;
        ASSERT_GT(file_id, 0u);

        Event download = ServerEvent(B, w, file_id, false, "now a file", MtimeOf(A.Path(w)));
        download.setServerEvent();
        events.PushServerEvent(download);
        ASSERT_TRUE(Run());
        EXPECT_EQ(ReadFile(B.Path(w)), "now a file");
        const std::string stem = w.substr(1);
        if (unsynced) {
            const std::string aside = ConflictName(B.local, stem);
            ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(Tree(B));
            EXPECT_EQ(ReadFile(B.Path("/" + aside + "/new.txt")), "only on B");
            EXPECT_EQ(ReadFile(B.Path("/" + aside + "/a.txt")), "a in " + w);
        } else {
            EXPECT_TRUE(ConflictName(B.local, stem).empty());
            bool in_bin = false;
            for (const auto& e : fs::recursive_directory_iterator(Bin(B)))
                if (e.is_regular_file() && ReadFile(e.path().string()) == "a in " + w) in_bin = true;
            EXPECT_TRUE(in_bin);
        }
        EXPECT_EQ(B.Record(w + "/a.txt").syncID, 0u);
        EXPECT_EQ(B.Record(w).fileType, 0);
        PullInto(B);  // the removal that came first on the server
        PullInto(A);
    }
}

TEST_F(ConflictTest, NamesTheServerCannotHoldAreMovedAsideBeforeUpload) {
    Put(A, "/trail.txt ", "spaced");
    Put(A, "/notes.", "dotted");
    events.PushLocalEvent(LocalEvent(A, "/trail.txt "));
    events.PushLocalEvent(LocalEvent(A, "/notes."));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerTree().count("/trail.txt "), 0u);
    EXPECT_EQ(ServerTree().count("/notes."), 0u);
    EXPECT_EQ(ReadFile(A.Path("/trail.txt")), "spaced");
    std::string dotted;
    for (const std::string& n : Names(A.local))
        if (n.rfind("notes._PC_", 0) == 0 && n.find("_TailCharacterConflict") != std::string::npos) dotted = n;
    ASSERT_FALSE(dotted.empty()) << ::testing::PrintToString(Names(A.local));
    EXPECT_EQ(ReadFile(A.Path("/" + dotted)), "dotted");
    Announce(A, "/");
    EXPECT_EQ(ServerTree().count("/trail.txt"), 1u);
    EXPECT_EQ(ServerTree().count("/" + dotted), 1u);
}

TEST_F(ConflictTest, AForcedHashFileIsNeverTakenForUnchangedOnSizeAndTime) {
    Put(A, "/conf.cfg", "setting=1");
    Share(A, {{"/conf.cfg", false}});
    B.entry.force_hash_check_list = std::make_shared<ForceHashCheckListCpp>();
    ASSERT_EQ(B.entry.force_hash_check_list->Load(dir.write("force-b.filter", "[File]\nforce_hash_ext = \"cfg\"\n")),
              0);
    B.Update();
    // B edits in place, keeping size and time.
    const uint32_t t = MtimeOf(B.Path("/conf.cfg"));
    WriteFile(B.Path("/conf.cfg"), "setting=2");
    SetMtime(B.Path("/conf.cfg"), t);

    fs::remove(A.Path("/conf.cfg"));
    events.PushLocalEvent(LocalEvent(A, "/conf.cfg", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    PullInto(B);
    EXPECT_EQ(ConflictCopies(B.local, "conf"), std::vector<std::string>{"setting=2"});
    EXPECT_TRUE(Names(Bin(B)).empty());
}

}  // namespace
}  // namespace tidewell::testing
