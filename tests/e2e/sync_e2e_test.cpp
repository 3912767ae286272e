// Two clients and one server: both folders and the server end in the same
// state, nothing written is lost, and each daemon's records say what its
// folder holds; through fixed schedules, random ones from a seed, and
// faults (cut connections, killed daemons and server, a daemon stopped
// while both sides change).
//
// Random runs: TIDEWELL_E2E_SEED=N replays seed N (with every fault kind,
// or TIDEWELL_E2E_FAULT=none|cuts|kill-daemon|kill-server|stop-daemon);
// TIDEWELL_E2E_SEEDS=K runs K seeds per fault kind from N (default 100);
// TIDEWELL_E2E_STEPS=S sets the operations per run; TIDEWELL_E2E_KEEP=1 keeps
// each world's folder (named on standard error).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "harness/io_util.h"
#include "harness/random_schedule.h"
#include "harness/scenarios.h"
#include "harness/schedule_run.h"
#include "harness/world.h"
#include "harness/world_paths.h"

namespace tidewell::e2e {
namespace {

constexpr std::chrono::seconds kQuietBound(120);

class SyncE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(world.Start(error)) << error;
    }
    void TearDown() override { EXPECT_EQ(world.Shutdown(), ""); }

    // Phase k of every scenario, then the world settled and checked.
    void RunScenarios(const std::vector<Scenario>& scenarios, ScheduleRun& run) {
        size_t phases = 0;
        for (const Scenario& s : scenarios) phases = std::max(phases, s.phases.size());
        for (size_t k = 0; k < phases; ++k) {
            for (const Scenario& s : scenarios) {
                if (k >= s.phases.size()) continue;
                for (const Op& op : s.phases[k]) {
                    std::string why;
                    ASSERT_TRUE(run.Apply(op, true, why)) << s.name << ": " << why;
                }
            }
            std::string problems = run.Settle(kQuietBound, "after phase " + std::to_string(k));
            ASSERT_EQ(problems, "");
        }
    }

    World world;
};

