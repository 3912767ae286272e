// The server's small parts on their own: the command line, fault rules,
// view paths, resume token names and pull conditions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/actions.h"
#include "server/fault_rules.h"
#include "server/server_options.h"
#include "server/server_paths.h"
#include "server/view.h"

namespace tw_server {
namespace {

// Builds a C-style argv whose pointers point into the by-value copy of args, so they stay valid
// for the whole call. The argv passed starts directly with the first option and has no
// program-name entry.
int Parse(std::vector<std::string> args, ServerOptions& options, std::string& error) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return ParseServerOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// Every option is given at once, and each one is checked for landing in its field; --token and
// --view may repeat and keep their order.
TEST(ServerOptions, FullCommandLine) {
    ServerOptions o;
    std::string error;
    ASSERT_EQ(Parse({"--root",
                     "/r",
                     "--listen",
                     "localhost:7000",
                     "--token",
                     "a",
                     "--token",
                     "b",
                     "--view",
                     "3",
                     "--view",
                     "4:ro",
                     "--tls-cert",
                     "c.pem",
                     "--tls-key",
                     "k.pem",
                     "--page-size",
                     "10",
                     "--keep-versions",
                     "0",
                     "--keepalive-seconds",
                     "2",
                     "--no-fsync",
                     "--port-file",
                     "p"},
                    o, error),
              0)
        << error;
    EXPECT_EQ(o.root, "/r");
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 7000);
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(o.views.size(), 2u);
    // A bare view id such as "3" is read-write; the ":ro" suffix in "4:ro" marks the view
    // read-only.
    EXPECT_EQ(o.views[0].id, 3u);
    EXPECT_FALSE(o.views[0].read_only);
    EXPECT_EQ(o.views[1].id, 4u);
    EXPECT_TRUE(o.views[1].read_only);
    EXPECT_EQ(o.page_size, 10u);
    // Zero is an accepted value for --keep-versions, unlike --page-size, which the refusal cases
    // reject at zero.
    EXPECT_EQ(o.keep_versions, 0u);
    EXPECT_EQ(o.keepalive_seconds, 2u);
    EXPECT_FALSE(o.fsync);
    // No fault file was named on the command line, so it is derived from the root: "/r" becomes
    // "/r/faults".
    EXPECT_EQ(o.fault_file, "/r/faults");
    EXPECT_EQ(o.port_file, "p");
}

// With only the three required options, the parser adds one view with id 1 and fills in the
// numeric defaults. Port 0 is accepted here.
TEST(ServerOptions, Defaults) {
    ServerOptions o;
    std::string error;
    ASSERT_EQ(Parse({"--root", "/r", "--listen", "0.0.0.0:0", "--token", "t"}, o, error), 0) << error;
    ASSERT_EQ(o.views.size(), 1u);
    EXPECT_EQ(o.views[0].id, 1u);
    EXPECT_EQ(o.page_size, 1000u);
    EXPECT_EQ(o.keep_versions, 3u);
    EXPECT_EQ(o.keepalive_seconds, 20u);
    EXPECT_TRUE(o.fsync);
}

// Each case must make the parser return -1 and leave an error message containing the given
// substring. The message is matched by substring so the wording around it can change.
TEST(ServerOptions, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // The listen cases show what is refused: a host name other than localhost, a port above 65535,
    // and a missing port. A lone --tls-cert is refused because it needs --tls-key as well.
    const std::vector<Case> cases = {
        {{"--listen", "127.0.0.1:1", "--token", "t"}, "--root is required"},
        {{"--root", "/r", "--token", "t"}, "--listen is required"},
        {{"--root", "/r", "--listen", "127.0.0.1:1"}, "at least one --token"},
        {{"--root", "/r", "--listen", "example.com:1", "--token", "t"}, "--listen takes"},
        {{"--root", "/r", "--listen", "127.0.0.1:65536", "--token", "t"}, "--listen takes"},
        {{"--root", "/r", "--listen", "127.0.0.1", "--token", "t"}, "--listen takes"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", ""}, "non-empty token"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--view", "0"}, "positive view id"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--view", "2", "--view", "2:ro"}, "twice"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--page-size", "0"}, "--page-size"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--keepalive-seconds", "x"}, "--keepalive"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--kept-patches", "-1"}, "--kept-patches"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--kept-patch-bytes", "1x"}, "--kept-patch-bytes"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--tls-cert", "c"}, "go together"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token", "t", "--bogus"}, "unknown option --bogus"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token"}, "needs a value"},
        {{"--root", "/r", "--listen", "127.0.0.1:1", "--token-file", "/nonexistent/tokens"}, "cannot read"},
    };
    for (const Case& c : cases) {
        ServerOptions o;
        std::string error;
        EXPECT_EQ(Parse(c.args, o, error), -1) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
    }
}

