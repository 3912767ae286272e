// The pull request, the check of a pull answer, and the syncers' table of
// reactions to a result.
#include <gtest/gtest.h>

#include "net/error_codes.h"
#include "sync/pull_request.h"
#include "sync/sync_error_table.h"

namespace {

// The request is built from the entry, the connection info and sync id 99. recursive false is sent
// as an integer, not a boolean, and both offsets start at 0.
TEST(PullRequestTest, CarriesTheSessionsPlaceAndTheConnectionsToken) {
    Registry::Entry e;
    e.view_id = 12;
    e.node_id = 34;
    e.remote_path = "/team";
    e.recursive = false;
    ConnectionInfo info;
    info.session = "tok";
    PObject request;
    BuildPullRequest(e, info, 99, request);
    EXPECT_EQ(request["_action"].asString(), ustring("pull_event"));
    EXPECT_EQ(request["sync_id"].asUInt64(), 99u);
    EXPECT_EQ(request["session"].asString(), ustring("tok"));
    EXPECT_EQ(request["path"].asString(), ustring("/team"));
    EXPECT_EQ(request["view_id"].asUInt64(), 12u);
    EXPECT_EQ(request["node_id"].asUInt64(), 34u);
    EXPECT_TRUE(request["recursive"].isInteger());
    EXPECT_FALSE(request["recursive"].asBool());
    EXPECT_EQ(request["file"]["offset"], PObject(uint64_t{0}));
    EXPECT_EQ(request["mtime"]["offset"], PObject(uint64_t{0}));
}

// An answer from its parts: an "error" code (0: none), "next_sync_id" (an
// integer, a text, or none) and "event_list" (an array, a map, or none).
PObject Answer(uint64_t error_code, const PObject& next, const char* list) {
    // Every answer built here carries an alive field, so the cases differ only in the three parts.
    PObject a;
    a["alive"] = uint64_t{300};
    if (error_code != 0) a["error"]["code"] = error_code;
    if (!next.isNull()) a["next_sync_id"] = next;
    if (std::string(list) == "array") a["event_list"].asArray();
    if (std::string(list) == "map") a["event_list"]["x"] = uint64_t{1};
    return a;
}

// An answer passes only without an error, with an integer next_sync_id and with an array list. The
// list may be missing only when the next id equals the one requested. A text id, a map list or an
// absent id is refused with ERR_SERVER.
TEST(PullAnswerTest, OnlyAWellFormedAnswerIsProcessed) {
    const PObject none;
    const PObject five(uint64_t{5}), nine(uint64_t{9}), text("9");
    struct Case {
        PObject answer;
        int result;
    };
    // An error that has a reason but no code is still a refusal.
    PObject no_code;
    no_code["error"]["reason"] = "x";
    const Case cases[] = {
        {Answer(0, nine, "array"), 0},
        {Answer(0, five, "none"), 0},  // nothing new needs no list
        {Answer(0, five, "array"), 0},
        {Answer(8193, nine, "array"), ERR_AUTH},
        {Answer(28672, none, "none"), ERR_SERVER},  // untranslatable is still a refusal
        {no_code, ERR_SERVER},
        {Answer(0, none, "none"), ERR_SERVER},
        {Answer(0, none, "array"), ERR_SERVER},
        {Answer(0, text, "array"), ERR_SERVER},
        {Answer(0, nine, "none"), ERR_SERVER},
        {Answer(0, nine, "map"), ERR_SERVER},
    };
    // 5 is the sync id the request carried, which is why an answer with next id 5 may leave the
    // list out.
    for (const Case& c : cases)
        EXPECT_EQ(CheckPullAnswer(c.answer, 5, "syncer_debug"), c.result) << c.answer.toString().c_str();
}

// Every result code from 0 down to just above ERR_MAX has a row. ERR_MAX itself and the positive
// code 1 have none.
TEST(SyncErrorTableTest, EveryResultCodeHasARowAndNothingElseDoes) {
    struct Case {
        int err;
        tw_sync::SyncAction action;
        ErrorType type;
    };
    using enum tw_sync::SyncAction;
    const Case cases[] = {
        {ERR_OK, kGoOn, ERR_NONE},
        {ERR_IO, kShortWait, ERR_NONE},
        {ERR_INVAL, kUnexpected, ERR_NONE},
        {ERR_AUTH, kShortWait, ERR_CONNECTION},
        {ERR_SERVER, kShortWait, ERR_NONE},
        {ERR_VIEW_PATH, kShortWait, ERR_SESSION},
        {ERR_CH_CONNECTION_ABORT, kShortWait, ERR_NONE},
        {ERR_LOCAL_DISKFULL, kShortWait, ERR_SESSION},
        {ERR_LOCKED_FILE, kShortWait, ERR_NONE},
        {ERR_SSL_VERIFY_FAIL, kShortWait, ERR_CONNECTION},
        {ERR_PERMISS_READ_ONLY, kShortWait, ERR_SESSION},
    };
    for (const Case& c : cases) {
        const tw_sync::SyncErrorRow* row = tw_sync::SyncErrorHandler(c.err);
        ASSERT_NE(row, nullptr) << c.err;
        EXPECT_EQ(static_cast<int>(row->action), static_cast<int>(c.action)) << c.err;
        EXPECT_EQ(row->err_type, c.type) << c.err;
    }
    // The loop counts down because the result codes are zero or negative.
    for (int err = 0; err > ERR_MAX; --err) EXPECT_NE(tw_sync::SyncErrorHandler(err), nullptr) << err;
    EXPECT_EQ(tw_sync::SyncErrorHandler(ERR_MAX), nullptr);
    EXPECT_EQ(tw_sync::SyncErrorHandler(1), nullptr);
    // HandleSyncError returns the action of the code's row, which for -30 is kUnexpected.
    EXPECT_EQ(tw_sync::HandleSyncError(-30, 1, 2, "syncer_debug", "Syncer"), kUnexpected);
}

}  // namespace
