// The filter checks of the worker's handlers against a real tidewell-server:
// what is held back, what is recorded in the filter database, and what comes
// through once the rule is lifted and the held-back changes are offered again
// (as the session reload does: every recorded event pushed once more).
#include <gtest/gtest.h>

#include <set>

#include "filter/filter.h"
#include "net/error_codes.h"
#include "store/filter_info.h"
#include "support/scripted_server.h"
#include "two_sides.h"

namespace tidewell::testing {
namespace {

// A real tidewell-server is started for every test; the helpers load a side's black list, offer
// its held-back changes again, and look up what the filter database recorded for a path.
class FilterTest : public TwoSidesTest {
protected:
    void SetUp() override {
        TwoSidesTest::SetUp();
        StartServer();
    }

    void BlackList(Side& side, const std::string& text) {
        // The rule file is named after the session id so the two sides never share one; Update
        // writes the entry back so the worker reads the new list.
        side.entry.black_list = std::make_shared<BlackList2>();
        ASSERT_EQ(side.entry.black_list->Load(dir.write("black-" + std::to_string(side.id) + ".filter", text)), 0);
        side.Update();
    }
    // What the session reload does with held-back changes.
    void OfferHeldBack(Side& side) {
        // dumpLocalFilteredEvent fills the set with every record of the session; each is pushed as
        // an event once, and Run then drives the worker until nothing is pending.
        std::set<FilterLocalEvent> held;
        ASSERT_EQ(filters.dumpLocalFilteredEvent(side.id, held), 0);
        for (const FilterLocalEvent& e : held) PushEvent(side.entry, e, events);
        ASSERT_TRUE(Run());
    }
    bool Held(const Side& side, const std::string& path, FilterLocalEvent* out = nullptr) {
        FilterLocalEvent e;
        // Only a return of 1 counts as found; `out` is written even when nothing was found.
        bool found = filters.getLocalFilteredEventByPath(side.id, path, e) == 1;
        if (out) *out = e;
        return found;
    }
};

TEST_F(FilterTest, AFileHeldBackBySelectiveSyncIsRecordedAndUploadedAfterTheRuleIsLifted) {
    // The extension rule holds the upload back, yet the event still ends with result 0, and the
    // record keeps is_exist 1 because the file stays on disk.
    BlackList(A, "[File]\nblack_ext_selective_sync = \"iso\"\n");
    Put(A, "/img.iso", "disc image");
    events.PushLocalEvent(LocalEvent(A, "/img.iso"));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Last().result, 0);
    EXPECT_EQ(ServerTree().count("/img.iso"), 0u);
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/img.iso", &held));
    EXPECT_EQ(held.filtered_type, FILTER_SELECTIVE_EXT);
    EXPECT_EQ(held.is_exist, 1);

