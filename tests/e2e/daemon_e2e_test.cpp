// tidewell-daemon as a real process: start, port hand-back, requests, stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <vector>

#include "daemon_harness.h"

namespace tidewell::e2e {
namespace {

// A local client that connects, starts a request (a map whose first key is
// to be 65535 bytes long) and then sends one byte of it every 200 ms, for up
// to a minute or until the daemon closes the connection.
class TricklingClient {
public:
    // The descriptor is -1 when the connection fails. In that case, or when the opening four bytes
    // cannot all be sent, closed_ is set and no thread starts. trickled() then returns false at
    // once, and closed_within() returns true.
    explicit TricklingClient(int port) : fd_(connect_tcp(port)) {
        if (fd_ < 0 || send(fd_, "\x42\x10\xFF\xFF", 4, MSG_NOSIGNAL) != 4) {
            closed_ = true;
            return;
        }
        // The thread sends one byte every 200 ms for at most 60 s, which is at most 300 bytes.
        // That is far short of the 65535-byte key, so the request can never finish on its own.
        // Only the daemon closing the connection or quit_ ends the loop early.
        thread_ = std::thread([this] {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!quit_.load() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // MSG_NOSIGNAL makes a send after the daemon has closed return an error rather
                // than raise SIGPIPE in the test process. That failed send is the only way the
                // thread notices the closure.
                if (send(fd_, "k", 1, MSG_NOSIGNAL) != 1) {
                    closed_ = true;
                    return;
                }
                // sent_ counts only the single bytes after the header. For example, trickled(2)
                // returns once two bytes are out, about 400 ms after the thread started.
                sent_.fetch_add(1);
            }
        });
    }
    // Setting quit_ stops the loop at its next check, within about 200 ms. The join comes before
    // close so that the thread never sends on a descriptor that has been closed or reused.
    ~TricklingClient() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    // Waits until `n` bytes have trickled out.
    bool trickled(int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The wait also ends when closed_ is set, so a refused or dropped connection returns false
        // without using the full 30 s.
        while (sent_.load() < n && !closed_.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sent_.load() >= n;
    }
    // Waits up to `seconds` for the daemon to close the connection.
    bool closed_within(int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!closed_.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return closed_.load();
    }

private:
    // Either -1 or a connected socket; it is closed only in the destructor.
    int fd_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> sent_{0};
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class DaemonE2ETest : public ::testing::Test {
protected:
    // Starts the daemon and takes its hand-back: the port it listens on.
    int start(TestUI& ui, DaemonConfig& conf) {
        // EXPECT rather than ASSERT records a failure but still returns a port. The hand-back must
        // be a map with exactly one key, daemon_port, received within receive()'s default 10 s.
        EXPECT_TRUE(daemon.Start(daemon_on(conf.write())));
        PObject handback;
        EXPECT_TRUE(ui.receive(handback)) << conf.log();
        EXPECT_EQ(handback.asMap().size(), 1u) << handback.toString().c_str();
        return static_cast<int>(handback["daemon_port"].asUInt64());
    }
    PObject ask(int port, const PObject& msg) {
        PObject reply;
        // Each call opens a new TCP connection for the request. A reply counts only when
        // request_on reports kReplied; otherwise the default-constructed reply is returned.
        EXPECT_EQ(request_on(connect_tcp(port), msg, reply), Reply::kReplied) << msg.toString().c_str();
        return reply;
    }
    void stop_and_expect_clean_exit(int port, DaemonConfig& conf) {
        PObject reply;
        // stop is answered by closing the connection rather than by a reply, so kClosed together
        // with a null reply is the expected result.
        EXPECT_EQ(request_on(connect_tcp(port), action("stop"), reply), Reply::kClosed) << "stop gets no reply";
        EXPECT_TRUE(reply.isNull());
        // An exit code of 0 plus a removed pid file shows that the shutdown path ran to its end.
        EXPECT_EQ(daemon.WaitExit(), 0) << conf.log();
        EXPECT_NE(access(conf.values["pid_file_path"].c_str(), F_OK), 0) << "the pid file is removed";
    }

    DaemonProcess daemon;
};

TEST_F(DaemonE2ETest, HandsBackItsPortAndServesLinkUnlinkAndStop) {
    // TestUI(1) checks that ui.port + 1 is free, and the daemon is expected to bind exactly that
    // port.
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);
    EXPECT_EQ(port, ui.port + 1);

    // The pid file holds the decimal pid followed by one newline.
    std::string pid_text = testing::TempDir::read(conf.values["pid_file_path"]);
    EXPECT_EQ(pid_text, std::to_string(daemon.pid()) + "\n");

    // A request with no action and one with an unknown action each still get a plain ack. The
    // unknown action is also written to the log, which is checked after stop.
    PObject no_action;
    no_action["session_id"] = uint64_t{3};
    EXPECT_EQ(ask(port, no_action), ack_only());
    EXPECT_EQ(ask(port, action("no_such_action")), ack_only());

    EXPECT_EQ(ask(port, action("link")), ack_only()) << conf.log();
    EXPECT_EQ(ask(port, action("unlink")), ack_only());
    EXPECT_EQ(ask(port, action("link")), ack_only()) << conf.log();
    // A second link while already linked still acks "ok" but adds an error field.
    PObject again = ask(port, action("link"));
    EXPECT_EQ(again["error"].asString(), "Already linked");
    EXPECT_EQ(again["ack"].asString(), "ok");

    stop_and_expect_clean_exit(port, conf);
    std::string log = conf.log();
    // The log is read after the daemon has exited, so every line it wrote is present.
    EXPECT_NE(log.find("<<< Unknown IPC action: no_such_action"), std::string::npos);
    EXPECT_NE(log.find("main thread down"), std::string::npos);
}

TEST_F(DaemonE2ETest, TakenPortIsSkippedAndTheHandBackNamesTheBoundOne) {
    // TestUI(2) keeps two ports free. holder takes port + 1, so the daemon must skip it and report
    // port + 2.
    TestUI ui(2);
    ASSERT_GE(ui.fd, 0);
    int holder = IPCListener::OpenSocket(ui.port + 1);
    ASSERT_GE(holder, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);
    EXPECT_EQ(port, ui.port + 2);
    EXPECT_EQ(ask(port, action("anything")), ack_only());
    // The holder is released only after the daemon has bound its port, so the two never compete
    // for port + 1.
    IPCListener::CloseSocket(holder);
    stop_and_expect_clean_exit(port, conf);
}

TEST_F(DaemonE2ETest, BrokenAndRandomRequestsLeaveTheDaemonServing) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);

