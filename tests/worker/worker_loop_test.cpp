// The worker's loop: the error table with its reports and file-status
// marks, the error counters, resolving the context, server refusals that
// have no translation, and keep-alive notices before an answer.
#include <gtest/gtest.h>

#include "base/working_directory.h"
#include "net/error_codes.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

// The file status database's entry of a full path: its status, or -1.
int FileStatus(const std::string& path) {
    FileStatusInfo info;
    return FileStatusDB::getFileSyncStat(ustring(path), &info) == 1 ? info.syncStatus : -1;
}

// The worker's steps are driven one at a time (GetEvent, UpdateContext, HandleError, DoneEvent,
// RedoEvent), so each step's effect on the queue, the file marks and the UI can be checked on its
// own.
class LoopTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        // Nothing listens at this port: an attempt to reach a server fails.
        Connect(1);
    }

    // The worker holding a local event of A, as a pull and a resolved
    // context leave it.
    TestWorker& Holding(const std::string& path, Worker::Options o) {
        TestWorker& w = MakeWorker(o);
        events.PushLocalEvent(LocalEvent(A, path));
        // Pulling the event and resolving its context must both succeed; after this the file
        // carries the syncing mark, as the error table test checks first.
        EXPECT_EQ(w.GetEvent(), 0);
        EXPECT_EQ(w.UpdateContext(), 0);
        return w;
    }
    TestWorker& Holding(const std::string& path) { return Holding(path, Options()); }
};

