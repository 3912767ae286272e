// The command lines of the programs as a user meets them: help and version
// of each, tidewell-ctl's mistakes, the default configuration, and ids that
// do not exist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/version.h"
#include "ctl_runner.h"
#include "daemon_harness.h"

namespace tidewell::e2e {
namespace {

// Tools live in a tools folder under the build directory, each in its own subfolder, apart from
// the programs under kBin; the help cases below use both.
const std::string kTools = TIDEWELL_BINARY_DIR "/tools";

// An environment with no configuration anywhere: HOME is `home`.
RunIn clean_home(const std::string& home) {
    // Entries without '=' remove that variable, so neither XDG_CONFIG_HOME nor TIDEWELL_CONFIG can
    // point the program at a configuration. `home` is also the working folder, so anything written
    // relative to it shows up in the emptiness check.
    return RunIn{{"HOME=" + home, "XDG_CONFIG_HOME", "TIDEWELL_CONFIG"}, home};
}

// Counts newline characters, so "a\nb" counts 1, and a text with no final newline counts one line
// fewer than it shows.
size_t lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each case runs in its own empty HOME and working folder. It must exit 0 with nothing on standard
// error, so help and version never need a configuration.
TEST(CommandLineE2ETest, EveryProgramAnswersHelpAndVersionWithoutTouchingAFile) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;  // what standard output starts with
    };
    // The expected version line is the program's name, one space, the version and a newline, for
    // example "tidewell-ctl" + v.
    const std::string v = std::string(" ") + TIDEWELL_VERSION + "\n";
    const std::vector<Case> cases = {
        {kCtl, {"--help"}, "usage: tidewell-ctl COMMAND"},
        {kCtl, {"--version"}, "tidewell-ctl" + v},
        {kCtl, {"sync", "--help"}, "usage: tidewell-ctl sync FOLDER --server HOST:PORT"},
        {kCtl, {"probe", "--help"}, "usage: tidewell-ctl probe --server HOST:PORT"},
        {kCtl, {"--config", "/nowhere.conf", "session", "-h"}, "usage: tidewell-ctl session add ID"},
        {kCtl, {"help", "status"}, "usage: tidewell-ctl status [--watch"},
        {kBin + "/tidewell-daemon", {"--help"}, "usage: tidewell-daemon [CONFIG]"},
        {kBin + "/tidewell-daemon", {"--version"}, "tidewell-daemon" + v},
        {kBin + "/tidewell-server", {"--help"}, "usage: tidewell-server --root DIR"},
        {kBin + "/tidewell-server", {"ls", "--help"}, "usage: tidewell-server --root DIR"},
        {kBin + "/tidewell-server", {"--version"}, "tidewell-server" + v},
        {kTools + "/delta/tidewell-delta", {"--version"}, "tidewell-delta" + v},
        {kTools + "/pstream/tidewell-pstream", {"--version"}, "tidewell-pstream" + v},
        {kTools + "/settings/tidewell-settings", {"--version"}, "tidewell-settings" + v},
        {kTools + "/settings/tidewell-settings", {"--help"}, "usage: tidewell-settings CONFIG_FILE"},
    };
    for (const Case& c : cases) {
        // Labels each case by the program's base name and its last argument, for example
        // "tidewell-ctl --help"; the "help status" case shows as "tidewell-ctl status".
        std::string what = c.program.substr(c.program.rfind('/') + 1) + " " + c.args.back();
        // A new folder for every case, so the emptiness check sees only what this one program
        // wrote.
        testing::TempDir home;
        Output o = run_program(c.program, c.args, clean_home(home.path().string()));
        // Any non-zero exit, including 1000 for a program killed by a signal, fails the case and
        // prints its standard error.
        EXPECT_EQ(o.status, 0) << what << "\n" << o.err;
        // rfind from position 0 is a prefix test: it yields 0 only when standard output starts
        // with the expected text.
        EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << what << "\n" << o.out;
        EXPECT_EQ(o.err, "") << what;
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << what << " made a file in its working folder";
    }
    // Per-command help is the command's, not the whole list.
    Output sync = run_ctl({"sync", "--help"});
    EXPECT_EQ(sync.out.find("Getting started:"), std::string::npos) << sync.out;
}

