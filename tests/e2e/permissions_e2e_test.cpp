// Two daemons that are not root, so that file modes bind them as they bind
// a user's daemon: a read-only file changed and then removed on the other
// side is replaced and recycled (its folder is writable, the file is not),
// and a file the daemon cannot read is set aside with its reason while
// every other change flows, then goes up once it is readable.
//
// Run by root, the test makes a temporary system user for the daemons and
// does its file operations as that user; run by anyone else, the daemons
// run as that user already.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include "harness/client.h"
#include "harness/io_util.h"
#include "harness/schedule_run.h"
#include "harness/world.h"
#include "harness/world_paths.h"
#include "support/temporary_user.h"

namespace tidewell::e2e {
namespace {

using testing::FileAccessAs;
using testing::TemporaryUser;

constexpr std::chrono::seconds kQuietBound(120);
constexpr size_t A = 0, B = 1;

Op MakeOp(OpKind kind, size_t side, std::string path, uint64_t size = 0) {
    Op op;
    op.kind = kind;
    op.side = side;
    op.path = std::move(path);
    op.size = size;
    return op;
}

// Waits (bounded) until `holds` is true; false when the bound passed.
template <typename F>
bool WaitFor(std::chrono::seconds bound, F holds) {
    auto end = std::chrono::steady_clock::now() + SlowBound(bound);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class PermissionsE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (geteuid() == 0) {
            user_ = TemporaryUser::Create(why);
            if (!user_) GTEST_SKIP() << "the daemons need an ordinary user and none could be made: " << why;
            uid_ = user_->uid();
            gid_ = user_->gid();
            // The programs run from the build tree: a folder on its path that
            // is closed to other users (a clone under /root) keeps them out.
            const std::string ctl = CtlProgram();
            int fd = -1;
            {
                FileAccessAs as(uid_, gid_);
                fd = open(ctl.c_str(), O_RDONLY | O_CLOEXEC);
            }
            if (fd < 0) GTEST_SKIP() << "an ordinary user cannot reach " << ctl << " (a folder on its path is closed)";
            close(fd);
            world_.RunDaemonsAs(uid_, gid_);
        }
        ASSERT_TRUE(world_.Start(why)) << why;
        // What the test is about: modes bind the daemons.
        for (size_t side : {A, B}) {
            std::string status = ReadFile("/proc/" + std::to_string(world_.client(side).daemon_pid()) + "/status");
            size_t at = status.find("\nUid:\t");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(std::stoul(status.substr(at + 6)), 0u) << "a daemon runs as root";
        }
    }
    void TearDown() override {
        if (user_ || geteuid() != 0) {
            EXPECT_EQ(world_.Shutdown(), "");
        }
    }

    // Applies `ops` as the daemons' user, so that what they make is theirs.
    void Apply(ScheduleRun& run, std::initializer_list<Op> ops) {
        FileAccessAs as(uid_, gid_);
        for (const Op& op : ops) {
            std::string why;
            ASSERT_TRUE(run.Apply(op, true, why)) << why;
        }
    }
    void Chmod(size_t side, const std::string& path, mode_t mode) {
        FileAccessAs as(uid_, gid_);
        ASSERT_EQ(chmod((world_.client(side).folder() + path).c_str(), mode), 0) << path;
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string StatusText(size_t side) {
        std::string out, err;
        RunCtl({"status", "--config", world_.client(side).config()}, out, err);
        return out;
    }

    std::unique_ptr<TemporaryUser> user_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    World world_;
};

TEST_F(PermissionsE2ETest, ReadOnlyFilesAreReplacedAndRecycledKeepingTheirMode) {
    ScheduleRun run(world_, 0);
    Apply(run, {MakeOp(OpKind::kMkdir, A, "/perm"), MakeOp(OpKind::kCreate, A, "/perm/ro", 3000),
                MakeOp(OpKind::kCreate, A, "/perm/gone", 70000)});
    ASSERT_EQ(run.Settle(kQuietBound, "after the files were made"), "");

    Chmod(B, "/perm/ro", 0444);
    Chmod(B, "/perm/gone", 0444);
    Apply(run, {MakeOp(OpKind::kAppend, A, "/perm/ro", 50), MakeOp(OpKind::kInsert, A, "/perm/gone")});
    ASSERT_EQ(run.Settle(kQuietBound, "after the read-only files were changed on the other side"), "");
    EXPECT_EQ(ModeOf(world_.b().folder() + "/perm/ro") & 0222, 0u) << "the read-only mode was not kept";

    Apply(run, {MakeOp(OpKind::kRemove, A, "/perm/gone")});
    ASSERT_EQ(run.Settle(kQuietBound, "after a read-only file was removed on the other side"), "");

    // Nothing was left stuck: a new file crosses as usual.
    Apply(run, {MakeOp(OpKind::kCreate, A, "/perm/after", 100)});
    ASSERT_EQ(run.Settle(kQuietBound, "after a new file"), "");
}

TEST_F(PermissionsE2ETest, AnUnreadableFileIsSetAsideAndGoesUpOnceReadable) {
    ScheduleRun run(world_, 0);
    Apply(run, {MakeOp(OpKind::kMkdir, A, "/perm")});
    ASSERT_EQ(run.Settle(kQuietBound, "after the folder was made"), "");

    // Made unreadable from its first byte: the daemon never sees it open.
    const std::string secret = world_.a().folder() + "/perm/secret";
    {
        FileAccessAs as(uid_, gid_);
        int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0000);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "secret bytes\n", 13), 13);
        close(fd);
    }
    ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] { return StatusText(A).find("/perm/secret") != std::string::npos; }))
        << "the unreadable file was not listed as set aside:\n" << StatusText(A) << world_.Picture();
    ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] {
        ClientStatus status;
        std::string why;
        return world_.a().Status(status, why) && !status.sessions.empty() && status.sessions[0].status == "uptodate";
    })) << "the session did not come to rest beside the set-aside file:\n" << world_.Picture();

    // Every other change flows meanwhile, both ways.
    {
        FileAccessAs as(uid_, gid_);
        WriteFile(world_.b().folder() + "/perm/from-b", "made on B\n");
        WriteFile(world_.a().folder() + "/perm/from-a", "made on A\n");
    }
    ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] {
        return ReadFile(world_.a().folder() + "/perm/from-b") == "made on B\n" &&
               ReadFile(world_.b().folder() + "/perm/from-a") == "made on A\n";
    })) << "a change did not cross beside the set-aside file:\n" << world_.Picture();

    // Readable again: the change of mode is a local change, and it goes up.
    Chmod(A, "/perm/secret", 0644);
    ASSERT_TRUE(WaitFor(std::chrono::seconds(60), [&] {
        return ReadFile(world_.b().folder() + "/perm/secret") == "secret bytes\n";
    })) << "the file did not go up once readable:\n" << StatusText(A) << world_.Picture();
    ASSERT_EQ(run.Settle(kQuietBound, "after the file was made readable"), "");
    EXPECT_EQ(StatusText(A).find("/perm/secret"), std::string::npos) << StatusText(A);
}

}  // namespace
}  // namespace tidewell::e2e