TEST_F(LoopTest, ErrorTableGivesActionReportAndFileStatus) {
    // kSession and kConnectionReport are both "error" messages, told apart by a session_id or
    // connection_id member; kFile is a locked_file message; kNone means neither is sent.
    enum Report { kNone, kSession, kConnectionReport, kFile };
    using Act = Worker::Action;
    struct Row {
        int err;
        Worker::Action action;
        Report report;
    };
    // 1 lies above ERR_OK and ERR_MAX is the bound itself, so both rows check codes outside the
    // table: the result is kUnexpected with no report.
    const std::vector<Row> rows = {
        {ERR_OK, Act::kDone, kNone},  {ERR_INT, Act::kRedo, kNone},
        {ERR_IO, Act::kRetry, kNone},  {ERR_SYS, Act::kRetry, kNone},
        {ERR_INVAL, Act::kUnexpected, kNone},  {ERR_PROTO, Act::kUnexpected, kNone},
        {ERR_AUTH, Act::kRedo, kConnectionReport},  {ERR_SERVER, Act::kRetry, kNone},
        {ERR_CONFLICT, Act::kUnexpected, kNone},  {ERR_TIMEOUT, Act::kRetry, kNone},
        {ERR_VERSION, Act::kRedo, kConnectionReport},  {ERR_NOENT, Act::kUnexpected, kNone},
        {ERR_USER, Act::kUnexpected, kNone},  {ERR_PASSWORD, Act::kUnexpected, kNone},
        {ERR_ZEMDISABLE, Act::kUnexpected, kNone},  {ERR_QUOTA, Act::kRedo, kSession},
        {ERR_DISKFULL, Act::kRedo, kSession},  {ERR_SYNCFOLDER_MISS, Act::kUnexpected, kNone},
        {ERR_VIEW, Act::kRedo, kSession},  {ERR_PERMISS, Act::kRedo, kSession},
        {ERR_VIEW_PATH, Act::kRedo, kSession},  {ERR_CH_CONNECTION_ABORT, Act::kRetry, kNone},
        {ERR_LOCAL_DISKFULL, Act::kRedo, kSession},  {ERR_LOCKED_FILE, Act::kRedo, kFile},
        {ERR_SSL_VERIFY_FAIL, Act::kUnexpected, kNone},  {ERR_PERMISS_READ_ONLY, Act::kDone, kSession},
        {1, Act::kUnexpected, kNone},  {ERR_MAX, Act::kUnexpected, kNone},
    };
    // Each row gets its own file, /f1, /f2 and so on, so a mark left by an earlier row cannot pass
    // for this row's.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("code " + std::to_string(row.err));
        const std::string path = "/f" + std::to_string(++n);
        // The queue and the UI messages start empty for each row, so counts below belong to this
        // row alone.
        events.Clear();
        ui->Clear();
        TestWorker& w = Holding(path);
        const std::string full = A.Path(path);
        ASSERT_EQ(FileStatus(full), FSTAT_SYNCING);

        const Worker::Action action = w.HandleError(row.err);
        EXPECT_EQ(action, row.action);
        if (action == Act::kDone) {
            EXPECT_EQ(w.DoneEvent(), 0);
            // Done: the syncing mark goes, except for a read-only refusal,
            // which stays marked read-only.
            EXPECT_EQ(FileStatus(full), row.err == ERR_PERMISS_READ_ONLY ? FSTAT_READ_ONLY : -1);
        } else if (action == Act::kRedo) {
            // The event goes back to the queue: still one pending event of A, and the file keeps
            // its syncing mark.
            w.RedoEvent();
            EXPECT_EQ(FileStatus(full), FSTAT_SYNCING);
            EXPECT_EQ(events.GetAllPendingEventCount(A.id), 1u);
        } else {
            // Kept for another attempt.
            EXPECT_TRUE(w.context.current_event.isValid());
            EXPECT_EQ(FileStatus(full), FSTAT_SYNCING);
        }

        // UI messages are only visible to the test after a flush.
        ui->Flush();
        std::vector<PObject> errors = ui->Of("error");
        std::vector<PObject> locked = ui->Of("locked_file");
        switch (row.report) {
            case kNone:
                EXPECT_TRUE(errors.empty());
                EXPECT_TRUE(locked.empty());
                break;
            case kSession:
            case kConnectionReport:
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_TRUE(locked.empty());
                // Exactly one of the two members is present, decided by the kind of report, while
                // both kinds also carry sess_id and conn_id.
                EXPECT_EQ(errors[0].hasMember("session_id"), row.report == kSession);
                EXPECT_EQ(errors[0].hasMember("connection_id"), row.report == kConnectionReport);
                EXPECT_EQ(errors[0]["error_type"].asInt32(), row.err);
                EXPECT_EQ(errors[0]["sess_id"].asUInt64(), A.id);
                EXPECT_EQ(errors[0]["conn_id"].asUInt64(), kConnection) << errors[0].toString().c_str();
                break;
            case kFile:
                ASSERT_EQ(locked.size(), 1u);
                EXPECT_TRUE(errors.empty());
                EXPECT_EQ(locked[0]["path"].asString(), path);
                EXPECT_EQ(locked[0]["error"]["code"].asInt32(), row.err);
                break;
        }
        // Only a read-only refusal also sends a readonly_file message.
        EXPECT_EQ(ui->Of("readonly_file").size(), row.err == ERR_PERMISS_READ_ONLY ? 1u : 0u);
        // A fresh worker for each row, so no counter carries over from one row to the next.
        workers.clear();
    }
}

TEST_F(LoopTest, FileServiceCodesShareNoNumberWithTheDaemonsCodes) {
    // A file service's code that slipped through as a handler's result is
    // unknown to the error table, never taken for one of its rows.
    for (int code : {FS_ERR_NAME_TOO_LONG, FS_ERR_TARGET_EXISTS, FS_ERR_RECYCLE}) {
        SCOPED_TRACE("code " + std::to_string(code));
        EXPECT_TRUE(IsFileServiceCode(code));
        EXPECT_LT(code, ERR_MAX);
        EXPECT_STREQ(GetErrorString(code), "Unknown error");
        events.Clear();
        // The negated code makes a different path for each code.
        TestWorker& w = Holding("/f" + std::to_string(-code));
        EXPECT_EQ(w.HandleError(code), Worker::Action::kUnexpected);
        workers.clear();
    }
    // Every code from ERR_OK down to just above ERR_MAX is not a file-service code; with the check
    // above that each file-service code is below ERR_MAX, the two ranges cannot overlap.
    for (int code = ERR_OK; code > ERR_MAX; --code) EXPECT_FALSE(IsFileServiceCode(code)) << code;
}