// Usage mistakes exit 2, and a missing configuration or an absent daemon exits 1. Each prints at
// most ten lines on standard error and nothing on standard output.
TEST(CommandLineE2ETest, MistakesAndMissingConfigurationsAreToldBriefly) {
    testing::TempDir home;
    const std::string h = home.path().string();
    // With XDG_CONFIG_HOME removed, the default configuration falls under HOME's .config folder.
    const std::string default_config = h + "/.config/tidewell/tidewell.conf";

    // Without any configuration yet.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;  // on top of the clean home
        int status;
        std::string err;       // a part of standard error
        std::string not_err;   // not a part of it ("" : no such check)
    };
    // The status cases show the lookup order: the default path, then TIDEWELL_CONFIG over it, then
    // --config over both. The hint names --config only when the path came from that option.
    const std::vector<Case> before_init = {
        // An unknown command is told before the missing configuration.
        {{"frobnicate", "--bogus"}, {}, 2, "unknown command frobnicate", "configuration"},
        {{"status"}, {}, 1, "cannot use the configuration " + default_config + ": No such file or directory; write "
                             "one with: tidewell-ctl init\n", "--config"},
        {{"status"}, {"TIDEWELL_CONFIG=" + h + "/env.conf"}, 1, "cannot use the configuration " + h + "/env.conf", ""},
        {{"status", "--config", h + "/opt.conf"}, {"TIDEWELL_CONFIG=" + h + "/env.conf"}, 1,
         "write one with: tidewell-ctl init --config " + h + "/opt.conf", ""},
        {{"session", "pause", "7"}, {}, 1, "cannot use the configuration", ""},
    };
    // Shared by both tables. A case's env changes are added after the clean-home removals, so a
    // case can set XDG_CONFIG_HOME or TIDEWELL_CONFIG again: run_program drops any inherited
    // variable named in the list and then adds the changes that hold '='.
    auto check = [&](const Case& c) {
        RunIn in = clean_home(h);
        for (const std::string& e : c.env) in.env.push_back(e);
        Output o = run_ctl(c.args, in);
        // Labels a failure by the first one or two arguments, for example "status --config".
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << what << "\n" << o.err;
        if (!c.not_err.empty()) {
            EXPECT_EQ(o.err.find(c.not_err), std::string::npos) << what << "\n" << o.err;
        }
        // Ten lines leaves room for a brief usage, while the whole command list would go past it.
        EXPECT_LE(lines(o.err), 10u) << what << ": a short usage, not the whole help\n" << o.err;
        // Failures report only on standard error, never on standard output.
        EXPECT_EQ(o.out, "") << what;
    };
    for (const Case& c : before_init) check(c);

    // init writes the default configuration, making its folder.
    Output init = run_ctl({"init"}, clean_home(h));
    // Every later case depends on this file existing, so a failed init stops the test.
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find("wrote " + default_config), std::string::npos) << init.out;
    struct stat st;
    // The configuration folder that init makes must be owner-only, with mode bits 0700.
    ASSERT_EQ(stat((h + "/.config/tidewell").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Now that the file exists, the errors change. status fails for want of a daemon with exit 1,
    // argument mistakes still exit 2, and a second init refuses to overwrite.
    const std::vector<Case> after_init = {
        {{"status"}, {}, 1, "no daemon is running for " + default_config, ""},
        {{"--json", "status"}, {"XDG_CONFIG_HOME=" + h + "/.config"}, 1, "no daemon is running for " + default_config,
         ""},
        {{"sync"}, {}, 2, "sync takes one FOLDER\nusage: tidewell-ctl sync FOLDER", ""},
        {{"status", "--token", "t"}, {}, 2, "status takes no option --token", ""},
        {{"session", "pause", "x"}, {}, 2, "session 'x' is not an id", ""},
        {{"session", "frob"}, {}, 2, "unknown session command frob\nusage: tidewell-ctl session add", ""},
        {{"init"}, {}, 1, "exists already", ""},
    };
    for (const Case& c : after_init) check(c);
}

// Starts a linked daemon with one connection, id 3, and no sessions. Every unknown id must then
// fail with exit 1 and print nothing on standard output.
TEST(CommandLineE2ETest, IdsThatDoNotExistAreRefused) {
    DaemonConfig conf(free_ui_port());
    std::string config = conf.write();
    CtlStart start;
    ASSERT_TRUE(start.start(config, false)) << start.output();
    ASSERT_EQ(run_ctl({"link", "--config", config}).status, 0);
    // Connection 3 gives the "the daemon has 3" hint below an id to list.
    Output added = run_ctl({"connection", "add", "3", "--server", "127.0.0.1:9", "--token", "t", "--config", config});
    ASSERT_EQ(added.status, 0) << added.err;

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Some refusals come from tidewell-ctl, which checks the daemon's lists first ("there is no
    // ..."). Others pass through to the daemon and come back as "the daemon refused: ...".
    const std::vector<Case> cases = {
        {{"session", "pause", "7"}, "there is no session 7 (the daemon has none; tidewell-ctl status lists them)"},
        {{"session", "resume", "7"}, "there is no session 7"},
        // The daemon refuses these itself.
        {{"session", "reload", "7", "--read-only", "yes"}, "the daemon refused: Invalid session."},
        {{"session", "remove", "7"}, "the daemon refused: Invalid session."},
        {{"event", "add", "7", "upload", "/a.txt"}, "the daemon refused: Invalid session."},
        {{"session", "pause", "--connection", "9"}, "there is no connection 9 (the daemon has 3;"},
        {{"connection", "remove", "9"}, "there is no connection 9"},
        {{"connection", "reload", "9", "--server", "127.0.0.1:9", "--token", "t"}, "there is no connection 9"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case targets this daemon's configuration, which is appended after the case's own
        // arguments.
        args.insert(args.end(), {"--config", config});
        Output o = run_ctl(args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(o.status, 1) << what << "\n" << o.out << o.err;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << what << "\n" << o.err;
        // Refused commands must not print a success line.
        EXPECT_EQ(o.out, "") << what << ": nothing is reported done";
    }
    // The ids that exist, and every session at once, still work.
    Output every = run_ctl({"session", "pause", "--config", config});
    EXPECT_EQ(every.status, 0) << every.err;
    EXPECT_EQ(every.out, "every session paused\n");
    Output removed = run_ctl({"connection", "remove", "3", "--config", config});
    EXPECT_EQ(removed.status, 0) << removed.err;

    // Stopping through tidewell-ctl lets the background start exit 0; wait_exit waits up to 30 s.
    EXPECT_EQ(run_ctl({"stop", "--config", config}).status, 0);
    EXPECT_EQ(start.wait_exit(), 0);
}

}  // namespace
}  // namespace tidewell::e2e