    // An empty [File] section lifts the rule: the offered event uploads the file, its record is
    // dropped, and B can pull it.
    BlackList(A, "[File]\n");
    OfferHeldBack(A);
    EXPECT_EQ(ServerTree().count("/img.iso"), 1u);
    EXPECT_FALSE(Held(A, "/img.iso"));
    PullInto(B);
    EXPECT_EQ(ReadFile(B.Path("/img.iso")), "disc image");
}

TEST_F(FilterTest, ARecordedFileRemovedUnderAPathRuleIsHeldBackAndComesBackAfterTheReload) {
    Put(A, "/sel/f.txt", "kept on the server");
    Share(A, {{"/sel", true}, {"/sel/f.txt", false}});
    // The rule is set after the file was synced, so the removal below is recorded with is_exist 0
    // instead of being sent, and after the reload the server's copy is downloaded back.
    BlackList(A, "[Common]\nblack_path_prefix_selective_sync = \"/sel\"\n");
    fs::remove(A.Path("/sel/f.txt"));
    events.PushLocalEvent(LocalEvent(A, "/sel/f.txt", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerTree().count("/sel/f.txt"), 1u);  // nothing was sent
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/sel/f.txt", &held));
    EXPECT_EQ(held.is_exist, 0);
    EXPECT_EQ(held.filtered_type, FILTER_SELECTIVE_PATH_PREFIX);

    BlackList(A, "[Common]\n");
    OfferHeldBack(A);
    EXPECT_EQ(ReadFile(A.Path("/sel/f.txt")), "kept on the server");
    EXPECT_FALSE(Held(A, "/sel/f.txt"));
}

TEST_F(FilterTest, ARescanRecordsMissingItemsUnderAPathRuleInsteadOfRemovingThem) {
    Put(A, "/sel/g.txt", "g");
    Share(A, {{"/sel", true}, {"/sel/g.txt", false}});
    BlackList(A, "[Common]\nblack_path_prefix_selective_sync = \"/sel\"\n");
    fs::remove_all(A.Path("/sel"));
    // RunOnce carries out the rescan itself; Run then works through the events it produced.
    events.IssueRescan(A.id, "/", false);
    EXPECT_EQ(RunOnce(A, "/").result, 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(ServerTree().count("/sel/g.txt"), 1u);
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/sel/g.txt", &held));
    EXPECT_EQ(held.is_exist, 0);
    // The missing folder is recorded as well as its file, with file_type 1.
    ASSERT_TRUE(Held(A, "/sel", &held));
    EXPECT_EQ(held.file_type, 1);
}

TEST_F(FilterTest, SizeRulesAreRecordedOnlyForTheSelectiveLimit) {
    // Worked sizes: 60 bytes passes max_size 100 but exceeds the selective 50, so it is held and
    // recorded; 150 exceeds max_size and is dropped with no record; 10 passes both.
    BlackList(A, "[File]\nmax_size = 100\nmax_size_selective_sync = 50\n");
    Put(A, "/medium.bin", std::string(60, 'm'));
    Put(A, "/large.bin", std::string(150, 'l'));
    Put(A, "/small.bin", std::string(10, 's'));
    for (const char* p : {"/medium.bin", "/large.bin", "/small.bin"}) events.PushLocalEvent(LocalEvent(A, p));
    ASSERT_TRUE(Run());
    auto tree = ServerTree();
    EXPECT_EQ(tree.count("/small.bin"), 1u);
    EXPECT_EQ(tree.count("/medium.bin"), 0u);
    EXPECT_EQ(tree.count("/large.bin"), 0u);
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/medium.bin", &held));
    EXPECT_EQ(held.filtered_type, FILTER_SELECTIVE_SIZE);
    EXPECT_FALSE(Held(A, "/large.bin"));
}

TEST_F(FilterTest, TheWhiteListAppliesToFilesOnly) {
    // With white_ext "txt", /y.doc is held with FILTER_SELECTIVE_EXT, while the folder /x.doc is
    // not checked against the list, so it and its .txt child reach the server.
    A.entry.white_list = std::make_shared<WhiteListCpp>();
    ASSERT_EQ(A.entry.white_list->Load(dir.write("white-a.filter", "[File]\nwhite_ext = \"txt\"\n")), 0);
    A.Update();
    Put(A, "/x.doc/in.txt", "in");
    Put(A, "/y.doc", "doc");
    events.PushLocalEvent(LocalEvent(A, "/x.doc", true));
    events.PushLocalEvent(LocalEvent(A, "/x.doc/in.txt"));
    events.PushLocalEvent(LocalEvent(A, "/y.doc"));
    ASSERT_TRUE(Run());
    auto tree = ServerTree();
    EXPECT_EQ(tree.count("/x.doc"), 1u);
    EXPECT_EQ(tree.count("/x.doc/in.txt"), 1u);
    EXPECT_EQ(tree.count("/y.doc"), 0u);
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/y.doc", &held));
    EXPECT_EQ(held.filtered_type, FILTER_SELECTIVE_EXT);
    EXPECT_FALSE(Held(A, "/x.doc"));
}

TEST_F(FilterTest, TheRemovalOfAFileWhoseChangeIsHeldBackReplacesThatChangeAndSendsNothing) {
    Put(A, "/h.bin", "short");
    Share(A, {{"/h.bin", false}});
    BlackList(A, "[File]\nmax_size_selective_sync = 10\n");
    // Grown from 5 to 29 bytes, past the 10-byte selective limit, so the change is held with
    // is_exist 1.
    Put(A, "/h.bin", "now far longer than ten bytes");
    events.PushLocalEvent(LocalEvent(A, "/h.bin"));
    ASSERT_TRUE(Run());
    FilterLocalEvent held;
    ASSERT_TRUE(Held(A, "/h.bin", &held));
    EXPECT_EQ(held.is_exist, 1);

    fs::remove(A.Path("/h.bin"));
    // The removal overwrites the held record with is_exist 0 and filtered_type 0; the server's
    // copy stays.
    events.PushLocalEvent(LocalEvent(A, "/h.bin", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    ASSERT_TRUE(Held(A, "/h.bin", &held));
    EXPECT_EQ(held.is_exist, 0);
    EXPECT_EQ(held.filtered_type, 0);
    EXPECT_EQ(ServerTree().count("/h.bin"), 1u);
}

TEST_F(FilterTest, ALocalRemovalOfANeverSyncedFilePassesTheCheck) {
    BlackList(A, "[File]\nmax_size_selective_sync = 10\n");
    // A path with no record and no file is not held back, and the event ends with result 0.
    events.PushLocalEvent(LocalEvent(A, "/never.bin", false, Event::EV_REMOVE));
    ASSERT_TRUE(Run());
    EXPECT_EQ(Last().result, 0);
    EXPECT_FALSE(Held(A, "/never.bin"));
}

// Downloads that a FAT session cannot hold are not asked for.
class FatDownloadTest : public TwoSidesTest {
protected:
    // Its connection count shows whether the worker asked the server for a download at all.
    ScriptedServer scripted;
};

TEST_F(FatDownloadTest, AFileOfFourGibibytesIsNotDownloadedToAFatSession) {
    Connect(scripted.port());
    A.entry.isMSDOS = true;
    A.Update();
    Event big = ServerEvent(A, "/big.bin", 9);
    big.setServerEvent();
    // Boundary: a size of 4294967295 is skipped for a session marked isMSDOS, with result 0 and no
    // connection made, while 4294967294 below leads to a request.
    big.m_data_size = 4294967295ULL;
    events.PushServerEvent(big);
    EXPECT_EQ(RunOnce(A, "/big.bin").result, 0);
    EXPECT_EQ(scripted.connections(), 0);

    Event fits = ServerEvent(A, "/fits.bin", 10);
    fits.setServerEvent();
    fits.m_data_size = 4294967294ULL;
    events.PushServerEvent(fits);
    RunOnce(A, "/fits.bin");
    EXPECT_GT(scripted.connections(), 0);  // asked for (the scripted answer is no file)
}

}  // namespace
}  // namespace tidewell::testing