TEST_F(SyncE2ETest, OneSideAtATimeConverges) {
    ScheduleRun run(world, 0);
    RunScenarios(SequentialScenarios(), run);
    if (HasFatalFailure()) return;
    // Filtered names stay where they were made.
    EXPECT_TRUE(ReadFile(world.a().folder() + "/filtered/scratch.tmp").size() == 100);
    EXPECT_EQ(access((world.b().folder() + "/filtered/scratch.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access((world.a().folder() + "/filtered/other.tmp").c_str(), F_OK), -1);
    // The case-only renames arrived as such.
    EXPECT_EQ(access((world.a().folder() + "/case/Readme.txt").c_str(), F_OK), 0);
    EXPECT_EQ(access((world.a().folder() + "/case/readme.txt").c_str(), F_OK), -1);
    EXPECT_EQ(access((world.a().folder() + "/case/folder/in").c_str(), F_OK), 0);
}

TEST_F(SyncE2ETest, BothSidesAtOnceKeepEveryVersion) {
    ScheduleRun run(world, 0);
    RunScenarios(ConcurrentScenarios(), run);
}

TEST_F(SyncE2ETest, SameSizeRewritesAndAttributeChangesLoseNothing) {
    ScheduleRun run(world, 0);
    RunScenarios(RewriteScenarios(), run);
}

// Requests of one action in the server's log (level 7 writes a line for
// each answered request, "<peer>: <action> <path>: ...").
size_t ServerRequests(World& world, const std::string& action) {
    const std::string log = ReadFile(world.server_root() + ".log");
    const std::string needle = ": " + action + " ";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

// Small files, new and edited (patches), and one above the size that
// travels resumably, from A to B: where the server offers the direct
// download B fetches each small file in one request, without a resume
// token; where it withholds it, B asks a token first, as a daemon does
// with a server that never had it. Both converge.
class DirectDownloadE2ETest : public ::testing::TestWithParam<bool> {};

TEST_P(DirectDownloadE2ETest, SmallFilesArriveWithOrWithoutIt) {
    const bool withheld = GetParam();
    constexpr size_t kSmall = 24;
    World world;
    if (withheld) world.WithholdServerFeature("direct_download");
    world.SetServerLogLevel(7);
    std::string error;
    ASSERT_TRUE(world.Start(error)) << error;
    ScheduleRun run(world, 0);
    auto apply = [&](OpKind kind, const std::string& path, uint64_t size) {
        Op op;
        op.kind = kind;
        op.side = 0;
        op.path = path;
        op.size = size;
        std::string why;
        EXPECT_TRUE(run.Apply(op, true, why)) << why;
    };
    apply(OpKind::kMkdir, "/small", 0);
    apply(OpKind::kMkdir, "/small/sub", 0);
    for (size_t i = 0; i < kSmall; ++i) {
        apply(OpKind::kCreate, (i % 2 ? "/small/sub/f" : "/small/f") + std::to_string(i), 1000 + 300 * i);
    }
    apply(OpKind::kCreate, "/large", 700 * 1024);
    ASSERT_EQ(run.Settle(kQuietBound, "after the new files"), "");
    for (size_t i = 0; i < kSmall; i += 3) {
        apply(OpKind::kInsert, (i % 2 ? "/small/sub/f" : "/small/f") + std::to_string(i), 0);
    }
    ASSERT_EQ(run.Settle(kQuietBound, "after the edits"), "");

    // Tokens are asked for resumable transfers only: with the feature, the
    // large file's (A's upload and B's download, and their retries); without
    // it, one for every download B makes.
    const size_t tokens = ServerRequests(world, "resume_get_token");
    if (withheld) {
        EXPECT_GE(tokens, kSmall + kSmall / 3);
    } else {
        EXPECT_LT(tokens, kSmall / 2);
    }
    EXPECT_EQ(world.Shutdown(), "");
}

INSTANTIATE_TEST_SUITE_P(Server, DirectDownloadE2ETest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Withheld") : std::string("Offered");
                         });

struct RandomCase {
    uint64_t seed;
    Fault fault;
    size_t steps;
    // The server withholds its extensions ("held_pull", "direct_download"):
    // the daemons rest and download as with a server that never offered
    // them.
    bool plain_server = false;
};

std::string PrintCase(const ::testing::TestParamInfo<RandomCase>& info) {
    std::string name = std::string(FaultName(info.param.fault)) + "_seed" + std::to_string(info.param.seed);
    if (info.param.plain_server) name += "_plain_server";
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<RandomCase> RandomCases() {
    const Fault kAll[] = {Fault::kNone, Fault::kCuts, Fault::kKillDaemon, Fault::kKillServer, Fault::kStopDaemon};
    size_t steps = EnvNumber("TIDEWELL_E2E_STEPS", 50);
    const char* only = std::getenv("TIDEWELL_E2E_FAULT");
    const char* seed = std::getenv("TIDEWELL_E2E_SEED");
    const char* seeds = std::getenv("TIDEWELL_E2E_SEEDS");
    std::vector<RandomCase> cases;
    if (!seed && !seeds) {
        // The set the test command runs: every fault kind once.
        uint64_t s = 1;
        for (Fault f : kAll) cases.push_back({s++, f, steps});
        cases.push_back({s++, Fault::kNone, steps});
        // Cuts and restarts once more against a server without its extensions.
        cases.push_back({s++, Fault::kCuts, steps, true});
        cases.push_back({s++, Fault::kKillServer, steps, true});
        return cases;
    }
    const bool plain = EnvNumber("TIDEWELL_E2E_PLAIN_SERVER", 0) != 0;
    uint64_t first = EnvNumber("TIDEWELL_E2E_SEED", 100);
    uint64_t count = seeds ? EnvNumber("TIDEWELL_E2E_SEEDS", 1) : 1;
    for (uint64_t i = 0; i < count; ++i)
        for (Fault f : kAll)
            if (!only || std::string(only) == FaultName(f)) cases.push_back({first + i, f, steps, plain});
    return cases;
}

class RandomE2ETest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomE2ETest, Converges) {
    const RandomCase c = GetParam();
    SCOPED_TRACE("replay with TIDEWELL_E2E_SEED=" + std::to_string(c.seed) + " TIDEWELL_E2E_FAULT=" +
                 FaultName(c.fault) + (c.plain_server ? " TIDEWELL_E2E_PLAIN_SERVER=1" : "") +
                 " (the seed fixes each choice given the same folder states)");
    World world;
    if (c.plain_server) {
        world.WithholdServerFeature("held_pull");
        world.WithholdServerFeature("direct_download");
    }
    std::string error;
    ASSERT_TRUE(world.Start(error)) << error;
    ScheduleRun run(world, c.seed);
    RandomSchedule schedule(c.seed, "/r" + std::to_string(c.seed));
    // Longer runs over big files: TIDEWELL_E2E_HUGE_BYTES=1073741824.
    const uint64_t huge_size = EnvNumber("TIDEWELL_E2E_HUGE_BYTES", 0);
    schedule.set_huge_size(huge_size);
    size_t huge_writes = 0;
    std::string top = "/r" + std::to_string(c.seed);
    for (size_t side = 0; side < World::kClients; ++side) {
        Op mk;
        mk.kind = OpKind::kMkdir;
        mk.side = side;
        mk.path = top;
        ASSERT_TRUE(run.Apply(mk, true, error)) << error;
    }
    if (c.fault == Fault::kCuts) run.InjectCuts();
    size_t stopped_side = run.rng()() % 2;
    bool server_down = false;
    size_t server_back_at = 0;
    for (size_t step = 0; step < c.steps; ++step) {
        // Faults between operations.
        std::string fault_error;
        switch (c.fault) {
            case Fault::kCuts:
                if (step % 8 == 7) fault_error = run.InjectCuts();
                break;
            case Fault::kKillDaemon:
                if (schedule.Chance(7)) fault_error = run.KillAndRestartDaemon(schedule.Below(2), schedule.Below(1500));
                break;
            case Fault::kKillServer:
                if (!server_down && schedule.Chance(6)) {
                    run.Note("-- fault: SIGKILL the server");
                    world.KillServer();
                    server_down = true;
                    server_back_at = step + 1 + schedule.Below(6);
                } else if (server_down && step >= server_back_at) {
                    run.Note("-- fault: the server starts again");
                    if (!world.RestartServer(fault_error)) fault_error = "restart: " + fault_error;
                    server_down = false;
                }
                break;
            case Fault::kStopDaemon:
                if (step == c.steps / 3) fault_error = run.StopDaemon(stopped_side);
                if (step == 2 * c.steps / 3) fault_error = run.StartDaemon(stopped_side);
                break;
            case Fault::kNone:
                break;
        }
        ASSERT_EQ(fault_error, "") << run.History();
        size_t side = schedule.NextSide();
        std::vector<std::string> ignored;
        Tree tree = ScanFolder(world.client(side).folder(), World::Filtered, ignored, false);
        Op op = schedule.Next(side, tree);
        if (huge_size != 0 && op.size >= huge_size) ++huge_writes;
        run.Apply(op, false, error);
        // Now and then everything settles and is checked mid-way.
        bool all_up = !server_down && world.a().running() && world.b().running();
        if (all_up && c.fault != Fault::kCuts && schedule.Chance(4)) {
            ASSERT_EQ(run.Settle(kQuietBound, "mid-way at step " + std::to_string(step)), "");
        }
    }
    world.SetFaults("");
    if (server_down) {
        ASSERT_TRUE(world.RestartServer(error)) << error;
    }
    for (size_t side = 0; side < World::kClients; ++side) {
        if (!world.client(side).running()) {
            ASSERT_EQ(run.StartDaemon(side), "");
        }
    }
    ASSERT_EQ(run.Settle(kQuietBound, "at the end"), "");
    EXPECT_EQ(world.Shutdown(), "");
    if (huge_size != 0) std::printf("files of %llu bytes or more written: %zu\n", static_cast<unsigned long long>(huge_size),
                                    huge_writes);
}

INSTANTIATE_TEST_SUITE_P(Schedules, RandomE2ETest, ::testing::ValuesIn(RandomCases()), PrintCase);

}  // namespace
}  // namespace tidewell::e2e