    // A map cut off in the middle of its first key.
    {
        int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        const char partial[] =
            "\x42\x10\x00\x06"
            "act";
        // sizeof - 1 leaves out the literal's terminating NUL, so only the header and the partial
        // key are sent. close then leaves the daemon holding an unfinished message.
        ASSERT_EQ(write(fd, partial, sizeof(partial) - 1), static_cast<ssize_t>(sizeof(partial) - 1));
        close(fd);
    }
    EXPECT_EQ(ask(port, action("after_partial")), ack_only());

    // Random bytes, the sender half-closing so that the daemon sees the end.
    std::mt19937 rng(20261210);
    // The seed is fixed, so every run sends the same 20 payloads and a failing round can be
    // reproduced.
    for (int round = 0; round < 20; ++round) {
        // The length is between 1 and 600 bytes. For example, rng() = 1205 gives 1 + 1205 % 600 =
        // 6 bytes.
        std::string junk(1 + rng() % 600, '\0');
        for (char& c : junk) c = static_cast<char>(rng());
        int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        // Only the write side is closed. The daemon sees the end of its input while the test can
        // still read whatever the daemon sends or wait for it to close.
        shutdown(fd, SHUT_WR);
        pollfd p = {fd, POLLIN, 0};
        // Readiness within 10 s means the daemon replied or closed. The loop below drains until
        // end of stream, so the close is seen before the next request.
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "round " << round;
        char buf[512];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        // After every round a well-formed request must still get its ack.
        EXPECT_EQ(ask(port, action("after_junk")), ack_only()) << "round " << round;
    }
    stop_and_expect_clean_exit(port, conf);
    EXPECT_NE(conf.log().find("Failed to recieve message from channel."), std::string::npos);
}