// Accepted lines are checked for kind and action; refused lines are checked for a phrase in the
// problem text, so the detail field is unused when ok is true.
TEST(FaultRules, Parsing) {
    struct Case {
        const char* line;
        bool ok;
        FaultKind kind;
        const char* action;
        const char* detail;  // the problem, when refused
    };
    // Omitting action= and writing action=* both leave the action empty. refuse-connect takes no
    // action= yet gets the action "connect". The bare word "silent" is accepted on stall but
    // refused on delay as not KEY=VALUE.
    const std::vector<Case> cases = {
        {"cut-request action=resume_upload after=4096 once", true, FaultKind::CutRequest, "resume_upload", ""},
        {"cut-answer after=0", true, FaultKind::CutAnswer, "", ""},
        {"delay action=* seconds=3", true, FaultKind::Delay, "", ""},
        {"stall action=pull_event silent", true, FaultKind::Stall, "pull_event", ""},
        {"error action=upload path=/a.txt code=16385 always", true, FaultKind::Error, "upload", ""},
        {"refuse-connect once", true, FaultKind::RefuseConnect, "connect", ""},
        {"throttle action=upload rate=1048576", true, FaultKind::Throttle, "upload", ""},
        {"throttle rate=0", false, FaultKind::Throttle, "", "does not fit"},
        {"throttle", false, FaultKind::Throttle, "", "needs rate=B"},
        {"cut-request", false, FaultKind::CutRequest, "", "needs after=N"},
        {"delay action=x", false, FaultKind::Delay, "", "needs seconds=S"},
        {"error", false, FaultKind::Error, "", "needs code=C"},
        {"error code=-1", false, FaultKind::Error, "", "does not fit"},
        {"delay seconds=3 silent", false, FaultKind::Delay, "", "not KEY=VALUE"},
        {"explode", false, FaultKind::Error, "", "unknown kind"},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        std::string problem;
        EXPECT_EQ(ParseFaultRule(c.line, rule, problem), c.ok) << c.line << ": " << problem;
        if (c.ok) {
            EXPECT_EQ(rule.kind, c.kind) << c.line;
            EXPECT_EQ(rule.action, c.action) << c.line;
        } else {
            EXPECT_NE(problem.find(c.detail), std::string::npos) << c.line << ": " << problem;
        }
    }
    FaultRule rule;
    std::string problem;
    // Comment lines and empty lines return false with an empty problem. Callers can therefore tell
    // a line to skip from a malformed one.
    EXPECT_FALSE(ParseFaultRule("   # a comment", rule, problem));
    EXPECT_TRUE(problem.empty());
    EXPECT_FALSE(ParseFaultRule("", rule, problem));
    EXPECT_TRUE(problem.empty());
}

