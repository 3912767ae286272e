// The filter tests that need only the session, the event and the local path.
#include "worker/filter_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/working_directory.h"
#include "filter/black_list2.h"
#include "filter/filter.h"
#include "filter/white_list_cpp.h"
#include "store/filter_db.h"
#include "store/filter_info.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

class FilterCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system filter black-lists the working directory's name and sets max_path to 60,
        // which TestDirectory applies to the full local path.
        ASSERT_EQ(system.Load(dir.write("system.filter", "[Common]\nblack_name = \".CorvexaWorkingDirectory\"\n"
                                                         "max_path = 60\n")),
                  0);
        reg.sess_id = 4;
        reg.local_path = "/srv/s";
        reg.black_list = std::make_shared<BlackList2>();
        // The session's black list carries the selective-sync rules: a path prefix, an extension
        // and a name.
        ASSERT_EQ(reg.black_list->Load(dir.write("black.filter",
                                                 "[Common]\nblack_name = \"junk\"\n"
                                                 "black_path_prefix_selective_sync = \"/sel\"\n"
                                                 "[File]\nblack_ext_selective_sync = \"iso\"\n"
                                                 "black_name_selective_sync = \"skipme.txt\"\n"
                                                 "max_size = 1000\nmax_size_selective_sync = 500\n")),
                  0);
        reg.white_list = std::make_shared<WhiteListCpp>();
        // Only "txt" and "iso" files pass the white list.
        ASSERT_EQ(reg.white_list->Load(dir.write("white.filter", "[File]\nwhite_ext = \"txt\", \"iso\"\n")), 0);
        ASSERT_EQ(db.initialize(dir.file("filter.sqlite")), 0);
    }

    // Builds an event in the fixture's session. Folder and server origin are set through setDir
    // and setServerEvent.
    Event MakeEvent(const std::string& path, bool is_dir, Event::Type type = Event::EV_MODIFY, bool server = false) {
        Event e;
        e.m_sess_id = reg.sess_id;
        e.m_path = path;
        e.m_type = type;
        if (is_dir) e.setDir();
        if (server) e.setServerEvent();
        return e;
    }

    TempDir dir;
    BlackList2 system;
    Registry::Entry reg;
    FilterDB db;
};

TEST_F(FilterCheckTest, CommonFilterReasons) {
    struct Case {
        const char* path;
        bool is_dir;
        int want;
    };
    // Each case gives the reason TestCommonFilter returns. For example, "/img.iso" passes the
    // white list but meets black_ext_selective_sync, so FILTER_SELECTIVE_EXT still comes back.
    const Case cases[] = {
        {"/a.txt", false, 0},
        {"/a.doc", false, FILTER_SELECTIVE_EXT},    // not on the white list
        {"/a.doc", true, 0},                        // folders never meet the white list
        {"/noext", false, FILTER_SELECTIVE_EXT},
        {"/sel/a.txt", false, FILTER_SELECTIVE_PATH_PREFIX},
        {"/sel", true, FILTER_SELECTIVE_PATH_PREFIX},
        {"/d/skipme.txt", false, FILTER_SELECTIVE_NAME},
        {"/d/junk", true, FILTER_BLACK_NAME},
        {kWorkingDirectoryPath, true, FILTER_BLACK_NAME},  // the system filter
        {"/img.iso", false, FILTER_SELECTIVE_EXT},  // the black list's own extension rule
    };
    for (const Case& c : cases) {
        Event e = MakeEvent(c.path, c.is_dir);
        // The last argument is the full local path: the session folder joined with the event path.
        EXPECT_EQ(filter_check::TestCommonFilter(system, reg, e, reg.local_path + e.m_path), c.want)
            << c.path << (c.is_dir ? " (dir)" : "");
    }
}

TEST_F(FilterCheckTest, FullPathLengthCountsUtf16Units) {
    // max_path is 60: the local path counts in UTF-16 code units, so 59
    // units pass however many bytes they take.
    const std::string euro = "\xe2\x82\xac";  // 3 bytes, 1 unit
    const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes, 2 units
    // 3 + 4 + 1 bytes make 1 + 2 + 1 = 4 UTF-16 units.
    EXPECT_EQ(filter_check::Utf16Length(euro + clef + "a"), 4u);
    Event dir_event = MakeEvent("/x", true);
    std::string fits = "/p/" + std::string(50, 'a');
    // "/p/" plus 50 "a" is 53 units; six euros bring it to 59.
    for (int i = 0; i < 6; ++i) fits += euro;  // 53 + 6 = 59 units, 71 bytes
    EXPECT_EQ(filter_check::TestDirectory(system, reg, dir_event.m_path, fits), 0);
    // The clef's two units bring the path to 61, past max_path, so FILTER_MAX_PATH is returned.
    EXPECT_EQ(filter_check::TestDirectory(system, reg, dir_event.m_path, fits + clef), FILTER_MAX_PATH);
}