TEST_F(DaemonE2ETest, EightClientsSendingAThousandRequestsAreEachAnswered) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    conf.values["log_level_file_path"] = "";  // keep the log small
    int port = start(ui, conf);

    constexpr int kClients = 8;
    constexpr int kPerClient = 125;
    // answered is atomic because all eight threads increment it. It counts only replies equal to
    // ack_only, and 8 × 125 = 1000 are expected.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kPerClient; ++i) {
                PObject msg;
                msg["action"] = "load_test";
                msg["client"] = static_cast<uint64_t>(c);
                msg["n"] = static_cast<uint64_t>(i);
                PObject reply;
                // Each request uses its own connection. Failures inside the threads are only
                // counted, not asserted, so the single check after join reports the total
                // shortfall.
                if (request_on(connect_tcp(port), msg, reply) == Reply::kReplied && reply == ack_only()) ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kPerClient);
    stop_and_expect_clean_exit(port, conf);
}

TEST_F(DaemonE2ETest, DomainSocketModeListensOwnerOnlyWithoutHandBack) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    std::string path = conf.dir.file("control.sock");
    conf.values["socket_path"] = path;
    // With socket_path set no port is handed back, so start() cannot be used. Instead, connecting
    // is retried up to 200 times at 50 ms intervals, about 10 s in all.
    ASSERT_TRUE(daemon.Start(daemon_on(conf.write())));

    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connect_unix(path);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PObject reply;
    ASSERT_EQ(request_on(fd, action("link"), reply), Reply::kReplied) << conf.log();
    EXPECT_EQ(reply, ack_only());
    struct stat st;
    // lstat examines the path itself, so a symlink there would not pass S_ISSOCK. The mode check
    // requires read and write for the owner only.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // pending(0) polls without waiting and is true only if a connection is already queued on the
    // UI listener.
    EXPECT_FALSE(ui.pending(0)) << "no port is handed back in domain-socket mode";

    EXPECT_EQ(request_on(connect_unix(path), action("stop"), reply), Reply::kClosed);
    EXPECT_EQ(daemon.WaitExit(), 0) << conf.log();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed at stop";
}

TEST_F(DaemonE2ETest, TermAndIntStopLikeStop) {
    // Each signal gets its own UI, configuration folder and daemon run. The fixture's
    // DaemonProcess is reused after WaitExit.
    for (int sig : {SIGTERM, SIGINT}) {
        TestUI ui(1);
        ASSERT_GE(ui.fd, 0);
        DaemonConfig conf(ui.port);
        int port = start(ui, conf);
        EXPECT_EQ(ask(port, action("link")), ack_only());
        kill(daemon.pid(), sig);
        EXPECT_EQ(daemon.WaitExit(), 0) << "signal " << sig << "\n" << conf.log();
        EXPECT_NE(access(conf.values["pid_file_path"].c_str(), F_OK), 0);
        // The log shows that the link made earlier was undone as part of the signal-driven
        // shutdown.
        EXPECT_NE(conf.log().find("unlink daemon"), std::string::npos);
    }
}

TEST_F(DaemonE2ETest, ASlowClientDelaysOthersByNoMoreThanTheRequestDeadline) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);
    // Connections are taken in the order they came: the slow one first.
    TricklingClient slow(port);
    // Two trickled bytes show that the daemon already holds the slow connection before the timed
    // request is sent.
    ASSERT_TRUE(slow.trickled(2));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(port, action("after_slow")), ack_only());
    // The deadline is 5 s; the rest is room for a loaded machine.
    EXPECT_LT(seconds_since(asked), 20.0);
    // The daemon gives up the slow request, which the trickling thread detects as a failed send.
    EXPECT_TRUE(slow.closed_within(20)) << "the slow request was given up";
    stop_and_expect_clean_exit(port, conf);
    EXPECT_NE(conf.log().find("control request not complete within 5 seconds; connection closed"), std::string::npos);
}