// The rules are written to a unique temporary file made by mkstemp. The first rule is path-limited
// and marked once, and the second applies to any path.
TEST(FaultRules, OnceRulesAreSpentUntilTheFileChanges) {
    char pattern[] = "/tmp/tw-faults-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    std::string text = "error action=upload path=/a code=16385 once\nerror action=upload code=12290\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    FaultInjector faults(pattern);
    faults.Reload();
    std::string a = "/a", b = "/b";
    // Take is given the kind, the action and a pointer to the path, and it returns something
    // testable as true when a rule matches, exposing the rule's code.
    auto first = faults.Take(FaultKind::Error, "upload", &a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 16385u);
    auto second = faults.Take(FaultKind::Error, "upload", &a);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 12290u);  // the once rule is spent; the next one matches any path
    // The action "remove" matches neither upload rule, and the kind Delay matches neither Error
    // rule, so both lookups find nothing.
    EXPECT_FALSE(faults.Take(FaultKind::Error, "remove", &b));
    EXPECT_FALSE(faults.Take(FaultKind::Delay, "upload", &a));
    // Reloading a file whose contents have not changed keeps the once rule spent, so the second
    // rule still answers.
    faults.Reload();  // unchanged: still spent
    EXPECT_EQ(faults.Take(FaultKind::Error, "upload", &a)->code, 12290u);
    unlink(pattern);
    // After the file is deleted, Reload leaves no rules at all, so even the general upload rule no
    // longer matches.
    faults.Reload();  // gone: no rules
    EXPECT_FALSE(faults.Take(FaultKind::Error, "upload", &a));
}

// Valid paths start with "/", have no empty segments, no "." or ".." segment, no backslash and no
// NUL. "/..." passes because three dots form an ordinary name.
TEST(ViewPaths, Refusals) {
    struct Case {
        std::string path;
        bool valid;
    };
    // The length cases probe two limits. A single 1023-character name is accepted but 1024 is
    // refused. With slashes at offsets 1000, 2000, 3000 and 4000, every segment stays under 1000
    // characters, so only the total length decides: 4095 characters pass and 4096 fail.
    const std::vector<Case> cases = {
        {"/a", true},
        {"/a/b c/ü.txt", true},
        {"/.hidden", true},
        {"/...", true},
        {"", false},
        {"a", false},
        {"/", false},
        {"/a/", false},
        {"//a", false},
        {"/a//b", false},
        {"/./a", false},
        {"/a/.", false},
        {"/../etc/passwd", false},
        {"/a/../b", false},
        {"/a\\b", false},
        {"/..\\..\\windows", false},
        {std::string("/a\0b", 4), false},
        {"/" + std::string(1023, 'x'), true},
        {"/" + std::string(1024, 'x'), false},
        {"/" + std::string(4094, 'x')
                   .replace(1000, 1, "/")
                   .replace(2000, 1, "/")
                   .replace(3000, 1, "/")
                   .replace(4000, 1, "/"),
         true},
        {"/" + std::string(4095, 'x')
                   .replace(1000, 1, "/")
                   .replace(2000, 1, "/")
                   .replace(3000, 1, "/")
                   .replace(4000, 1, "/"),
         false},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters of the path are printed, so a failing long case stays
        // readable.
        EXPECT_EQ(ViewPathProblem(c.path, EventPathRoot::Refuse) == nullptr, c.valid) << c.path.substr(0, 40);
    }
    // The bare root "/" is refused above but accepted when EventPathRoot::Allow is passed.
    EXPECT_EQ(ViewPathProblem("/", EventPathRoot::Allow), nullptr);
}