TEST_F(LoopTest, FourthSystemErrorInARowRedoesAndOtherResultsResetTheCount) {
    using Act = Worker::Action;
    TestWorker& w = Holding("/f");
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    // The fourth ERR_SYS in a row turns the retry into a redo and sets the counter back to zero.
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRedo);
    EXPECT_EQ(w.sys_err_count, 0);
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    // ERR_IO is also retried, but it is a different result, so it resets the run: two ERR_SYS
    // before it do not count towards the next four.
    EXPECT_EQ(w.HandleError(ERR_IO), Act::kRetry);
    EXPECT_EQ(w.sys_err_count, 0);
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    EXPECT_EQ(w.sys_err_count, 1);
}

TEST_F(LoopTest, FailedPatchesAreRetriedOnceAsAWholeFileThenDroppedWithAFileReport) {
    using Act = Worker::Action;
    TestWorker& w = MakeWorker();
    events.PushServerEvent(ServerEvent(A, "/p", 5, false, "x"));
    ASSERT_EQ(w.GetEvent(), 0);
    ASSERT_EQ(w.UpdateContext(), 0);
    // Three patches in a row that did not give the server's file.
    w.patch_err_count = 3;
    // With three failed patches, ERR_SYS is retried once as a whole file: whole_file_retry is set,
    // the patch counter goes back to zero, and no report is sent yet.
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kRetry);
    EXPECT_TRUE(w.context.whole_file_retry);
    EXPECT_EQ(w.patch_err_count, 0u);
    ui->Flush();
    EXPECT_TRUE(ui->Of("locked_file").empty());
    // The whole file does not give it either: the change is given up, and
    // the UI hears of the file.
    w.patch_err_count = 1;
    EXPECT_EQ(w.HandleError(ERR_SYS), Act::kDone);
    ui->Flush();
    ASSERT_EQ(ui->Of("locked_file").size(), 1u);
    EXPECT_EQ(ui->Of("locked_file")[0]["path"].asString(), "/p");
}

