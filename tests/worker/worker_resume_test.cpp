// Resumable transfers: downloads and uploads cut at offsets anywhere in the
// exchange, once and twice in a row, continue under the same token; a
// cached job of another version, or whose partial body is not the one
// recorded, is not resumed.
#include <gtest/gtest.h>

#include <random>

#include "net/error_codes.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

class ResumeTest : public WorkerTest {
protected:
    // Where to cut an exchange of about `size` bytes, `cuts` times in a row:
    // a resumed exchange carries only what is still missing, so a second
    // cut comes early enough to fall inside it.
    static std::vector<size_t> Offsets(std::mt19937& random, size_t size, int cuts) {
        std::vector<size_t> at;
        if (cuts == 1) at.push_back(std::uniform_int_distribution<size_t>(1, size - 1)(random));
        if (cuts == 2) {
            at.push_back(std::uniform_int_distribution<size_t>(size / 4, size / 2)(random));
            at.push_back(std::uniform_int_distribution<size_t>(1, size / 4)(random));
        }
        return at;
    }
    void SetUp() override {
        WorkerTest::SetUp();
        StartServer();
    }
    // How many requests of `action` for `server_path` the worker sent.
    static size_t Requests(const LogCapture& log, const std::string& action, const std::string& server_path) {
        size_t n = 0;
        std::istringstream in(log.text());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("RunProtocol <<<") == std::string::npos) continue;
            if (line.find("\"_action\": \"" + action + "\"") == std::string::npos) continue;
            if (!server_path.empty() && line.find("\"path\": \"" + server_path + "\"") == std::string::npos) continue;
            ++n;
        }
        return n;
    }
};

TEST_F(ResumeTest, CutTransfersContinueUnderTheSameToken) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    std::mt19937 random(20240611);
    struct Case {
        std::string name;
        size_t size;
        int cuts;
    };
    const std::vector<Case> cases = {{"/once-2m", 2u << 20, 1}, {"/twice-2m", 2u << 20, 2}, {"/once-6m", 6u << 20, 1},
                                     {"/twice-6m", 6u << 20, 2}};
    uint64_t b_sync = 0;
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = Content(c.size, ++seed);
        std::string rules;
        for (const size_t at : Offsets(random, c.size, c.cuts))
            rules += "cut-request action=resume_upload after=" + std::to_string(at) + " once\n";
        Faults(rules);
        WriteFile(A.Path(c.name), bytes);
        events.PushLocalEvent(LocalEvent(A, c.name));
        ASSERT_TRUE(Settle(w));
        ASSERT_EQ(Last().result, 0);
        EXPECT_EQ(Requests(log, "resume_upload", c.name), static_cast<size_t>(c.cuts) + 1);
        EXPECT_NE(ServerTree()[c.name].find(Md4Hex(bytes)), std::string::npos);
        EXPECT_TRUE(A.WorkingFiles().empty());

        rules.clear();
        for (const size_t at : Offsets(random, c.size, c.cuts))
            rules += "cut-answer action=resume_download after=" + std::to_string(at) + " once\n";
        Faults(rules);
        b_sync = Pull(B, b_sync);
        ASSERT_TRUE(Settle(w));
        ASSERT_EQ(Last().result, 0);
        EXPECT_EQ(Requests(log, "resume_download", c.name), static_cast<size_t>(c.cuts) + 1);
        EXPECT_TRUE(TempDir::read(B.Path(c.name)) == bytes);
        EXPECT_EQ(B.Record(c.name).fileCheckSum.str(), Md4Hex(bytes));
        EXPECT_TRUE(B.WorkingFiles().empty());
    }
    // One token per transfer, whatever the cuts: each transfer asked once.
    EXPECT_EQ(Requests(log, "resume_get_token", ""), 2 * cases.size());
    // Every retry continued where the last attempt stopped.
    EXPECT_EQ(Requests(log, "resume_get_status", ""), 6u);
    EXPECT_GE(log.count("continue download file to"), 1u);
}

