/*
 * Checks Settings: its built-in defaults, that each config key overrides its value, how values are
 * parsed (spaces, comments, quotes, case, bad numbers, lines without '='), the range checks on
 * worker_count and channel_pool_size with their warnings on stderr, and that a missing file
 * changes nothing. Text goes through a temporary file named conf. One Settings serves a whole
 * table, so the table tests call resetToDefaults before each row.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using tidewell::testing::TempDir;

class SettingsTest : public ::testing::Test {
protected:
    Settings settings;
    TempDir dir;
    // The return value is 0 on success and -1 on failure, as the rows below show.
    int load(const std::string& content) { return settings.loadConfigSettings(dir.write("conf", content).c_str()); }
};

// Worker count 3 and UI port 1024 are the values the rows below fall back to when a value is
// refused.
TEST_F(SettingsTest, Defaults) {
    EXPECT_EQ(settings.getPidFilePath(), "/var/run/tidewell-daemon.pid");
    EXPECT_EQ(settings.getLogFilePath(), "/var/log/tidewell-daemon.log");
    EXPECT_EQ(settings.getLogLevelFilePath(), "/var/log/tidewell-daemon.debug");
    EXPECT_EQ(settings.getCertPath(), "");
    EXPECT_EQ(settings.getWorkDirName(), ".CorvexaWorkingDirectory");
    EXPECT_EQ(settings.getFStatDbPath(), "/tmp/file-status.sqlite");
    EXPECT_EQ(settings.getFilterDbPath(), "/tmp/filter.sqlite");
    EXPECT_EQ(settings.getHistoryDbPath(), "/tmp/history.sqlite");
    EXPECT_EQ(settings.getSystemFilterPath(), "/tmp/filter");
    EXPECT_EQ(settings.getSocketPath(), "");
    EXPECT_EQ(settings.getUISocketPath(), "");
    EXPECT_EQ(settings.getWorkerCount(), 3u);
    EXPECT_EQ(settings.getUIPort(), 1024);
    EXPECT_FALSE(settings.isForeground());
}

// One file sets every key at once; is_foreground takes the lowercase word true.
TEST_F(SettingsTest, EveryKeyIsTaken) {
    ASSERT_EQ(load("pid_file_path=/p\nlog_file_path=/l\nlog_level_file_path=/ll\ncert_path=/c\n"
                   "work_dir_name=w\nfstat_db_path=/f\nfilter_db_path=/fd\nhistory_db_path=/h\n"
                   "system_filter_path=/s\nworker_count=5\nsocket_path=/sock\nui_socket_path=/ui\n"
                   "ui_port=2000\nis_foreground=true\n"),
              0);
    EXPECT_EQ(settings.getPidFilePath(), "/p");
    EXPECT_EQ(settings.getLogFilePath(), "/l");
    EXPECT_EQ(settings.getLogLevelFilePath(), "/ll");
    EXPECT_EQ(settings.getCertPath(), "/c");
    EXPECT_EQ(settings.getWorkDirName(), "w");
    EXPECT_EQ(settings.getFStatDbPath(), "/f");
    EXPECT_EQ(settings.getFilterDbPath(), "/fd");
    EXPECT_EQ(settings.getHistoryDbPath(), "/h");
    EXPECT_EQ(settings.getSystemFilterPath(), "/s");
    EXPECT_EQ(settings.getWorkerCount(), 5u);
    EXPECT_EQ(settings.getSocketPath(), "/sock");
    EXPECT_EQ(settings.getUISocketPath(), "/ui");
    EXPECT_EQ(settings.getUIPort(), 2000);
    EXPECT_TRUE(settings.isForeground());
}

// From the rows: spaces around '=' and an indented '#' comment are ignored. Only lowercase true
// sets is_foreground, and double quotes are stripped, which also lets a value hold a space. An
// unquoted value with a space, an empty number or a newline-ended line without '=' fails the load
// with -1 and keeps every default, so the earlier ui_port=7 is lost too. worker_count below 2,
// negative or non-numeric keeps 3, and ui_port=abc gives 0.
TEST_F(SettingsTest, Cases) {
    struct Case {
        const char* content;
        int result;
        const char* log_file;
        int ui_port;
        bool foreground;
        unsigned workers;
        const char* pid_file;
    } cases[] = {
        {"ui_port = 2000\n  # note\n", 0, "/var/log/tidewell-daemon.log", 2000, false, 3,
         "/var/run/tidewell-daemon.pid"},
        {"is_foreground=True\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"is_foreground=\"true\"\n", 0, "/var/log/tidewell-daemon.log", 1024, true, 3, "/var/run/tidewell-daemon.pid"},
        {"log_file_path=\"/tmp/my log\"\n", 0, "/tmp/my log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"ui_port=7\nlog_file_path=/tmp/my log\n", -1, "/var/log/tidewell-daemon.log", 1024, false, 3,
         "/var/run/tidewell-daemon.pid"},
        {"ui_port=7\nworker_count=\n", -1, "/var/log/tidewell-daemon.log", 1024, false, 3,
         "/var/run/tidewell-daemon.pid"},
        {"pid_file_path=''\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"worker_count=abc\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"worker_count=1\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"worker_count=-4\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"worker_count=2\n", 0, "/var/log/tidewell-daemon.log", 1024, false, 2, "/var/run/tidewell-daemon.pid"},
        {"ui_port=abc\n", 0, "/var/log/tidewell-daemon.log", 0, false, 3, "/var/run/tidewell-daemon.pid"},
        {"ui_port\n", -1, "/var/log/tidewell-daemon.log", 1024, false, 3, "/var/run/tidewell-daemon.pid"},
        {"ui_port=9\npid_file_path", 0, "/var/log/tidewell-daemon.log", 9, false, 3, "/var/run/tidewell-daemon.pid"},
    };
    // Warnings for refused values are captured and dropped so they stay out of the test output.
    for (const auto& c : cases) {
        settings.resetToDefaults();
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.content), c.result) << c.content;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings.getLogFilePath(), c.log_file) << c.content;
        EXPECT_EQ(settings.getUIPort(), c.ui_port) << c.content;
        EXPECT_EQ(settings.isForeground(), c.foreground) << c.content;
        EXPECT_EQ(settings.getWorkerCount(), c.workers) << c.content;
        EXPECT_EQ(settings.getPidFilePath(), c.pid_file) << c.content;
    }
}

// A refused count is not an error: the load returns 0, and the count stays at 3 with a WARNING
// line naming settings.cpp.
TEST_F(SettingsTest, SmallWorkerCountIsRefusedWithAWarning) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(load("worker_count=1\n"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WARNING] settings.cpp("), std::string::npos) << err;
    EXPECT_NE(err.find("worker_count 1 refused"), std::string::npos) << err;
    EXPECT_EQ(settings.getWorkerCount(), 3u);
}

// Values from 1 to 64 are taken. Zero, 65, negative and non-numeric values keep the default 4 and
// warn with the key's name, yet the load still returns 0. An empty file prints nothing.
TEST_F(SettingsTest, ChannelPoolSizeTakesOneToSixtyFourAndWarnsOtherwise) {
    struct Case {
        const char* content;
        unsigned size;
        bool warned;
    } cases[] = {
        {"", 4, false},
        {"channel_pool_size=8\n", 8, false},
        {"channel_pool_size=1\n", 1, false},
        {"channel_pool_size=64\n", 64, false},
        {"channel_pool_size=0\n", 4, true},
        {"channel_pool_size=65\n", 4, true},
        {"channel_pool_size=-3\n", 4, true},
        {"channel_pool_size=abc\n", 4, true},
    };
    for (const auto& c : cases) {
        settings.resetToDefaults();
        testing::internal::CaptureStderr();
        ASSERT_EQ(load(c.content), 0) << c.content;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings.getChannelPoolSize(), c.size) << c.content;
        EXPECT_EQ(err.find("channel_pool_size") != std::string::npos, c.warned) << c.content << err;
    }
}

// The unchanged ui_port shows that a failed open leaves the defaults in place.
TEST_F(SettingsTest, MissingFileKeepsDefaults) {
    EXPECT_EQ(settings.loadConfigSettings((dir.path() / "absent").c_str()), -1);
    EXPECT_EQ(settings.getUIPort(), 1024);
}

// getInstance hands back the same object each time, so the two addresses match.
TEST(SettingsInstance, IsSingle) {
    EXPECT_EQ(&Settings::getInstance(), &Settings::getInstance());
}

}  // namespace
