// The Debian package that cpack makes of the build: built into a temporary
// folder, unpacked with dpkg -x into a temporary root, and its programs,
// files and user unit checked there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/version.h"
#include "ctl_runner.h"

namespace tidewell::e2e {
namespace {

namespace fs = std::filesystem;

// Plain substring test, used on control fields and file contents where the exact surrounding text
// does not matter.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The first executable `name` on PATH, or "".
std::string on_path(const std::string& name) {
    // An unset PATH falls back to "/usr/bin:/bin" so that the tools can still be found in a bare
    // environment.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is `<=` so that an empty last entry is still tried: with PATH "/usr/bin:" the loop
    // tries "/usr/bin/dpkg" and then "/dpkg", and it ends once start reaches size + 1.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // The first directory whose entry passes access(X_OK) wins, so earlier PATH entries shadow
        // later ones.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

class PackageE2ETest : public ::testing::Test {
protected:
    // Runs once for the suite. Without dpkg or dpkg-deb it returns early, leaving deb_ empty, and
    // each SetUp then skips instead of failing. cpack builds the package into dir_/out from the
    // build tree's CPackConfig.cmake.
    static void SetUpTestSuite() {
        dpkg_ = on_path("dpkg");
        dpkg_deb_ = on_path("dpkg-deb");
        if (dpkg_.empty() || dpkg_deb_.empty()) return;
        dir_ = std::make_unique<testing::TempDir>();
        cpack_ = run_program(TIDEWELL_CPACK_COMMAND, {"-G", "DEB", "-B", dir_->file("out"), "--config",
                                                      std::string(TIDEWELL_BINARY_DIR) + "/CPackConfig.cmake"});
        std::error_code error;
        // The error_code overload does not throw. If cpack made no out folder, the loop does
        // nothing, deb_ stays empty, and SetUp reports cpack's output. If there are several .deb
        // files, the last one iterated is kept.
        for (const auto& entry : fs::directory_iterator(dir_->file("out"), error))
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        root_ = dir_->file("root");
        // dpkg -x only extracts the files under root_; nothing is installed on the machine.
        if (!deb_.empty()) unpack_ = run_program(dpkg_, {"-x", deb_, root_});
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        // The skip comes before the asserts so that a machine without dpkg skips the tests instead
        // of failing them on the empty deb_.
        if (dpkg_.empty() || dpkg_deb_.empty()) GTEST_SKIP() << "dpkg is not installed: no Debian package is made";
        ASSERT_FALSE(deb_.empty()) << cpack_.out << cpack_.err;
        ASSERT_EQ(unpack_.status, 0) << unpack_.err;
    }
    // A field of the package's control file.
    static std::string field(const std::string& name) {
        // dpkg-deb prints the value with a trailing newline, which is why the expectations end in
        // "\n". A failed query gives "".
        Output o = run_program(dpkg_deb_, {"--field", deb_, name});
        return o.status == 0 ? o.out : "";
    }

    static std::string dpkg_, dpkg_deb_;
    static std::unique_ptr<testing::TempDir> dir_;
    static Output cpack_, unpack_;
    static std::string deb_, root_;
};

std::string PackageE2ETest::dpkg_, PackageE2ETest::dpkg_deb_;
std::unique_ptr<testing::TempDir> PackageE2ETest::dir_;
Output PackageE2ETest::cpack_, PackageE2ETest::unpack_;
std::string PackageE2ETest::deb_, PackageE2ETest::root_;

TEST_F(PackageE2ETest, TheUnpackedPackageRunsAndNamesItsOwnFiles) {
    EXPECT_EQ(field("Package"), "tidewell\n");
    EXPECT_EQ(field("Version"), std::string(TIDEWELL_VERSION) + "\n");
    // The dependencies are those of the libraries the programs link.
    std::string depends = field("Depends");
    // Substring matches, so "libicu" accepts whichever versioned ICU package the Depends field
    // names.
    for (const char* library : {"libc6", "libssl3", "libsqlite3-0", "libicu"})
        EXPECT_TRUE(contains(depends, library)) << depends;

    for (const char* program : {"tidewell-ctl", "tidewell-daemon", "tidewell-server", "tidewell-delta",
                                "tidewell-pstream", "tidewell-settings"}) {
        // Runs each binary from the unpacked tree, not the build tree, and expects exactly "name
        // version\n" on stdout.
        Output version = run_program(root_ + "/usr/bin/" + program, {"--version"});
        EXPECT_EQ(version.out, std::string(program) + " " + TIDEWELL_VERSION + "\n") << program << version.err;
        EXPECT_TRUE(fs::is_regular_file(root_ + "/usr/share/man/man1/" + program + ".1")) << program;
    }
    EXPECT_TRUE(fs::is_regular_file(root_ + "/usr/share/bash-completion/completions/tidewell-ctl"));
    // Written for the package's prefix, not the build's nor a test's.
    EXPECT_TRUE(contains(testing::TempDir::read(root_ + "/usr/share/tidewell/tidewell.conf.example"),
                         "system_filter_path = \"/usr/share/tidewell/system.filter\""));
    EXPECT_TRUE(contains(testing::TempDir::read(root_ + "/usr/lib/systemd/user/tidewell.service"),
                         "\nExecStart=/usr/bin/tidewell-ctl start\n"));
}

TEST_F(PackageE2ETest, ThePackagedUserUnitPassesSystemdAnalyzeVerify) {
    std::string analyze = on_path("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed: the packaged unit is not checked";
    // The unit names /usr/bin/tidewell-ctl, which this machine need not
    // have: a copy that names the unpacked one is checked instead.
    std::string unit = testing::TempDir::read(root_ + "/usr/lib/systemd/user/tidewell.service");
    // Only the first ExecStart is rewritten, to point into root_. The assert stops the test if the
    // unit has none.
    const std::string exec = "ExecStart=/usr/bin/";
    size_t at = unit.find(exec);
    ASSERT_NE(at, std::string::npos) << unit;
    unit.replace(at, exec.size(), "ExecStart=" + root_ + "/usr/bin/");
    std::string copy = dir_->write("tidewell.service", unit);
    std::string runtime = dir_->file("runtime");
    // A private runtime folder of its own is handed to systemd-analyze --user through
    // XDG_RUNTIME_DIR.
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    Output verify = run_program(analyze, {"--user", "verify", copy}, RunIn{{"XDG_RUNTIME_DIR=" + runtime}, ""});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // An empty stderr is also required, so verify's warnings fail the test as well as a non-zero
    // status.
    EXPECT_EQ(verify.err, "");
}

}  // namespace
}  // namespace tidewell::e2e
