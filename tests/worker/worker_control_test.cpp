// The worker as the control actions see it, on its own thread: the abort
// filter and its barrier, the working status, and an upload's answer that
// an abort does not cut but a stop ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "net/error_codes.h"
#include "support/loopback_server.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

struct Status {
    uint64_t session = 0;
    ustring path;
    WorkerTask::WorkingType type = WorkerTask::W_TYPE_NONE;
    uint64_t sent = 0;
    uint64_t total = 0;
};

Status StatusOf(Worker& w) {
    Status s;
    w.GetWorkingStatus(s.session, s.path, s.type, s.sent, s.total);
    return s;
}

class ControlTest : public WorkerTest {
protected:
    // A worker on its own thread.
    TestWorker& Running() {
        TestWorker& w = MakeWorker();
        w.SetState(Task::STOP);
        EXPECT_EQ(w.Run(), 0);
        return w;
    }
    bool ServerSaid(const std::string& text) {
        return WaitUntil([&] { return server->log().find(text) != std::string::npos; });
    }
    // Waits on the barrier on another thread: whether it let go within the
    // bound.
    static bool Released(WorkerTask::Barrier& barrier, std::chrono::seconds bound = std::chrono::seconds(20)) {
        auto done = std::async(std::launch::async, [&] { barrier.wait(); });
        return done.wait_for(bound) == std::future_status::ready;
    }
    bool Happened(const std::function<bool(const Outcome&)>& match) {
        return WaitUntil([&] {
            for (const Outcome& o : Outcomes())
                if (match(o)) return true;
            return false;
        });
    }
};

TEST_F(ControlTest, AnAbortOfMatchingWorkLetsGoAndTheTransferResumesAfterwards) {
    StartServer();
    TestWorker& busy = Running();
    TestWorker& idle = Running();
    // Content on the server, then a download that the server stalls.
    WriteFile(A.Path("/f"), Content(100000, 3));
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(WaitUntil([&] { return A.Record("/f").syncID != 0; }));
    Faults("stall action=resume_download\n");
    events.PushServerEvent(ServerEvent(B, "/f", A.Record("/f").syncID, false, Content(100000, 3)));
    ASSERT_TRUE(ServerSaid("fault rule fires: stall"));
    TestWorker* worker = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (TestWorker* w : {&busy, &idle})
            if (StatusOf(*w).type == WorkerTask::W_TYPE_DOWNLOAD) worker = w;
        return worker != nullptr;
    }));
    TestWorker* other = worker == &busy ? &idle : &busy;
    // No file body moves while the server holds the answer back.
    Status s = StatusOf(*worker);
    EXPECT_EQ(s.session, B.id);
    EXPECT_EQ(s.path, "/f");
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.total, 0u);

    // A filter that matches neither its session nor its connection leaves it.
    {
        WorkerTask::AbortFilter filter;
        filter.setSession(A.id);
        WorkerTask::Barrier barrier;
        worker->SetAbort(filter, &barrier);
        other->SetAbort(filter, &barrier);
        EXPECT_EQ(barrier.pending(), 0u);
        EXPECT_TRUE(Released(barrier));
    }
    // Session 0 matches every busy worker; the idle one is not counted.
    worker->Pause();
    other->Pause();
    EXPECT_EQ(StatusOf(*worker).type, WorkerTask::W_TYPE_NONE);  // paused workers report nothing
    WorkerTask::AbortFilter all;
    all.setSession(0);
    WorkerTask::Barrier barrier;
    worker->SetAbort(all, &barrier);
    other->SetAbort(all, &barrier);
    EXPECT_EQ(barrier.pending(), 1u);
    EXPECT_TRUE(Released(barrier));
    EXPECT_TRUE(Happened([](const Outcome& o) { return o.result == ERR_CH_CONNECTION_ABORT && o.action == 1; }));

    // Resumed, the same event completes.
    Faults("");
    worker->Resume();
    other->Resume();
    ASSERT_TRUE(WaitUntil([&] { return B.Record("/f").syncID != 0; }));
    EXPECT_TRUE(TempDir::read(B.Path("/f")) == Content(100000, 3));
    EXPECT_TRUE(WaitUntil([&] { return B.WorkingFiles().empty(); }));
}