TEST_F(DaemonE2ETest, TermStopsTheDaemonWhileAClientTrickles) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);
    EXPECT_EQ(ask(port, action("link")), ack_only());
    TricklingClient slow(port);
    // After five bytes, about 1 s in, the daemon is in the middle of the slow request when SIGTERM
    // arrives. WaitExit(30000) caps the wait, and the 15 s check bounds how long shutdown took.
    ASSERT_TRUE(slow.trickled(5));
    auto signalled = std::chrono::steady_clock::now();
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.WaitExit(30000), 0) << conf.log();
    EXPECT_LT(seconds_since(signalled), 15.0);
    EXPECT_NE(conf.log().find("unlink daemon"), std::string::npos);
}

TEST_F(DaemonE2ETest, OversizedRequestsAreRefusedAndTheDaemonServesOn) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    int port = start(ui, conf);
    PObject many = action("many");
    // 70000 values exceed the logged limit of 65536. nested plus 20 levels of next exceeds 16
    // levels. 80 × 60000 = 4,800,000 bytes of text exceeds 4,194,304.
    for (int i = 0; i < 70000; ++i) many["list"].asArray().push_back(PObject(static_cast<uint64_t>(i)));
    PObject deep = action("deep");
    PObject* level = &deep["nested"];
    for (int i = 0; i < 20; ++i) level = &(*level)["next"];
    *level = "bottom";
    PObject wordy = action("wordy");
    for (int i = 0; i < 80; ++i) wordy["text" + std::to_string(i)] = ustring(std::string(60000, 'w'));
    for (const PObject* request : {&many, &deep, &wordy}) {
        SCOPED_TRACE((*request)["action"].asString().c_str());
        // No reply; the daemon may close before the whole request is sent.
        PObject reply;
        // EXPECT_NE accepts both kClosed and kNoConnection, since sending can fail once the daemon
        // closes partway through.
        EXPECT_NE(request_on(connect_tcp(port), *request, reply), Reply::kReplied);
        // A small request right after each refusal shows that the daemon still serves.
        EXPECT_EQ(ask(port, action("after")), ack_only());
    }
    stop_and_expect_clean_exit(port, conf);
    std::string log = conf.log();
    for (const char* refusal : {"PStream: more than 65536 values in one message", "PStream: nesting deeper than 16 levels",
                                "PStream: more than 4194304 bytes of text in one message"})
        EXPECT_NE(log.find(refusal), std::string::npos) << refusal;
}