TEST_F(FilterCheckTest, ConversionOfEventsIntoHeldBackRecords) {
    Event file = MakeEvent("/d/f.txt", false);
    file.m_data_size = 12;
    file.m_time = 1700000000;
    file.m_data_hash = "abc";
    FilterLocalEvent rec;
    // The record copies the session, path, size, time and checksum from the event. It sets
    // file_type 0 for a file, base_name to the last component and is_exist 1 for a modify event.
    filter_check::ConvertToFilteredEvent(file, FILTER_SELECTIVE_NAME, rec);
    EXPECT_EQ(rec.sess_id, 4u);
    EXPECT_EQ(rec.path, "/d/f.txt");
    EXPECT_EQ(rec.file_type, 0);
    EXPECT_EQ(rec.base_name, "f.txt");
    EXPECT_EQ(rec.file_size, 12u);
    EXPECT_EQ(rec.file_mod_time, 1700000000u);
    EXPECT_EQ(rec.file_checksum, "abc");
    EXPECT_EQ(rec.filtered_type, FILTER_SELECTIVE_NAME);
    EXPECT_EQ(rec.is_exist, 1);

    FilterLocalEvent gone;
    // A removed folder gets file_type 1, an empty base_name and is_exist 0.
    filter_check::ConvertToFilteredEvent(MakeEvent("/d/sub", true, Event::EV_REMOVE), 0, gone);
    EXPECT_EQ(gone.file_type, 1);
    EXPECT_EQ(gone.base_name, "");
    EXPECT_EQ(gone.is_exist, 0);
}

TEST_F(FilterCheckTest, OnlyLocalEventsAreRecorded) {
    // A server event returns 0 but stores nothing, as the lookup below shows.
    // getLocalFilteredEventByPath returns 1 only when a row is found.
    EXPECT_EQ(filter_check::AddFilteredEventToDB(db, MakeEvent("/srv.txt", false, Event::EV_MODIFY, true), -13), 0);
    EXPECT_EQ(filter_check::AddFilteredEventToDB(db, MakeEvent("/loc.txt", false), -13), 0);
    FilterLocalEvent got;
    EXPECT_EQ(db.getLocalFilteredEventByPath(4, "/srv.txt", got), 0);
    ASSERT_EQ(db.getLocalFilteredEventByPath(4, "/loc.txt", got), 1);
    EXPECT_EQ(got.filtered_type, -13);
    EXPECT_EQ(got.is_exist, 1);

    // An uninitialized FilterDB makes the write fail, and -1 is passed back.
    FilterDB closed;  // a refusal is reported to the caller
    EXPECT_EQ(filter_check::AddFilteredEventToDB(closed, MakeEvent("/loc.txt", false), -13), -1);
}

TEST_F(FilterCheckTest, MissingItemUnderASelectivePrefixIsRecordedAsARemoval) {
    // A missing item under "/sel" returns 1 and is stored as a removal. A black-name path or an
    // unfiltered path returns 0 and is not stored.
    EXPECT_EQ(filter_check::TestFilteredDeleteEvent(db, reg, 4, "/sel/a/b.txt", false), 1);
    EXPECT_EQ(filter_check::TestFilteredDeleteEvent(db, reg, 4, "/sel/a", true), 1);
    // Other reasons are not this rule's business.
    EXPECT_EQ(filter_check::TestFilteredDeleteEvent(db, reg, 4, "/d/junk", true), 0);
    EXPECT_EQ(filter_check::TestFilteredDeleteEvent(db, reg, 4, "/plain.txt", false), 0);

    FilterLocalEvent got;
    ASSERT_EQ(db.getLocalFilteredEventByPath(4, "/sel/a/b.txt", got), 1);
    EXPECT_EQ(got.is_exist, 0);
    EXPECT_EQ(got.filtered_type, FILTER_SELECTIVE_PATH_PREFIX);
    EXPECT_EQ(got.file_type, 0);
    EXPECT_EQ(got.base_name, "b.txt");
    ASSERT_EQ(db.getLocalFilteredEventByPath(4, "/sel/a", got), 1);
    EXPECT_EQ(got.file_type, 1);
    EXPECT_EQ(got.base_name, "");
    EXPECT_EQ(db.getLocalFilteredEventByPath(4, "/d/junk", got), 0);

    // Recorded or not, the removal is held back.
    FilterDB closed;
    // Even when the database refuses the write, the result stays 1.
    EXPECT_EQ(filter_check::TestFilteredDeleteEvent(closed, reg, 4, "/sel/c", false), 1);
}

}  // namespace