TEST_F(ControlTest, AnUploadOnceSentIsAnsweredDespiteAnAbortButStopEndsTheWait) {
    StartServer();
    TestWorker& w = Running();
    WriteFile(A.Path("/slow"), "slow answer");
    Faults("delay action=upload seconds=4\n");
    events.PushLocalEvent(LocalEvent(A, "/slow"));
    ASSERT_TRUE(ServerSaid("fault rule fires: delay"));
    WorkerTask::AbortFilter filter;
    filter.setSession(A.id);
    WorkerTask::Barrier barrier;
    w.SetAbort(filter, &barrier);
    EXPECT_EQ(barrier.pending(), 1u);
    EXPECT_TRUE(Released(barrier));
    EXPECT_GT(A.Record("/slow").syncID, 0u);
    EXPECT_TRUE(Happened([](const Outcome& o) { return o.event.m_path == "/slow" && o.result == 0; }));

    // A server that answers an upload with keep-alives only: Stop ends it.
    WriteFile(A.Path("/stuck"), "never answered");
    Faults("stall action=upload\n");
    events.PushLocalEvent(LocalEvent(A, "/stuck"));
    ASSERT_TRUE(ServerSaid("fault rule fires: stall"));
    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] {
        w.Stop();
        w.Join();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(A.Record("/stuck").syncID, 0u);
    EXPECT_TRUE(A.WorkingFiles().empty());
}

// A server that admits the channel, gives a token, answers the dry run, and
// then stops reading the upload's body, so that the body stands half sent.
class BodyStaller {
public:
    BodyStaller()
        : server_([this](int fd) { Serve(fd); }) {}
    ~BodyStaller() { Release(); }
    int port() const { return server_.port(); }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            released_ = true;
        }
        cond_.notify_all();
    }

private:
    void Serve(int fd) {
        Channel ch;
        ch.Open(dup(fd), false);
        ch.SetTimeout(30);
        PStream stream;
        stream.SetDefaultRecvLocation(dir_.path().string());
        for (;;) {
            uint32_t magic = 0;
            uint8_t version = 0, cmd = 0;
            uint16_t length = 0;
            if (ch.ReadInt32(&magic) < 0 || ch.ReadByte(&version) < 0 || ch.ReadByte(&cmd) < 0 ||
                ch.ReadInt16(&length) < 0)
                return;
            if (cmd == 27 && dry_run_seen_) {
                // The body of "resume_upload": not read.
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [this] { return released_; });
                return;
            }
            PObject request;
            if (stream.Recv(ch, request) < 0) return;
            PObject answer;
            answer["alive"] = uint64_t{60};
            const ustring action = request["action"].asString();  // "_" is not sent
            if (action == "resume_get_token") answer["resume_token"] = "1-token";
            if (action == "upload") dry_run_seen_ = true;
            if (stream.Send(ch, answer) < 0) return;
        }
    }

    TempDir dir_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool released_ = false;
    std::atomic<bool> dry_run_seen_{false};
    LoopbackServer server_;
};

TEST_F(ControlTest, WorkingStatusShowsTheBodyInFlightAndNothingWhilePaused) {
    BodyStaller staller;
    Connect(staller.port());
    const size_t size = 20u << 20;
    WriteFile(A.Path("/big"), Content(size, 9));
    TestWorker& w = Running();
    events.PushLocalEvent(LocalEvent(A, "/big"));
    ASSERT_TRUE(WaitUntil([&] {
        Status s = StatusOf(w);
        return s.type == WorkerTask::W_TYPE_UPLOAD && s.total == size && s.sent > 0;
    }));
    Status s = StatusOf(w);
    EXPECT_EQ(s.session, A.id);
    EXPECT_EQ(s.path, "/big");
    EXPECT_LT(s.sent, s.total);
    w.Pause();
    s = StatusOf(w);
    EXPECT_EQ(s.session, 0u);
    EXPECT_EQ(s.path, "");
    EXPECT_EQ(s.type, WorkerTask::W_TYPE_NONE);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_EQ(s.total, 0u);
    w.Resume();
    EXPECT_EQ(StatusOf(w).total, size);
    w.Stop();
    staller.Release();
    w.Join();
}

}  // namespace
}  // namespace tidewell::testing
