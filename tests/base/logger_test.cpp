/*
 * Exercises the process-wide Logger through its file, stdout and stderr back ends: per-component
 * thresholds read from a level file, the line format, size-based rotation into numbered old files,
 * failed reopens, and thread safety while writing and while the log is set up again. Each test
 * opens the log through the fixture, logs with the TW_* macros and reads the file back from a
 * temporary directory. TearDown destroys the logger and reinitialises it on stderr with the
 * rotation threshold put back, because Logger is global and would otherwise carry one test's file
 * and settings into the next.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;
namespace fs = std::filesystem;

// dir is declared before log_path on purpose: members initialise in declaration order, and
// log_path is computed from dir.
class LoggerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string log_path = dir.file("daemon.log");

    // An empty levels string passes an empty level path instead of writing a file, which gives the
    // defaults that DefaultThresholdIsWarning checks. rotate_cnt is the number of files kept, the
    // live one included: 5 leaves four old files.
    int open_file_log(const std::string& levels, int rotate_cnt = 50) {
        std::string level_path = levels.empty() ? "" : dir.write("levels", levels);
        return Logger::Initialize(Logger::FILE_LOGGER, log_path.c_str(), level_path.c_str(), rotate_cnt);
    }
    std::string contents() const { return TempDir::read(log_path); }

    // Reinitialising on stderr keeps anything logged after the fixture from going into the
    // temporary directory that is deleted with it.
    void TearDown() override {
        Logger::Destroy();
        Logger::SetRotateThresholdForTesting(1048576);
        Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50);
    }
};

// With no level file the cut lies between WARNING and NOTE for every component.
TEST_F(LoggerTest, DefaultThresholdIsWarning) {
    ASSERT_EQ(open_file_log(""), 0);
    TW_CRIT("worker_debug", "crit\n");
    TW_ERROR("worker_debug", "err %d\n", 5);
    TW_WARNING("worker_debug", "warn\n");
    TW_NOTE("worker_debug", "note\n");
    TW_INFO("worker_debug", "info\n");
    TW_DEBUG("worker_debug", "debug\n");
    std::string log = contents();
    EXPECT_NE(log.find("crit"), std::string::npos);
    EXPECT_NE(log.find("err 5"), std::string::npos);
    EXPECT_NE(log.find("warn"), std::string::npos);
    EXPECT_EQ(log.find("note"), std::string::npos);
    EXPECT_EQ(log.find("info"), std::string::npos);
    EXPECT_EQ(log.find("debug"), std::string::npos);
}

// The regex pins the file to exactly one line: a capitalised three-letter name, a two-character
// day padded with a space, the time, the level in brackets, the source file's base name with its
// line, then the message. The UTF-8 bytes from the ustring must reach the file unchanged.
TEST_F(LoggerTest, LineFormat) {
    ASSERT_EQ(open_file_log(""), 0);
    TW_ERROR("ipc", "find available port failed. %s\n", ustring("d\xC3\xA9j\xC3\xA0").c_str());
    std::string log = contents();
    std::regex line(
        R"(^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \[ERROR\] logger_test\.cpp\(\d+\): find available port failed\. d\xC3\xA9j\xC3\xA0\n$)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

// Each line of the level file is name=value. From the asserts, 7 enables DEBUG, 0 silences even
// CRIT but still passes EMERG, and an unlisted component such as worker_debug keeps the WARNING
// default.
TEST_F(LoggerTest, LevelFileThresholds) {
    ASSERT_EQ(open_file_log("stream=7\ndefault_component=7\nquiet=0\n"), 0);
    EXPECT_TRUE(Logger::Enabled(Logger::L_DEBUG, "stream"));
    EXPECT_TRUE(Logger::Enabled(Logger::L_DEBUG, "default_component"));
    EXPECT_FALSE(Logger::Enabled(Logger::L_NOTICE, "worker_debug"));
    EXPECT_TRUE(Logger::Enabled(Logger::L_WARNING, "worker_debug"));
    EXPECT_FALSE(Logger::Enabled(Logger::L_CRIT, "quiet"));
    EXPECT_TRUE(Logger::Enabled(Logger::L_EMERG, "quiet"));

    TW_DEBUG("stream", "stream-trace\n");
    TW_DEBUG("worker_debug", "worker-trace\n");
    TW_CRIT("quiet", "quiet-crit\n");
    std::string log = contents();
    EXPECT_NE(log.find("stream-trace"), std::string::npos);
    EXPECT_EQ(log.find("worker-trace"), std::string::npos);
    EXPECT_EQ(log.find("quiet-crit"), std::string::npos);
}

// One malformed line throws the whole file away: even the valid stream=7 line before it is not
// applied.
TEST_F(LoggerTest, BadLevelFileLeavesDefaults) {
    ASSERT_EQ(open_file_log("stream=7\nbroken\n"), 0);
    EXPECT_FALSE(Logger::Enabled(Logger::L_DEBUG, "stream"));
    EXPECT_TRUE(Logger::Enabled(Logger::L_WARNING, "stream"));
}

TEST_F(LoggerTest, InitializeFailures) {
    EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, "", "", 50), -1);
    EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (dir.path() / "no/such/dir/log").c_str(), "", 50), -1);
    EXPECT_EQ(Logger::Initialize(Logger::STDOUT_LOGGER, "", "", 50), 0);
}

// Threshold 100 with 120-character lines makes every write overflow. With rotate_cnt 5, old file n
// holds message 7 - n (old 0 holds the last message, 7), and only _0 to _3 exist.
TEST_F(LoggerTest, RotationKeepsRotateCountMinusOneOldFiles) {
    Logger::SetRotateThresholdForTesting(100);
    ASSERT_EQ(open_file_log("", 5), 0);
    const std::string line(120, 'x');
    for (int i = 0; i < 8; ++i) TW_ERROR("worker_debug", "%d %s\n", i, line.c_str());

    // Every message overflows the threshold: each one ends in its own old file,
    // old(0) being the newest; the fresh log is empty.
    EXPECT_EQ(contents(), "");
    for (int n = 0; n < 4; ++n) {
        std::string old = TempDir::read(log_path + "_" + std::to_string(n));
        EXPECT_NE(old.find("): " + std::to_string(7 - n) + " "), std::string::npos) << "old " << n << ": " << old;
    }
    EXPECT_FALSE(fs::exists(log_path + "_4"));
    EXPECT_FALSE(fs::exists(log_path + "_5"));
}

// The line that crosses the threshold is written before the rotation: after the 1000-character
// line, _0 exists and the live file is empty. The next line starts the fresh file.
TEST_F(LoggerTest, RotatesOnlyBeyondTheThreshold) {
    Logger::SetRotateThresholdForTesting(1000);
    ASSERT_EQ(open_file_log(""), 0);
    TW_ERROR("a", "%s\n", std::string(100, 'y').c_str());
    EXPECT_FALSE(fs::exists(log_path + "_0"));
    EXPECT_NE(contents(), "");
    TW_ERROR("a", "%s\n", std::string(1000, 'z').c_str());
    EXPECT_TRUE(fs::exists(log_path + "_0"));
    EXPECT_EQ(contents(), "");
    TW_ERROR("a", "after\n");
    EXPECT_NE(contents().find("after"), std::string::npos);
}

// rfind at position 0 checks that the text already in the file still opens it, so Initialize
// appends rather than truncates.
TEST_F(LoggerTest, ExistingContentIsKeptAndNotCounted) {
    dir.write("daemon.log", "old line\n");
    Logger::SetRotateThresholdForTesting(200);
    ASSERT_EQ(open_file_log(""), 0);
    TW_ERROR("a", "short\n");
    EXPECT_EQ(contents().rfind("old line\n", 0), 0u);
    EXPECT_FALSE(fs::exists(log_path + "_0"));
}

// The 200-character line crosses threshold 100. The rename finds no file, so no _0 appears, yet a
// new file is opened at the same path for the next line.
TEST_F(LoggerTest, ALiveFileRemovedByOthersIsStartedAfreshAtTheNextRotation) {
    Logger::SetRotateThresholdForTesting(100);
    ASSERT_EQ(open_file_log(""), 0);
    TW_ERROR("a", "before\n");
    // Someone else deletes (or moves away) the live file: the next rotation
    // cannot rename it, and must still go on logging into a fresh one.
    ASSERT_TRUE(fs::remove(log_path));
    TW_ERROR("a", "%s\n", std::string(200, 'w').c_str());
    EXPECT_FALSE(fs::exists(log_path + "_0"));
    TW_ERROR("a", "after\n");
    EXPECT_NE(contents().find("after"), std::string::npos) << contents();
}

// With the folder gone, each of the five overflowing lines triggers a reopen that fails. stderr
// must hold exactly one newline, so the failure is reported once, not once per attempt.
TEST_F(LoggerTest, AFailedReopenIsReportedOnceOnStandardError) {
    fs::create_directory(dir.path() / "logs");
    log_path = dir.file("logs/daemon.log");
    Logger::SetRotateThresholdForTesting(100);
    ASSERT_EQ(open_file_log(""), 0);
    fs::remove_all(dir.path() / "logs");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) TW_ERROR("a", "%d %s\n", i, std::string(200, 'v').c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot reopen the log file '" + log_path + "'"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Four threads write 200 lines each while threshold 4096 and rotate count 1000 spread them across
// many old files. Every line in every file must match the full format and the total must be 800,
// so no line was split, merged or lost.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
    Logger::SetRotateThresholdForTesting(4096);
    ASSERT_EQ(open_file_log("", 1000), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) TW_ERROR("a", "thread=%d i=%d end\n", t, i);
        });
    for (auto& th : threads) th.join();
    size_t lines = 0;
    // The 16 characters cover the fixed-width timestamp: three letters, space, two-character day,
    // space, eight-character time, space.
    std::regex line_re(R"(^.{16}\[ERROR\] logger_test\.cpp\(\d+\): thread=\d i=\d+ end$)");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // rfind at position 0 is a prefix test: it keeps the live log and its numbered old files
        // and skips any other file.
        if (entry.path().filename().string().rfind("daemon.log", 0) != 0) continue;
        std::string text = TempDir::read(entry.path().string());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string l = text.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(l, line_re)) << l;
            ++lines;
            start = end + 1;
        }
    }
    EXPECT_EQ(lines, 800u);
}

// A thread that outlives its owner's log (a test's server thread still
// answering while the fixture puts the console log back) keeps writing while
// the log is set up again: every line lands whole in one destination or the
// other, and the thresholds are never read half rebuilt (ThreadSanitizer
// reports the unguarded switch).
TEST_F(LoggerTest, SettingUpTheLogAgainWhileOthersWriteIsSafe) {
    const std::string levels = dir.write("levels", "a = 7\nb = 6\n");
    const std::string other = dir.file("other.log");
    std::atomic<bool> stop{false};
    // b's INFO lines pass only while the level file with b = 6 is in force.
    std::thread writer([&stop] {
        while (!stop.load()) {
            TW_ERROR("a", "busy writer error\n");
            TW_INFO("b", "busy writer info\n");
        }
    });
    // Fifty switches between the two files, each with its own levels, race a full setup against
    // the writer. Every line in both files must still be whole.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log_path.c_str(), levels.c_str(), 50), 0);
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, other.c_str(), "", 50), 0);
    }
    stop = true;
    writer.join();
    std::regex line_re(R"(^.{16}\[(ERROR|INFO)\] logger_test\.cpp\(\d+\): busy writer (error|info)$)");
    for (const std::string& path : {log_path, other}) {
        std::istringstream text(TempDir::read(path));
        for (std::string l; std::getline(text, l);) EXPECT_TRUE(std::regex_match(l, line_re)) << l;
    }
    // The second log has no level file: the writer's INFO lines stop there.
    EXPECT_EQ(TempDir::read(other).find("busy writer info"), std::string::npos);
}

// Finds this process's descriptor for the log through /proc and reads its flags from fdinfo. The
// close-on-exec bit must be set so child processes do not inherit the log.
TEST_F(LoggerTest, LogFileIsNotInherited) {
    ASSERT_EQ(open_file_log(""), 0);
    TW_ERROR("a", "x\n");
    bool found = false;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) == fs::path(log_path)) {
            found = true;
            std::string fdinfo = TempDir::read("/proc/self/fdinfo/" + fd.path().filename().string());
            auto pos = fdinfo.find("flags:");
            ASSERT_NE(pos, std::string::npos);
            // fdinfo prints flags in octal, hence base 8. Adding 6 skips the "flags:" label.
            unsigned long flags = std::stoul(fdinfo.substr(pos + 6), nullptr, 8);
            EXPECT_NE(flags & 02000000, 0u) << fdinfo;  // O_CLOEXEC
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