// ParentOf on a top-level path gives "/". AncestorsOf leaves out both the root and the path
// itself. IsBelow is strict and works segment by segment: "/ab" is not below "/a". RelativeTo
// keeps a leading slash, and relative to "/" the path is returned unchanged.
TEST(ViewPaths, Algebra) {
    EXPECT_EQ(ParentOf("/a"), "/");
    EXPECT_EQ(ParentOf("/a/b/c"), "/a/b");
    EXPECT_EQ(NameOf("/a/b.txt"), "b.txt");
    EXPECT_EQ(AncestorsOf("/a/b/c"), (std::vector<std::string>{"/a", "/a/b"}));
    EXPECT_TRUE(AncestorsOf("/a").empty());
    EXPECT_TRUE(IsBelow("/a/b", "/a"));
    EXPECT_FALSE(IsBelow("/ab", "/a"));
    EXPECT_FALSE(IsBelow("/a", "/a"));
    EXPECT_TRUE(IsBelow("/a", "/"));
    EXPECT_EQ(RelativeTo("/a/b/c", "/a"), "/b/c");
    EXPECT_EQ(RelativeTo("/a/b", "/"), "/a/b");
}

// A token is a positive decimal view id, a dash, and exactly 32 lowercase hex digits. The refusals
// cover a missing or non-numeric id, id 0, uppercase hex, 31 digits, and a traversal string of the
// right length.
TEST(ResumeTokens, ViewOfAToken) {
    uint64_t view = 0;
    EXPECT_TRUE(TokenView("12-0123456789abcdef0123456789abcdef", view));
    EXPECT_EQ(view, 12u);
    for (const char* bad : {"", "12", "-0123456789abcdef0123456789abcdef", "12-0123456789ABCDEF0123456789abcdef",
                            "12-0123456789abcdef0123456789abcde", "x2-0123456789abcdef0123456789abcdef",
                            "0-0123456789abcdef0123456789abcdef", "12-../../../../etc/passwd.........."}) {
        EXPECT_FALSE(TokenView(bad, view)) << bad;
    }
}

// Extension, prefix and name matching ignore case. Extension looks only at the last suffix, does
// not count a bare dot-name like ".txt", and never matches folders; "*" matches even a file with
// no extension. A prefix must end at a segment boundary and also matches the folder itself. Name
// compares only the last component.
TEST(PullConditions, Matching) {
    auto file = [](uint64_t size) {
        Entry e;
        e.size = size;
        return e;
    };
    Entry folder;
    folder.is_dir = true;
    struct Case {
        PullCondition::Kind kind;
        std::string text;
        const Entry entry;
        std::string path;
        bool match;
    };
    const std::vector<Case> cases = {
        {PullCondition::Extension, "txt", file(1), "/a/b.TXT", true},
        {PullCondition::Extension, "txt", file(1), "/a/b.txt.gz", false},
        {PullCondition::Extension, "txt", file(1), "/a/.txt", false},
        {PullCondition::Extension, "txt", folder, "/a.txt", false},
        {PullCondition::Extension, "*", file(1), "/noext", true},
        {PullCondition::Prefix, "/Docs", file(1), "/docs/a", true},
        {PullCondition::Prefix, "/Docs", folder, "/docs", true},
        {PullCondition::Prefix, "/Docs", file(1), "/docsx/a", false},
        {PullCondition::Name, "Thumbs.db", file(1), "/x/thumbs.db", true},
        {PullCondition::Name, "Thumbs.db", file(1), "/thumbs.db/x", false},
    };
    for (const Case& c : cases) {
        PullCondition condition;
        condition.kind = c.kind;
        condition.text = c.text;
        EXPECT_EQ(condition.Matches(c.entry, c.path), c.match) << c.text << " " << c.path;
    }
    // The size bounds are inclusive, so 10 and 20 match while 9 and 21 do not. A folder never
    // matches a size condition.
    PullCondition size;
    size.kind = PullCondition::Size;
    size.min_size = 10;
    size.max_size = 20;
    EXPECT_FALSE(size.Matches(file(9), "/a"));
    EXPECT_TRUE(size.Matches(file(10), "/a"));
    EXPECT_TRUE(size.Matches(file(20), "/a"));
    EXPECT_FALSE(size.Matches(file(21), "/a"));
    EXPECT_FALSE(size.Matches(folder, "/a"));
}

}  // namespace
}  // namespace tw_server
