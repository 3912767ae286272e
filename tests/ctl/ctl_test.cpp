// tidewell-ctl's pieces that need no daemon: the command line, where the
// configuration is, the progress bar, host and port, the nesting of sync
// folders, the setup file and the default filter files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/working_directory.h"
#include "filter/black_list2.h"
#include "filter/force_hash_check_list_cpp.h"
#include "filter/white_list_cpp.h"
#include "fs/session_nesting.h"
#include "options.h"
#include "session_folders.h"
#include "setup_requests.h"
#include "setup_state.h"
#include "status_view.h"
#include "support/temp_dir.h"

namespace ctl {
namespace {

using tidewell::testing::TempDir;

// Sets (or with nullptr unsets) environment variables for one scope.
class ScopedEnv {
public:
    // Records the old value, or that there was none, before changing the variable, so the
    // destructor can put it back. A nullptr value unsets the variable.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? old : "", old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores in reverse order, so a variable set twice in one scope ends with the value it had
    // before the first set.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

struct Parsed {
    ParseResult result;
    Options o;
    std::string error;
};

// Prepends the program name as argv[0] and ends argv with nullptr, as main receives them. The
// char* entries point into args, which lives until ParseOptions returns.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tidewell-ctl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    p.result = ParseOptions(static_cast<int>(args.size()), argv.data(), p.o, p.error);
    return p;
}

// In all three orders the positional words keep their order, --config takes its value either as
// the next word or after '=', and the source is recorded as the option.
TEST(OptionsTest, OptionsStandBeforeOrAfterTheCommand) {
    const std::vector<std::vector<std::string>> forms = {
        {"session", "pause", "3", "--config", "/c/t.conf", "--json"},
        {"--config", "/c/t.conf", "session", "pause", "--json", "3"},
        {"--json", "--config=/c/t.conf", "session", "pause", "3"},
    };
    for (const auto& form : forms) {
        Parsed p = parse(form);
        ASSERT_EQ(p.result, ParseResult::kOk) << form[0] << ": " << p.error;
        EXPECT_EQ(p.o.command, "session");
        EXPECT_EQ(p.o.args, (std::vector<std::string>{"pause", "3"}));
        EXPECT_EQ(p.o.config, "/c/t.conf");
        EXPECT_EQ(p.o.config_source, ConfigSource::kOption);
        EXPECT_TRUE(p.o.json);
    }
    // After "--" even a leading dash is an argument.
    Parsed dashed = parse({"--config", "/c", "send", "--", "-1"});
    ASSERT_EQ(dashed.result, ParseResult::kOk) << dashed.error;
    EXPECT_EQ(dashed.o.args, std::vector<std::string>{"-1"});
}

// Each row gives the expected result, the command that was recognised and a piece of the error. An
// empty piece is found at position 0 of any string, so rows with no error text pass that check
// whatever the error holds.
TEST(OptionsTest, HelpVersionAndMistakes) {
    struct Case {
        std::vector<std::string> args;
        ParseResult result;
        const char* command;  // o.spec's name, "" for none
        const char* error;    // a part of the error
    };
    const Case cases[] = {
        {{"--help"}, ParseResult::kHelp, "", ""},
        {{"help"}, ParseResult::kHelp, "", ""},
        {{"sync", "--help"}, ParseResult::kHelp, "sync", ""},
        {{"-h", "probe"}, ParseResult::kHelp, "probe", ""},
        {{"help", "session"}, ParseResult::kHelp, "session", ""},
        {{"--version"}, ParseResult::kVersion, "", ""},
        {{"status", "--version"}, ParseResult::kVersion, "status", ""},
        {{}, ParseResult::kError, "", "no command"},
        // The command is judged first: not the bad option, nor the
        // configuration.
        {{"frobnicate", "--bogus", "--config"}, ParseResult::kError, "", "unknown command frobnicate"},
        {{"help", "frobnicate"}, ParseResult::kError, "", "unknown command frobnicate"},
        {{"status", "--bogus"}, ParseResult::kError, "status", "unknown option --bogus"},
        {{"status", "--token", "t"}, ParseResult::kError, "status", "status takes no option --token"},
        {{"sync", "--json=yes"}, ParseResult::kError, "sync", "--json takes no value"},
        {{"sync", "/f", "--server"}, ParseResult::kError, "sync", "--server needs a value"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        std::string what = c.args.empty() ? "(nothing)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(p.result, c.result) << what << ": " << p.error;
        // spec is null when no command was recognised; that case is compared as an empty name.
        EXPECT_EQ(p.o.spec ? p.o.spec->name : "", std::string(c.command)) << what;
        EXPECT_NE(p.error.find(c.error), std::string::npos) << what << ": " << p.error;
    }
}

// For each command: its help starts with its own usage line and lacks the program help's "Getting
// started:" section, its short usage stays under eight lines and points to its --help, and the
// global help lists it on a line indented by two spaces.
TEST(OptionsTest, EveryCommandHasItsOwnHelpAndAShortUsage) {
    for (const char* name : {"init", "start", "sync", "status", "connection", "session", "event", "link", "unlink",
                             "stop", "send", "probe", "retry", "conflicts", "recycle", "help"}) {
        const CommandSpec* spec = FindCommand(name);
        ASSERT_NE(spec, nullptr) << name;
        std::string help = CommandHelp(*spec);
        EXPECT_EQ(help.rfind(std::string("usage: tidewell-ctl ") + name, 0), 0u) << help;
        EXPECT_EQ(help.find("Getting started:"), std::string::npos) << name << ": not the program's help";
        std::string shortened = ShortUsage(spec);
        EXPECT_LT(std::count(shortened.begin(), shortened.end(), '\n'), 8) << shortened;
        EXPECT_NE(shortened.find(std::string("tidewell-ctl ") + name + " --help"), std::string::npos);
        EXPECT_NE(GlobalHelp().find(std::string("\n  ") + name + " "), std::string::npos) << name << " is listed";
    }
}

// From the rows: a non-empty option wins, then a non-empty TIDEWELL_CONFIG, then XDG_CONFIG_HOME
// only if it is an absolute path, then HOME/.config. An empty variable counts as unset. With no
// HOME either, the path is empty and an error is set.
TEST(ConfigLocationTest, OptionThenEnvironmentThenTheUsersConfigFolder) {
    struct Case {
        const char* option;
        const char* env;
        const char* xdg;
        const char* home;
        const char* path;  // "" : none
        ConfigSource source;
    };
    const Case cases[] = {
        {"/o.conf", "/e.conf", "/x", "/h", "/o.conf", ConfigSource::kOption},
        {"", "/e.conf", "/x", "/h", "/e.conf", ConfigSource::kEnvironment},
        {"", nullptr, "/x", "/h", "/x/tidewell/tidewell.conf", ConfigSource::kDefault},
        {"", "", "", "/h", "/h/.config/tidewell/tidewell.conf", ConfigSource::kDefault},
        {"", nullptr, "relative", "/h", "/h/.config/tidewell/tidewell.conf", ConfigSource::kDefault},
        {"", nullptr, nullptr, "/h", "/h/.config/tidewell/tidewell.conf", ConfigSource::kDefault},
        {"", nullptr, nullptr, nullptr, "", ConfigSource::kDefault},
    };
    for (const Case& c : cases) {
        // A new ScopedEnv per row puts the three variables back before the next row runs.
        ScopedEnv env;
        env.set("TIDEWELL_CONFIG", c.env);
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        // source starts at kOption, so rows expecting kDefault prove that ResolveConfig writes it.
        ConfigSource source = ConfigSource::kOption;
        std::string error;
        EXPECT_EQ(ResolveConfig(c.option, source, error), c.path) << c.path;
        EXPECT_EQ(source, c.source) << c.path;
        // An error is expected exactly when no path comes back, which is when the expected path's
        // first character is '\0'.
        EXPECT_EQ(error.empty(), *c.path != '\0') << error;
    }
}

// Missing parent folders are made with mode 0700. Folders that already exist are accepted, and a
// regular file in the way makes the call fail with an error.
TEST(ConfigLocationTest, InitMakesTheMissingFoldersOwnerOnly) {
    TempDir dir;
    std::string config = dir.file("a/b/tidewell.conf");
    std::string error;
    ASSERT_TRUE(MakeParentFolders(config, error)) << error;
    struct stat st;
    for (const char* folder : {"a", "a/b"}) {
        ASSERT_EQ(stat(dir.file(folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(MakeParentFolders(config, error)) << "folders that exist are fine";
    dir.write("file", "x");
    EXPECT_FALSE(MakeParentFolders(dir.file("file/c/t.conf"), error));
    EXPECT_NE(error.find("cannot make the folder"), std::string::npos) << error;
}

// The bar is ten marks of '#' and '.', and done is capped at total. A zero total prints '?' marks
// and only the done size. In the top-of-range row, figures round down: just under half gives 49%
// and four '#'.
TEST(StatusViewTest, ProgressBarsAndSizes) {
    struct Case {
        uint64_t done, total;
        const char* text;
    };
    const Case cases[] = {
        {0, 1000, "[..........]   0%  0 B of 1000 B"},
        {350, 1000, "[###.......]  35%  350 B of 1000 B"},
        {1000, 1000, "[##########] 100%  1000 B of 1000 B"},
        {5000, 1000, "[##########] 100%  1000 B of 1000 B"},  // never past the end
        {1536, 0, "[??????????]  1.5 KiB"},                   // no total known
        {UINT64_MAX / 2, UINT64_MAX, "[####......]  49%  8.0 EiB of 16.0 EiB"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProgressBar(c.done, c.total, 10), c.text) << c.done << "/" << c.total;
    // 3 MiB plus 512 KiB reads as 3.5 MiB: binary units with one decimal.
    EXPECT_EQ(HumanBytes(3 * 1024 * 1024 + 512 * 1024), "3.5 MiB");
}

// From the rows: the time left is given only when there is a speed, and the "synced since" clause
// only when files_synced is non-zero. With no unfinished files the speed is dropped. 9000 seconds
// reads as 2 h 30 min, and 1229 MiB as 1.2 GiB.
TEST(StatusViewTest, ASessionSaysWhatItMovesAndHowFast) {
    const uint64_t MiB = 1024 * 1024;
    struct Case {
        uint64_t files, left, speed, seconds, synced, synced_bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, ""},  // idle, or an older daemon without figures
        {12, 1229 * MiB, 38 * MiB + MiB / 2, 32, 0, 0, "syncing 12 files, 1.2 GiB left, 38.5 MiB/s, about 32 s left"},
        // No speed yet: nothing is said of the time.
        {1, 10 * MiB, 0, 0, 0, 0, "syncing 1 file, 10.0 MiB left"},
        {3, 100 * MiB, MiB, 9000, 2, 5 * MiB,
         "syncing 3 files, 100.0 MiB left, 1.0 MiB/s, about 2 h 30 min left; 2 files (5.0 MiB) synced since the "
         "daemon started"},
        {0, 0, 0, 0, 1, 700, "1 file (700 B) synced since the daemon started"},
        // Just finished: the speed of the last seconds is no longer news.
        {0, 0, 500 * MiB, 0, 4, 2048 * MiB, "4 files (2.0 GiB) synced since the daemon started"},
    };
    for (const Case& c : cases) {
        PObject session;
        session["unfinished_files"] = c.files;
        session["bytes_left"] = c.left;
        session["speed"] = c.speed;
        session["seconds_left"] = c.seconds;
        session["files_synced"] = c.synced;
        session["bytes_synced"] = c.synced_bytes;
        EXPECT_EQ(TransferSummary(session), c.text);
        // The same session, given an id and a state, must show the sentence on its own line,
        // indented by six spaces, on the full screen. An empty sentence is not searched for.
        SavedSetup setup;
        PObject status;
        session["session_id"] = uint64_t{5};
        session["state"] = "syncing";
        status["session_list"].asArray().push_back(session);
        const std::string screen = StatusScreen(status, setup);
        if (*c.text) EXPECT_NE(screen.find(std::string("\n      ") + c.text + "\n"), std::string::npos) << screen;
    }
    // 89 seconds stay in seconds, while 600 seconds read as minutes.
    EXPECT_EQ(RoughDuration(89), "89 s");
    EXPECT_EQ(RoughDuration(600), "10 min");
}

// Uploading and downloading show a bar (400 of 1000 gives 40%); hashing and verifying show only
// the phase name.
TEST(StatusViewTest, ATransferShowsItsPhase) {
    struct Case {
        const char* status;
        bool bar;
    };
    const Case cases[] = {{"uploading", true}, {"downloading", true}, {"hashing", false}, {"verifying", false}};
    for (const Case& c : cases) {
        SavedSetup setup;
        PObject status;
        PObject worker;
        worker["session_id"] = uint64_t{5};
        worker["path"] = "/big.bin";
        worker["status"] = c.status;
        worker["progress"] = uint64_t{400};
        worker["total_size"] = uint64_t{1000};
        status["worker_list"].asArray().push_back(worker);
        const std::string screen = StatusScreen(status, setup);
        EXPECT_NE(screen.find("  " + std::string(c.status)), std::string::npos) << screen;
        EXPECT_NE(screen.find("session 5   /big.bin\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find(" 40%") != std::string::npos, c.bar) << screen;
    }
}

// The status holds only ids. The folder, view, server, port and TLS mark on screen come from the
// saved setup, joined through session_id and connection_id. An empty worker_list prints "none"
// under Transfers.
TEST(StatusViewTest, TheScreenNamesFoldersAndServersFromTheSetup) {
    SavedSetup setup;
    ConnectionSetup c;
    c.id = 1;
    c.server = "files.example";
    c.port = 7000;
    c.tls = true;
    setup.Put(c);
    SessionSetup s;
    s.id = 5;
    s.connection = 1;
    s.view = 3;
    s.folder = "/home/ann/Docs";
    setup.Put(s);
    PObject status;
    PObject session;
    session["session_id"] = uint64_t{5};
    session["connection_id"] = uint64_t{1};
    session["status"] = "syncing";
    session["unfinished_files"] = uint64_t{4};
    status["session_list"].asArray().push_back(session);
    PObject connection;
    connection["connection_id"] = uint64_t{1};
    connection["status"] = "connected";
    status["connection_list"].asArray().push_back(connection);
    status["worker_list"] = PObject();
    std::string screen = StatusScreen(status, setup);
    EXPECT_NE(screen.find("#5"), std::string::npos) << screen;
    EXPECT_NE(screen.find("syncing (4 left)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("/home/ann/Docs  <->  view 3 /"), std::string::npos) << screen;
    EXPECT_NE(screen.find("files.example:7000 (TLS)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Transfers\n  none\n"), std::string::npos) << screen;
}

// A missing field and a count of zero both keep the word "skipped" off the screen. One entry is
// singular, twelve plural.
TEST(StatusViewTest, ASessionSaysHowManyEntriesItSkipsOnlyWhenThereAreAny) {
    SavedSetup setup;
    struct Case {
        PObject skipped;  // null: an older daemon that does not count
        const char* line;
    } cases[] = {
        {PObject(), nullptr},
        {PObject(uint64_t{0}), nullptr},
        {PObject(uint64_t{1}), "\n      1 entry skipped (links, special files or names that are not valid UTF-8; "
                                "the log names them)\n"},
        {PObject(uint64_t{12}), "\n      12 entries skipped ("},
    };
    for (const Case& c : cases) {
        PObject status;
        PObject session;
        session["session_id"] = uint64_t{5};
        session["state"] = "uptodate";
        if (!c.skipped.isNull()) session["skipped"] = c.skipped;
        status["session_list"].asArray().push_back(session);
        const std::string screen = StatusScreen(status, setup);
        if (c.line) {
            EXPECT_NE(screen.find(c.line), std::string::npos) << screen;
        } else {
            EXPECT_EQ(screen.find("skipped"), std::string::npos) << screen;
        }
    }
}

// An empty set_aside_list prints no section. One item adds a header, then the session and path,
// then the side, reason, code and failure count.
TEST(StatusViewTest, SetAsideItemsAreShownWithTheirReasonsOnlyWhenThereAreAny) {
    SavedSetup setup;
    PObject status;
    status["session_list"] = PObject();
    status["connection_list"] = PObject();
    status["worker_list"] = PObject();
    status["set_aside_list"] = PObject();
    EXPECT_EQ(StatusScreen(status, setup).find("Set aside"), std::string::npos);

    PObject item;
    item["session_id"] = uint64_t{5};
    item["path"] = "/docs/report:1.txt";
    item["is_dir"] = uint64_t{0};
    item["side"] = "local";
    item["code"] = int64_t{-20};
    item["reason"] = "the server refuses its name (code 12291)";
    item["failures"] = uint64_t{3};
    status["set_aside_list"].asArray().push_back(item);
    const std::string screen = StatusScreen(status, setup);
    EXPECT_NE(screen.find("Set aside (tidewell-ctl retry tries them again)\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("session 5   /docs/report:1.txt\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("local change: the server refuses its name (code 12291) (code -20, 3 failures)"),
              std::string::npos)
        << screen;
}

// With no features nothing follows the address; otherwise the names follow "features:".
TEST(StatusViewTest, AConnectionLineSaysWhichServerFeaturesItUses) {
    SavedSetup setup;
    ConnectionSetup c;
    c.id = 1;
    c.server = "files.example";
    c.port = 7000;
    setup.Put(c);
    struct Case {
        std::vector<const char*> features;
        const char* line;
    };
    const Case cases[] = {
        {{}, "connected      files.example:7000\n"},
        {{"held_pull"}, "connected      files.example:7000  features: held_pull\n"},
    };
    for (const Case& k : cases) {
        PObject status;
        PObject connection;
        connection["connection_id"] = uint64_t{1};
        connection["status"] = "connected";
        PObject::vector& features = connection["features"].asArray();
        for (const char* name : k.features) features.push_back(PObject(name));
        status["connection_list"].asArray().push_back(connection);
        std::string screen = StatusScreen(status, setup);
        EXPECT_NE(screen.find(k.line), std::string::npos) << screen;
    }
}

// A bracketed IPv6 host keeps its brackets. An empty host or port, 0, values above 65535, trailing
// letters and a minus sign are all refused with an error.
TEST(SetupRequestsTest, HostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"files.example:7000", true, "files.example", 7000},
        {"[::1]:443", true, "[::1]", 443},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"host", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:80x", false, "", 0},
        {"host:-5", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host, error;
        int port = 0;
        EXPECT_EQ(ParseHostPort(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(SetupRequestsTest, ConnectionsCarryThisComputersName) {
    // The daemon names conflict copies after it; without it they read
    // "notes__Dec-11-173110-2026_Conflict.txt".
    char host[256] = {};
    // Passing one less than the buffer size keeps the zeroed last byte as a terminator even if the
    // name fills the buffer.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ConnectionSetup c;
    c.id = 4;
    c.server = "127.0.0.1";
    c.port = 7000;
    // Both the link and the reload request must carry the host name, and it must not be empty.
    for (const char* action : {"link_connection", "reload_connection"}) {
        PObject msg = ConnectionRequest(c, action);
        EXPECT_EQ(msg["computer_name"].asString().str(), std::string(host)) << action;
        EXPECT_FALSE(msg["computer_name"].asString().str().empty());
    }
}

// A folder conflicts with a saved session when it is the same folder, lies inside it or holds it.
// Paths are compared by segment, so /data/docs2 and /data/doc do not match. The session's own id
// is exempt, so adding it again is allowed.
TEST(SessionFoldersTest, SessionsCannotNest) {
    SavedSetup setup;
    SessionSetup s;
    s.id = 1;
    s.folder = "/data/docs";
    setup.Put(s);
    struct Case {
        const char* folder;
        uint64_t id;
        bool conflict;
    };
    const Case cases[] = {
        {"/data/docs", 2, true},        // the same folder
        {"/data/docs/sub", 2, true},    // inside it
        {"/data", 2, true},             // holding it
        {"/data/docs2", 2, false},      // a name that merely starts alike
        {"/data/doc", 2, false},
        {"/data/docs", 1, false},       // the session itself, added again
    };
    for (const Case& c : cases) EXPECT_EQ(!FolderConflict(setup, c.folder, c.id).empty(), c.conflict) << c.folder;

    // A folder that does not exist gives an empty path and an error.
    std::string error;
    EXPECT_EQ(ResolveSyncFolder("/no/such/folder", error), "");
    EXPECT_NE(error.find("does not exist"), std::string::npos);
}

TEST(SessionFoldersTest, ARunningSessionOfAnyDaemonIsSeenOnDisk) {
    // A daemon's running session keeps its working directory locked; a lock
    // held here stands for one (flock locks belong to open files).
    TempDir dir;
    // Resolving the temporary path once keeps the folders passed in and the expected texts in the
    // same form.
    const std::string top = std::filesystem::canonical(dir.file("")).string();
    const std::string running = top + "/data/docs";
    std::filesystem::create_directories(running + kWorkingDirectoryPath);
    std::filesystem::create_directories(running + "/sub");
    std::filesystem::create_directories(top + "/data/docs2");
    session_nesting::FolderLock lock;
    // Holding this lock is what marks the folder as the working directory of a running session.
    ASSERT_EQ(lock.Acquire(running + kWorkingDirectoryPath), 0);

    // Every conflict message ends with this note naming the locked working directory.
    const std::string in_use = " (its working directory " + running + kWorkingDirectoryPath + " is in use)";
    struct Case {
        std::string folder;
        bool include_self;
        std::string conflict;
    };
    // With include_self false, the running folder itself is not reported.
    const Case cases[] = {
        {running + "/sub", true, running + "/sub lies inside " + running + ", the folder of a running session" + in_use},
        {top + "/data", true, top + "/data holds " + running + ", the folder of a running session" + in_use},
        {running, true, running + " is already the folder of a running session" + in_use},
        {running, false, ""},          // the setup's own session, added again
        {top + "/data/docs2", true, ""},  // a name that merely starts alike
    };
    for (const Case& c : cases) EXPECT_EQ(RunningSessionConflict(c.folder, c.include_self), c.conflict) << c.folder;

    // Once no session holds it, the working directory is a leftover.
    lock.Release();
    // After Release the same folders give no conflict, though the working directory is still on
    // disk.
    EXPECT_EQ(RunningSessionConflict(top + "/data", true), "");
    EXPECT_EQ(RunningSessionConflict(running + "/sub", true), "");
}

// An empty config loads an empty setup whose next ids start at 1. After saving, the file at
// PathFor(config) has mode 0600, and reloading returns the token and the paused flag. The next
// session id is one above the largest saved id: 7 gives 8.
TEST(SetupStateTest, SavedOwnerOnlyAndReadBack) {
    TempDir dir;
    std::string config = dir.write("tidewell.conf", "");
    SavedSetup setup;
    std::string error;
    ASSERT_TRUE(setup.Load(config, error)) << error;
    EXPECT_TRUE(setup.connections.empty());
    EXPECT_EQ(setup.NextConnectionId(), 1u);
    ConnectionSetup c;
    c.id = 4;
    c.server = "h";
    c.port = 9;
    c.token = "secret";
    setup.Put(c);
    SessionSetup s;
    s.id = 7;
    s.connection = 4;
    s.folder = "/f";
    s.config_dir = "/c";
    s.paused = false;
    setup.Put(s);
    ASSERT_TRUE(setup.Save(error)) << error;
    struct stat st;
    ASSERT_EQ(stat(SavedSetup::PathFor(config).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the servers' tokens";

    SavedSetup again;
    ASSERT_TRUE(again.Load(config, error)) << error;
    ASSERT_NE(again.FindConnection(4), nullptr);
    EXPECT_EQ(again.FindConnection(4)->token, "secret");
    ASSERT_NE(again.FindSession(7), nullptr);
    EXPECT_FALSE(again.FindSession(7)->paused);
    EXPECT_EQ(again.NextSessionId(), 8u);
    again.ForgetSession(0);
    EXPECT_TRUE(again.sessions.empty());

    // Load reads this file, as its failure shows: a session without the required fields makes it
    // fail with an error.
    dir.write("tidewell.conf.setup", "{\"sessions\": [{\"id\": 3}]}");
    EXPECT_FALSE(again.Load(config, error));
    EXPECT_NE(error.find("without a valid id, folder"), std::string::npos) << error;
}

// PrepareConfigDir writes black, white and force-hash-check filter files under conf/ that load
// with 0 and let every path through. A second call leaves an existing file's content as it is.
TEST(SessionFoldersTest, DefaultFilterFilesLetEveryFileInAndAreNotOverwritten) {
    TempDir dir;
    std::string config_dir = dir.file("sessions/1");
    std::string error;
    ASSERT_TRUE(PrepareConfigDir(config_dir, error)) << error;
    BlackList2 black;
    WhiteListCpp white;
    ForceHashCheckListCpp force;
    ASSERT_EQ(black.Load(config_dir + "/conf/blacklist.filter"), 0);
    ASSERT_EQ(white.Load(config_dir + "/conf/whitelist.filter"), 0);
    ASSERT_EQ(force.Load(config_dir + "/conf/force-hash-check-list.filter"), 0);
    EXPECT_EQ(black.TestFilePath("/docs/report.pdf"), 0);
    EXPECT_EQ(white.ZeroIfAllowed("report.pdf"), 0) << "an empty white list would filter every file out";
    EXPECT_EQ(white.ZeroIfAllowed("Makefile"), 0);

    dir.write("sessions/1/conf/whitelist.filter", "mine");
    ASSERT_TRUE(PrepareConfigDir(config_dir, error)) << error;
    EXPECT_EQ(TempDir::read(config_dir + "/conf/whitelist.filter"), "mine") << "the user's own file stays";
}

}  // namespace
}  // namespace ctl