TEST_F(LoopTest, ContextResolutionFinishesOrHandsBackWithoutTouchingAnything) {
    // Nothing listens at this port: any attempt to talk to a server fails.
    Connect(1);
    LogCapture& log = Log();
    struct Case {
        std::string name;
        std::function<void()> arrange;
        Event event;
        bool processed;    // reaches a handler
        size_t pending;    // events of A left afterwards
        std::string line;  // the log says why
    };
    // Each case starts from the saved entry; restore also reconnects, because one case removes the
    // connection.
    Registry::Entry saved = A.entry;
    auto restore = [&] {
        A.entry = saved;
        A.Update();
        Connect(1);
    };
    // This event only marks the case as a rescan; the rescan itself is issued through the queue in
    // the loop below.
    Event rescan = LocalEvent(A, "/", true);
    rescan.setRescan();
    Event sub_file = LocalEvent(A, "/sub/a.txt");
    const std::vector<Case> cases = {
        {"removed session", [&] { Registry::getInstance().Remove(A.id); }, LocalEvent(A, "/x"), false, 0,
         "registry entry (with session 11) is removed"},
        {"removed connection", [&] { connections.remove(kConnection); }, LocalEvent(A, "/x"), false, 0,
         "connection (with connection id 5) is removed"},
        {"root folder", [] {}, LocalEvent(A, "/", true), false, 0, "Ignore root folder event"},
        {"rescan of the root", [] {}, rescan, true, 0, ""},
        {"paused session",
         [&] {
             A.entry.pause = true;
             A.Update();
         },
         LocalEvent(A, "/x"), false, 1, "session 11 is paused"},
        {"flat session, top file",
         [&] {
             A.entry.recursive = false;
             A.Update();
             WriteFile(A.Path("/top.txt"), "t");
         },
         LocalEvent(A, "/top.txt"), true, 1, "processEvent /top.txt"},
        {"flat session, file below",
         [&] {
             A.entry.recursive = false;
             A.Update();
         },
         sub_file, false, 0, "filter out recursive events (/sub/a.txt, file)"},
        {"flat session, folder",
         [&] {
             A.entry.recursive = false;
             A.Update();
         },
         LocalEvent(A, "/sub", true), false, 0, "filter out recursive events (/sub, dir)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        restore();
        {
            // The outcomes list is guarded by outcome_mutex, so it is cleared under that lock.
            std::lock_guard<std::mutex> guard(outcome_mutex);
            outcomes.clear();
        }
        TestWorker& w = MakeWorker();
        if (c.event.isRescan()) {
            events.IssueRescan(A.id, "/", false);
        } else {
            events.PushLocalEvent(c.event);
        }
        // The arrangement comes after the event is queued but before the pass, so the change lands
        // between queueing and context resolution.
        c.arrange();
        // One pass of the loop: pull, resolve and, if resolution succeeds, hand the event to a
        // handler.
        w.RunOnePass();
        // A rescan of "/" comes with a change of the root folder, which goes
        // first (and is ignored).
        if (c.event.isRescan()) w.RunOnePass();
        EXPECT_EQ(!Outcomes().empty(), c.processed);
        EXPECT_EQ(events.GetAllPendingEventCount(A.id), c.pending);
        if (!c.line.empty()) {
            EXPECT_GE(log.count(c.line), 1u) << log.text();
        }
        workers.clear();
    }
    restore();
    // No case created a working directory for A.
    EXPECT_FALSE(fs::exists(A.WorkingDirectory()));
}

TEST_F(LoopTest, PathsThatCouldLeaveTheFolderAreRefusedAndFinished) {
    LogCapture& log = Log();
    Connect(1);
    TestWorker& w = MakeWorker();
    struct Case {
        std::string path;
        bool server;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"/a/../../etc/x", true, "refused event path"},
        {"/a/./b", false, "refused event path"},
        {"//b", true, "refused event path"},
        {std::string(kWorkingDirectoryPath) + "/x", true, "a server path inside the working directory"},
        {kWorkingDirectoryPath, true, "a server path inside the working directory"},
        {std::string(kWorkingDirectoryPath) + "/y", false, "ignore event in the working directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Server cases are also flagged as server events, so both event kinds reach the path
        // checks.
        Event e = c.server ? ServerEvent(A, c.path, 9, false, "x") : LocalEvent(A, c.path);
        if (c.server) e.setServerEvent();
        // Placed straight into the context, bypassing the queue, so only UpdateContext's checks
        // run on it.
        w.context.current_event = e;
        // Refused paths return -1 and the event is cleared: finished, not kept for another
        // attempt.
        EXPECT_EQ(w.UpdateContext(), -1);
        EXPECT_FALSE(w.context.current_event.isValid());
        EXPECT_GE(log.count(c.line), 1u);
    }
    // A neighbour of the working directory's name is an ordinary path.
    w.context.current_event = LocalEvent(A, std::string(kWorkingDirectoryPath) + "2/z");
    events.PushLocalEvent(w.context.current_event);
    // The event is cleared from the context so GetEvent takes the copy queued just above.
    w.context.current_event.clear();
    ASSERT_EQ(w.GetEvent(), 0);
    EXPECT_EQ(w.UpdateContext(), 0);
    // Resolution succeeds and no handler ran, and no working directory was created.
    EXPECT_TRUE(Outcomes().empty());
    EXPECT_FALSE(fs::exists(A.WorkingDirectory()));
}

TEST_F(LoopTest, RefusalsWithoutATranslationAreHandedBackWithNothingRecorded) {
    StartServer();
    // Content on the server for the downloads.
    TestWorker& w = MakeWorker();
    // A uploads "/d" so that B has a server version to download; its syncID is the version given
    // to B's events.
    WriteFile(A.Path("/d"), "server content");
    events.PushLocalEvent(LocalEvent(A, "/d"));
    ASSERT_TRUE(Settle(w));
    ASSERT_EQ(Last().result, 0);
    const uint64_t version = A.Record("/d").syncID;

    struct Case {
        const char* action;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"resume_download", 1},     {"resume_download", 2},     {"resume_download", 16384},
        {"resume_download", 24576}, {"resume_download", 28672}, {"resume_download", 49153},
        {"upload", 1},              {"upload", 2},              {"upload", 16384},
        {"upload", 49153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.code));
        events.Clear();
        // The server is set to refuse the named action with this code on every request.
        Faults(std::string("error action=") + c.action + " code=" + std::to_string(c.code) + "\n");
        if (std::string(c.action) == "upload") {
            WriteFile(B.Path("/u"), "local only");
            events.PushLocalEvent(LocalEvent(B, "/u"));
        } else {
            events.PushServerEvent(ServerEvent(B, "/d", version, false, "server content"));
        }
        Outcome o = ProcessOne(w);
        // Every refusal comes back as ERR_INT, with B's event handed back to the queue and nothing
        // recorded or left in the folder.
        EXPECT_EQ(o.result, ERR_INT);
        EXPECT_EQ(o.action, 2);
        EXPECT_EQ(events.GetAllPendingEventCount(B.id), 1u);
        EXPECT_EQ(B.Record("/d").syncID, 0u);
        EXPECT_EQ(B.Record("/u").syncID, 0u);
        EXPECT_FALSE(fs::exists(B.Path("/d")));
        EXPECT_TRUE(B.WorkingFiles().empty());
    }
    // Once the server lets them through, both complete.
    Faults("");
    // events.Clear runs only at the start of each case, so the "/u" upload from the last case is
    // still queued; with this download pushed again, Settle completes both.
    events.PushServerEvent(ServerEvent(B, "/d", version, false, "server content"));
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(TempDir::read(B.Path("/d")), "server content");
    EXPECT_GT(B.Record("/u").syncID, 0u);
}