// A daemon on a configuration with a local control socket, ready to serve.
bool start_on_socket(DaemonProcess& daemon, const std::string& config, const std::string& socket,
                     const std::string& out_path = "/dev/null", const std::string& err_path = "") {
    // Readiness is polled by sending "ready" up to 300 times at 50 ms intervals, about 15 s. Any
    // replied request counts, since unknown actions are acked.
    DaemonLaunch launch = daemon_on(config);
    launch.out_path = out_path;
    launch.err_path = err_path;
    if (!daemon.Start(launch)) return false;
    for (int i = 0; i < 300; ++i) {
        PObject reply;
        if (request_on(connect_unix(socket), action("ready"), reply) == Reply::kReplied) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(DaemonE2ETest, ASecondDaemonOnTheSameConfigurationIsRefusedAndTouchesNothing) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    std::string socket = conf.dir.file("control.sock");
    conf.values["socket_path"] = socket;
    std::string config = conf.write();
    std::string first_out = conf.dir.file("first.out");
    ASSERT_TRUE(start_on_socket(daemon, config, socket, first_out)) << conf.log();
    std::string pid_file = conf.values["pid_file_path"];
    ASSERT_EQ(testing::TempDir::read(pid_file), std::to_string(daemon.pid()) + "\n");

    DaemonProcess second;
    std::string second_err = conf.dir.file("second.err");
    DaemonLaunch launch = daemon_on(config);
    launch.err_path = second_err;
    ASSERT_TRUE(second.Start(launch));
    // 255 is the exit status a process gets from exiting with -1. The second daemon's standard
    // error must name the running daemon's pid and the configuration path.
    EXPECT_EQ(second.WaitExit(), 255);
    EXPECT_NE(testing::TempDir::read(second_err)
                  .find("another tidewell-daemon (pid " + std::to_string(daemon.pid()) + ") runs on the configuration " +
                        config),
              std::string::npos)
        << testing::TempDir::read(second_err);

    // The first one's pid file and socket are as they were, and it serves on.
    EXPECT_EQ(testing::TempDir::read(pid_file), std::to_string(daemon.pid()) + "\n");
    PObject reply;
    EXPECT_EQ(request_on(connect_unix(socket), action("link"), reply), Reply::kReplied);
    EXPECT_EQ(reply, ack_only());
    EXPECT_EQ(request_on(connect_unix(socket), action("stop"), reply), Reply::kClosed);
    EXPECT_EQ(daemon.WaitExit(), 0) << conf.log();
    // Its log goes to the log file; standard output stays quiet.
    EXPECT_EQ(testing::TempDir::read(first_out), "");
}

TEST_F(DaemonE2ETest, ADaemonRemovesOnlyItsOwnPidFileAndSocket) {
    TestUI ui(1);
    ASSERT_GE(ui.fd, 0);
    DaemonConfig conf(ui.port);
    std::string socket = conf.dir.file("control.sock");
    conf.values["socket_path"] = socket;
    std::string config = conf.write();
    ASSERT_TRUE(start_on_socket(daemon, config, socket)) << conf.log();

    // The configuration's folder is emptied under the running daemon and set
    // up again, lock file and all, so that a second daemon starts there.
    for (const auto& entry : std::filesystem::directory_iterator(conf.dir.path())) std::filesystem::remove_all(entry);
    conf.dir.write("levels", "client_debug = 7\n");
    conf.write();
    DaemonProcess second;
    ASSERT_TRUE(start_on_socket(second, config, socket)) << conf.log();

    // The first daemon's cleanup must leave the second daemon's files alone. The pid file's
    // contents and the second daemon still answering stop both check this.
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.WaitExit(), 0);
    EXPECT_EQ(testing::TempDir::read(conf.values["pid_file_path"]), std::to_string(second.pid()) + "\n");
    PObject reply;
    EXPECT_EQ(request_on(connect_unix(socket), action("stop"), reply), Reply::kClosed)
        << "the second daemon's socket is still there";
    EXPECT_EQ(second.WaitExit(), 0) << conf.log();
    // After the second daemon stops, its own pid file is gone.
    EXPECT_NE(access(conf.values["pid_file_path"].c_str(), F_OK), 0) << "each removes its own";
}

TEST_F(DaemonE2ETest, StartFailuresEndTheProcessWithMinusOne) {
    // Nobody listens on ui_port: the hand-back fails and the daemon stops.
    int port = 0;
    // The kernel-picked port is closed straight away, so nothing listens on it and the hand-back
    // connection is refused.
    int probe = listen_any(port);
    ASSERT_GE(probe, 0);
    close(probe);
    DaemonConfig conf(port);
    ASSERT_TRUE(daemon.Start(daemon_on(conf.write())));
    EXPECT_EQ(daemon.WaitExit(), 255);
    EXPECT_NE(conf.log().find("failed to send daemon port back to ui"), std::string::npos);
    EXPECT_NE(access(conf.values["pid_file_path"].c_str(), F_OK), 0);

    // A log that cannot be opened.
    DaemonConfig bad_log(port);
    // The parent folders do not exist, so the log file cannot be created.
    bad_log.values["log_file_path"] = bad_log.dir.file("missing/dir/daemon.log");
    ASSERT_TRUE(daemon.Start(daemon_on(bad_log.write())));
    EXPECT_EQ(daemon.WaitExit(), 255);

    // Three arguments after the program name.
    const std::string program = kBin + "/tidewell-daemon";
    // The child runs the binary with three extra arguments. _exit(127) runs only if execl itself
    // fails, and the 255 check would then fail.
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "a", "b", "c", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // waitpid blocks with no timeout until the child ends.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

}  // namespace
}  // namespace tidewell::e2e