// A cached download job is put into the resume cache as an interrupted
// attempt would leave it.
class StaleJobTest : public ResumeTest {
protected:
    void CacheJob(uint64_t target, uint64_t partial_length, uint64_t recorded_length) {
        fs::create_directories(B.WorkingDirectory());
        partial = B.WorkingDirectory() + "/partial-body";
        WriteFile(partial, std::string(partial_length, 'p'));
        ResumeTransMgr::CachedJob job;
        PObject req;
        req["_action"] = "resume_download";
        req["session"] = kToken;
        req["view_id"] = uint64_t{1};
        req["node_id"] = uint64_t{0};
        req["sync_id"] = uint64_t{0};
        req["max_id"] = uint64_t{0};
        req["target_sync_id"] = target;
        req["path"] = "/v";
        req["_resume_token"] = "1-00000000000000000000000000000000";
        PObject resp;
        resp["file"]["data"] = PObject::binary_type{recorded_length, recorded_length, ustring(partial)};
        ResumeTransMgr::InitialCachedJob(ResumeTransMgr::GenToken(B.id, B.Path("/v"), "Download"), "",
                                         B.WorkingDirectory(), req, resp, job);
        ASSERT_EQ(resume.Push(job), 0);
    }
    std::string partial;
};

TEST_F(StaleJobTest, AJobOfAnotherVersionOrWithAnotherPartialBodyIsCleared) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    WriteFile(A.Path("/v"), "version one");
    events.PushLocalEvent(LocalEvent(A, "/v"));
    ASSERT_TRUE(Settle(w));
    const uint64_t one = A.Record("/v").syncID;
    WriteFile(A.Path("/v"), "version two, longer");
    SetMtime(A.Path("/v"), 1700000123);
    events.PushLocalEvent(LocalEvent(A, "/v"));
    ASSERT_TRUE(Settle(w));
    const uint64_t two = A.Record("/v").syncID;
    ASSERT_GT(two, one);

    struct Case {
        std::string name;
        uint64_t target;
        uint64_t on_disk;
        uint64_t recorded;
    };
    const std::vector<Case> cases = {
        {"older version", one, 4, 4},
        {"partial body shorter than recorded", two, 3, 4},
        {"partial body longer than recorded", two, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(B.Path("/v"));
        B.entry.event_db->rmEventInfo("/v");
        CacheJob(c.target, c.on_disk, c.recorded);
        events.PushServerEvent(ServerEvent(B, "/v", two, false, "version two, longer"));
        ASSERT_TRUE(Settle(w));
        ASSERT_EQ(Last().result, 0);
        EXPECT_EQ(TempDir::read(B.Path("/v")), "version two, longer");
        EXPECT_EQ(B.Record("/v").syncID, two);
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_TRUE(B.WorkingFiles().empty());
        EXPECT_EQ(log.count("continue download file to"), 0u);
    }
}

// A download cut and cached for resumption whose path's event then ends
// another way (here the file is removed on this side and the removal goes
// up): the job is of no use any more, and its partial body must not stay
// in the working directory until the cache happens to fill.
TEST_F(StaleJobTest, AJobWhosePathsEventEndedGoesWithItsPartialBody) {
    TestWorker& w = MakeWorker();
    WriteFile(A.Path("/v"), "version one");
    events.PushLocalEvent(LocalEvent(A, "/v"));
    ASSERT_TRUE(Settle(w));
    const uint64_t one = A.Record("/v").syncID;
    events.PushServerEvent(ServerEvent(B, "/v", one, false, "version one"));
    ASSERT_TRUE(Settle(w));
    ASSERT_EQ(TempDir::read(B.Path("/v")), "version one");

    CacheJob(one, 4, 11);
    ASSERT_TRUE(fs::exists(partial));
    fs::remove(B.Path("/v"));
    events.PushLocalEvent(LocalEvent(B, "/v", false, Event::EV_REMOVE));
    ASSERT_TRUE(Settle(w));
    ASSERT_EQ(Last().result, 0);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(B.WorkingFiles().empty());
    ResumeTransMgr::CachedJob job;
    EXPECT_NE(resume.Take(ResumeTransMgr::GenToken(B.id, B.Path("/v"), "Download"), job), 0);
}

}  // namespace
}  // namespace tidewell::testing