TEST_F(LoopTest, KeepAlivesBeforeAnAnswerAndBeforeAResumedBody) {
    StartServer();
    LogCapture& log = Log();
    Worker::Options o = Options();
    // Without the notices every one of these answers would be too late.
    o.limits.answer_seconds = 2;
    TestWorker& w = MakeWorker(o);
    // 3 << 20 is 3145728 bytes; the cut below comes after 1500000 of them, partway through the
    // body.
    const std::string bytes = Content(3 << 20, 7);
    WriteFile(A.Path("/big"), bytes);
    Faults("delay action=resume_upload seconds=4\n");
    events.PushLocalEvent(LocalEvent(A, "/big"));
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(Last().result, 0);
    ASSERT_GT(A.Record("/big").syncID, 0u);

    // The download is cut once part of the body is in, then the resumed
    // request waits for its answer with notices only.
    Faults("cut-answer action=resume_download after=1500000 once\ndelay action=resume_download seconds=4\n");
    Pull(B, 0);
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(Last().result, 0);
    EXPECT_TRUE(TempDir::read(B.Path("/big")) == bytes);
    // Exactly one resume: the cut is set to happen once.
    EXPECT_EQ(log.count("continue download file to"), 1u);
    // The notices must have covered both waits, the delayed upload and the delayed resumed
    // download.
    EXPECT_GE(log.count("get keepalive message"), 4u);
    EXPECT_TRUE(B.WorkingFiles().empty());
}

}  // namespace
}  // namespace tidewell::testing
