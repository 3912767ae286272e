// "cmake --install" of the build into a fresh prefix: the programs with
// their manual pages, the system filter, an example configuration and a
// systemd user unit that name the installed files, and the bash completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "base/settings.h"
#include "base/version.h"
#include "ctl_runner.h"

namespace tidewell::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The first executable `name` on PATH, or "".
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

class InstallE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<testing::TempDir>();
        prefix_ = root_->file("prefix");
        install_ = run_program(TIDEWELL_CMAKE_COMMAND, {"--install", TIDEWELL_BINARY_DIR, "--prefix", prefix_});
    }
    static void TearDownTestSuite() { root_.reset(); }
    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out << install_.err; }

    static std::unique_ptr<testing::TempDir> root_;
    static std::string prefix_;
    static Output install_;
};

std::unique_ptr<testing::TempDir> InstallE2ETest::root_;
std::string InstallE2ETest::prefix_;
Output InstallE2ETest::install_;

TEST_F(InstallE2ETest, ProgramsAndDefaultsNameTheInstalledFilesOnly) {
    for (const char* program : {"tidewell-ctl", "tidewell-daemon", "tidewell-server", "tidewell-delta",
                                "tidewell-pstream", "tidewell-settings"}) {
        Output version = run_program(prefix_ + "/bin/" + program, {"--version"});
        EXPECT_EQ(version.out, std::string(program) + " " + TIDEWELL_VERSION + "\n") << program << version.err;
    }
    const std::string filter = prefix_ + "/share/tidewell/system.filter";
    EXPECT_EQ(access(filter.c_str(), R_OK), 0);
    EXPECT_EQ(access((prefix_ + "/share/bash-completion/completions/tidewell-ctl").c_str(), R_OK), 0);

    // The example names the installed filter, and nothing of the build.
    const std::string example_path = prefix_ + "/share/tidewell/tidewell.conf.example";
    std::string example = testing::TempDir::read(example_path);
    EXPECT_FALSE(contains(example, TIDEWELL_BINARY_DIR)) << example;
    EXPECT_FALSE(contains(example, TIDEWELL_SOURCE_DIR)) << example;
    Settings settings;
    ASSERT_EQ(settings.loadConfigSettings(example_path), 0);
    EXPECT_EQ(settings.getSystemFilterPath(), ustring(filter));

    // The installed tidewell-ctl writes configurations that name it too.
    Output init = run_program(prefix_ + "/bin/tidewell-ctl", {"init", "--config", root_->file("tidewell.conf")});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_TRUE(contains(testing::TempDir::read(root_->file("tidewell.conf")),
                         "system_filter_path = \"" + filter + "\""));

    std::string unit = testing::TempDir::read(prefix_ + "/lib/systemd/user/tidewell.service");
    EXPECT_TRUE(contains(unit, "\nExecStart=" + prefix_ + "/bin/tidewell-ctl start\n")) << unit;
    EXPECT_TRUE(contains(unit, "\nRestart=on-failure\n")) << unit;
    EXPECT_FALSE(contains(unit, TIDEWELL_BINARY_DIR)) << unit;
}

TEST_F(InstallE2ETest, EveryProgramHasAManualPageThatNamesIt) {
    for (std::string program : {"tidewell-ctl", "tidewell-daemon", "tidewell-server", "tidewell-delta",
                                "tidewell-pstream", "tidewell-settings"}) {
        const std::string path = prefix_ + "/share/man/man1/" + program + ".1";
        ASSERT_EQ(access(path.c_str(), R_OK), 0) << path << " is missing (is help2man installed?)";
        std::string page = testing::TempDir::read(path);
        std::string upper = program;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(contains(page, ".TH " + upper + " \"1\"")) << page;
        EXPECT_TRUE(contains(page, "\n.SH NAME\n" + program + " \\- ")) << page;
        // The synopsis is the program's own usage.
        EXPECT_TRUE(contains(page, "\n.SH SYNOPSIS\n.B " + program + "\n")) << page;
        EXPECT_TRUE(contains(page, TIDEWELL_VERSION)) << page;
    }
    // The pages are made from the help texts (roff writes a hyphen in text
    // as "\\-").
    const std::string ctl_page = testing::TempDir::read(prefix_ + "/share/man/man1/tidewell-ctl.1");
    EXPECT_TRUE(contains(ctl_page, "Drives tidewell\\-daemon, the Tidewell sync daemon")) << ctl_page;
    // tidewell-ctl's holds each command's own help.
    for (const char* command : {"init", "start", "sync", "probe", "conflicts"})
        EXPECT_TRUE(contains(ctl_page, std::string("\n.SS ") + command + "\n.nf\nusage: tidewell-ctl " + command))
            << command;
}

TEST_F(InstallE2ETest, TheUserUnitPassesSystemdAnalyzeVerify) {
    std::string analyze = on_path("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed: the unit's syntax is not checked";
    // The user manager's checks want a runtime folder of their own.
    std::string runtime = root_->file("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    Output verify = run_program(analyze, {"--user", "verify", prefix_ + "/lib/systemd/user/tidewell.service"},
                                RunIn{{"XDG_RUNTIME_DIR=" + runtime}, ""});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // A setting it cannot parse is only warned about.
    EXPECT_EQ(verify.err, "");
}

}  // namespace
}  // namespace tidewell::e2e
