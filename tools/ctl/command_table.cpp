/*
 * Holds the table of tidewell-ctl's commands and builds every help text from it. FindCommand looks
 * a name up in the table, and its pointer is what SetCurrentCommand stores and CurrentCommand
 * hands back. GlobalHelp walks the table in order, grouping entries under headings. CommandHelp
 * and ShortUsage format one entry's usage lines through usage_lines. The table is a function-local
 * static that is built once and never changed, so pointers into it stay valid until the process
 * exits.
 */
#include "command_table.h"

#include <vector>

#include "base/version.h"

namespace ctl {

namespace {

// The option names, without their leading dashes, that the "connection" entry accepts; its add and
// reload forms share this one set.
const std::set<std::string> kConnectionOptions = {
    "server", "token", "tls", "allow-untrusted", "server-name", "proxy", "proxy-user", "proxy-password", "tunnel",
};

// Built on the first call and kept until exit, so the pointers FindCommand returns into it never
// dangle. Each entry fills CommandSpec's fields in declaration order: name, group, summary, usage,
// help, options, needs_config. Table order is the order of the global help, and entries of one
// group must stay next to each other, or GlobalHelp prints that group's heading again. A usage
// string must not end with a newline, or usage_lines leaves a line of bare spaces.
const std::vector<CommandSpec>& commands() {
    // Only "probe" and "help" have needs_config false. "--verbose" appears in probe's help but not
    // in its options set because it is one of GlobalOptions. Every help text ends with a newline,
    // which CommandHelp relies on to put a blank line before its reminder.
    static const std::vector<CommandSpec> table = {
        {"init", "Getting started", "write a configuration (paths beside it, owner-only sockets)",
         "tidewell-ctl init [--config FILE]",
         "Writes a new configuration FILE, never over an existing one: the pid file, the log, the\n"
         "databases and the owner-only control and notice sockets go beside it, and it names the system\n"
         "filter installed with tidewell-ctl. Without --config or $TIDEWELL_CONFIG it is written to the\n"
         "default place, whose folder is made.\n",
         {}, true},
        {"start", "Getting started", "start the daemon and print its notices",
         "tidewell-ctl start [--daemon PROGRAM] [--background]",
         "Starts tidewell-daemon on the configuration, waits until it listens, links it and adds again the\n"
         "connections and sessions set up before (resuming those that ran), then prints one line per\n"
         "notice until the daemon exits. Ctrl-C, SIGTERM or \"tidewell-ctl stop\" stop it in order.\n"
         "\n"
         "  --daemon PROGRAM   the daemon to run (default: tidewell-daemon beside tidewell-ctl)\n"
         "  --background       detach: the notices and the output go to the daemon's log; returns once\n"
         "                     the daemon answers on its control socket, or says why it did not come up\n",
         {"daemon", "background"}, true},
        {"sync", "Getting started", "sync a folder with a server (link, connection, session, resume)",
         "tidewell-ctl sync FOLDER --server HOST:PORT --token TOKEN [--view N] [--tls]",
         "The one-line way in: checks that the server admits the token to the view (as \"probe\" does) and\n"
         "stops with the reason, setting nothing up, when it does not; then links the daemon unless it is\n"
         "linked, sets up a connection to the server (or takes the one set up before for the same server,\n"
         "with the token given), adds a session for FOLDER with the defaults unless FOLDER syncs with that\n"
         "view already, and resumes it, saying what it did at each step. Run it again with a new token to\n"
         "give the connection that token.\n"
         "\n"
         "  --server HOST:PORT  the sync server\n"
         "  --token TOKEN       the login session token the server admits\n"
         "  --view N            the server view to sync with (default 1)\n"
         "  --tls               talk TLS to the server\n",
         {"server", "token", "view", "tls"}, true},
        {"status", "Getting started", "sessions, connections, transfers and set-aside items",
         "tidewell-ctl status [--watch [--interval SECONDS] [--count N]]",
         "Shows the daemon's sessions, connections and transfers, with the folders and servers of the\n"
         "setup.\n"
         "\n"
         "  --watch             draw it again every interval until Ctrl-C\n"
         "  --interval SECONDS  between two screens (default 1)\n"
         "  --count N           stop after N screens\n",
         {"watch", "interval", "count"}, true},
        {"connection", "Connections and sessions", "add, reload or remove a server connection",
         "tidewell-ctl connection add ID --server HOST:PORT --token TOKEN [--tls] [--allow-untrusted]\n"
         "                            [--server-name NAME] [--proxy HOST:PORT [--proxy-user U --proxy-password P]]\n"
         "                            [--tunnel HOST:PORT]\n"
         "tidewell-ctl connection reload ID [the options of add]\n"
         "tidewell-ctl connection remove [ID]",
         "Sets up the daemon's connections to servers, kept in the setup beside the configuration so that\n"
         "\"start\" adds them again. \"reload\" changes the options given and keeps the others; \"remove\"\n"
         "without an ID removes every connection (their sessions stay).\n"
         "\n"
         "  --server HOST:PORT        the sync server\n"
         "  --token TOKEN             the login session token the server admits\n"
         "  --tls                     talk TLS to the server\n"
         "  --allow-untrusted         accept a certificate that does not verify\n"
         "  --server-name NAME        the name the certificate must carry (default: the server's)\n"
         "  --proxy HOST:PORT         through an HTTP proxy, with --proxy-user U --proxy-password P\n"
         "  --tunnel HOST:PORT        through the relay tunnel\n",
         kConnectionOptions, true},
        {"session", "Connections and sessions", "add, reload, remove, pause or resume a session",
         "tidewell-ctl session add ID --connection ID --folder DIR [--view N] [--config-dir DIR] [--node N]\n"
         "                         [--remote-path PATH] [--recursive yes|no] [--read-only yes|no] [--sync-mode]\n"
         "                         [--perm-mode sync-all|domain-only|exec-bit-only]\n"
         "tidewell-ctl session reload ID [--read-only yes|no] [--recursive yes|no] [--reload-filter]\n"
         "tidewell-ctl session remove [ID]\n"
         "tidewell-ctl session pause|resume [ID] [--connection ID]",
         "Sets up the daemon's sessions (a local folder synced with a server view), kept in the setup\n"
         "beside the configuration so that \"start\" adds them again. A new session starts paused. Without\n"
         "an ID, \"remove\" removes every session; \"pause\" and \"resume\" take every session, or with\n"
         "--connection those of one connection.\n"
         "\n"
         "  --connection ID           the connection the session uses\n"
         "  --folder DIR              the local folder (it must exist and not nest with another session's)\n"
         "  --view N                  the server view (default 1)\n"
         "  --config-dir DIR          the session's own folder (default FILE.sessions/ID), with its filters\n"
         "  --node N                  the view's node (default: the view id)\n"
         "  --remote-path PATH        the folder of the view to sync (default /)\n"
         "  --recursive yes|no        sub-folders too (default yes)\n"
         "  --read-only yes|no        download only (default no)\n"
         "  --sync-mode               the session's sync mode flag\n"
         "  --perm-mode MODE          which permission bits travel (default sync-all)\n"
         "  --reload-filter           read the session's filter files again\n",
         {"connection", "folder", "view", "config-dir", "node", "remote-path", "recursive", "read-only", "sync-mode",
          "perm-mode", "reload-filter"},
         true},
        {"event", "Connections and sessions", "queue an upload or a removal in a session",
         "tidewell-ctl event add SESSION upload|remove PATH [--dir]",
         "Queues one local event in a session, as if PATH (relative to the session's folder, starting\n"
         "with /) had changed or gone.\n"
         "\n"
         "  --dir   PATH is a folder\n",
         {"dir"}, true},
        {"retry", "Connections and sessions", "try the set-aside items again now",
         "tidewell-ctl retry [SESSION]",
         "An item that failed the same way again and again (a name the file system or the server refuses,\n"
         "a file without permission) is set aside so that everything else keeps flowing; \"status\" lists\n"
         "such items with their reasons. They are tried again on their own now and then, when they change,\n"
         "and at a rescan; \"retry\" tries them again now, in SESSION or in every session.\n",
         {}, true},
        {"removals", "Connections and sessions", "confirm or reject removals held back as too many",
         "tidewell-ctl removals confirm|reject SESSION",
         "When the removals the server sends would remove at least mass_removal_share percent (default\n"
         "50) of a session's files and at least mass_removal_count files (default 1000), or every file of\n"
         "the session, nothing is deleted: the removals are held, \"status\" shows the session as held\n"
         "and the UI is told (\"mass_removal\"). Everything else keeps syncing.\n"
         "\n"
         "  confirm   carry the held removals out here\n"
         "  reject    this side wins: the held files are uploaded again, so the server gets them back\n",
         {}, true},
        {"conflicts", "Connections and sessions", "list the conflict copies beside their originals",
         "tidewell-ctl conflicts [SESSION]",
         "An entry changed on both sides, or whose name the server cannot hold, is moved aside under a\n"
         "conflict name, NAME_COMPUTER_Mon-DD-HHMMSS-YYYY_REASON[_N].EXT, and uploaded as new; nothing is\n"
         "merged or lost. \"conflicts\" walks the folder of SESSION, or of every session, and lists each\n"
         "such copy with the entry it was moved aside from, the reason (Conflict, TailCharacterConflict,\n"
         "WhiteSpaceConflict), the computer and the time. Reads the folders only: no daemon need run.\n",
         {}, true},
        {"recycle", "Connections and sessions", "list the recycled items, or put one back",
         "tidewell-ctl recycle list [SESSION]\n"
         "tidewell-ctl recycle restore PATH [--session N]",
         "An item that a removal on the server (or on another computer) takes from a session folder is\n"
         "moved into the session's recycle bin, kept for 30 minutes and then purged (a session added again,\n"
         "as \"start\" does, begins with an empty bin). \"recycle list\" shows the items of SESSION, or of\n"
         "every session, by the paths they had, with the time they were recycled and their size (a\n"
         "folder's: the files in it). \"recycle restore\" puts the newest item from PATH back (a path in\n"
         "the session folder: /docs/report.txt, or the full path); when PATH is taken now it goes beside\n"
         "it as NAME (restored).EXT, never over it. It then syncs as a local change: it is uploaded again.\n"
         "\n"
         "  --session N   the session whose bin holds PATH (needed when several do)\n",
         {"session"}, true},
        {"link", "The daemon itself", "open the daemon's databases and start its tasks", "tidewell-ctl link",
         "Links the daemon: opens its databases, loads the system filter and starts its tasks. Prints the\n"
         "daemon's reply as JSON.\n",
         {}, true},
        {"unlink", "The daemon itself", "stop the daemon's tasks and close its databases", "tidewell-ctl unlink",
         "Unlinks the daemon: stops its tasks and closes its databases; sessions and connections are\n"
         "dropped from the daemon (the setup keeps them). Prints the daemon's reply as JSON.\n",
         {}, true},
        {"stop", "The daemon itself", "stop the daemon and wait until it has exited", "tidewell-ctl stop",
         "Stops the daemon in order and waits until it has exited.\n", {}, true},
        {"send", "The daemon itself", "send one raw control request", "tidewell-ctl send JSON",
         "Sends one control request, a JSON object such as {\"action\": \"get_status\"}, and prints the\n"
         "daemon's reply as JSON.\n",
         {}, true},
        {"probe", "Before linking", "test a connection to a server (no daemon, no configuration)",
         "tidewell-ctl probe --server HOST:PORT --token TOKEN [--view N] [--tls] [--allow-untrusted]\n"
         "                   [--ca FILE] [--proxy HOST:PORT [--proxy-user U --proxy-password P\n"
         "                   --proxy-domain D]] [--tunnel HOST:PORT]",
         "Opens one channel to the server by the route the daemon would take (directly, through an HTTP\n"
         "proxy, through the relay tunnel, or both), runs the session handshake and reports what it found.\n"
         "Needs no daemon and no configuration.\n"
         "\n"
         "  --server HOST:PORT    the sync server\n"
         "  --token TOKEN         the login session token\n"
         "  --view N              the view to be admitted to (default 1)\n"
         "  --tls                 talk TLS; --allow-untrusted accepts a certificate that does not verify\n"
         "  --ca FILE             trust the authorities in FILE instead of the system's\n"
         "  --proxy HOST:PORT     through an HTTP proxy (--proxy-user, --proxy-password, --proxy-domain)\n"
         "  --tunnel HOST:PORT    through the relay tunnel\n"
         "  --verbose             show each step\n",
         {"server", "token", "view", "tls", "allow-untrusted", "ca", "proxy", "proxy-user", "proxy-password",
          "proxy-domain", "tunnel"},
         false},
        {"help", "Help", "the help of the program or of one command", "tidewell-ctl help [COMMAND]",
         "Prints the help of COMMAND, or of the program.\n", {}, false},
    };
    // Callers get a reference to the one static table, never a copy.
    return table;
}

// Points into the table once SetCurrentCommand has been called, and is nullptr until then.
const CommandSpec* g_current = nullptr;

// The usage lines with "usage: " before the first and the others aligned.
std::string usage_lines(const char* usage) {
    // "usage: " is seven characters, so the seven spaces added after each newline line the later
    // forms up under the first. Example: "a\nb" becomes "usage: a\n       b\n".
    std::string text = "usage: ";
    for (const char* p = usage; *p; ++p) {
        text += *p;
        // The indent is added after every newline, including a trailing one, which is why the
        // usage strings in the table end without '\n'.
        if (*p == '\n') text += "       ";
    }
    // The final newline lets callers append the next line straight on.
    return text + "\n";
}

}  // namespace

// A linear, case-sensitive scan of the table for an exact name. An unknown or empty name gives
// nullptr, and "help" is found like any other command.
const CommandSpec* FindCommand(const std::string& name) {
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// Names without leading dashes, like the per-command sets; a command accepts these together with
// its own CommandSpec::options.
const std::set<std::string>& GlobalOptions() {
    static const std::set<std::string> options = {"config", "json", "verbose"};
    return options;
}

// Builds the text from the usage block, a one-line description, the commands grouped under their
// headings in table order, and the block of global options.
std::string GlobalHelp() {
    std::string text = usage_lines("tidewell-ctl COMMAND [ARGUMENTS] [OPTIONS]\ntidewell-ctl COMMAND --help\ntidewell-ctl --version");
    text += "\nDrives tidewell-daemon, the Tidewell sync daemon, over its control socket.\n";
    // Starts empty, and every entry has a non-empty group, so the first entry always opens a
    // heading.
    std::string group;
    for (const CommandSpec& c : commands()) {
        // A heading is printed only when the group differs from the previous entry's, so it
        // depends on each group being contiguous in the table.
        if (group != c.group) {
            group = c.group;
            text += "\n" + group + ":\n";
        }
        std::string name = c.name;
        // Pads each name to 12 characters so the summaries start in one column: "init" (4) gets 8
        // spaces and "connection" (10) gets 2. A name of 12 characters or more would get a single
        // space, but none in the table is that long.
        text += "  " + name + std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') + c.summary + "\n";
    }
    // TIDEWELL_VERSION must expand to a string literal, because it is joined to the text around it
    // by adjacent-literal concatenation at compile time.
    text +=
        "\n"
        "Options of every command (before or after it):\n"
        "  --config FILE   the configuration; default $TIDEWELL_CONFIG, else\n"
        "                  $XDG_CONFIG_HOME/tidewell/tidewell.conf or ~/.config/tidewell/tidewell.conf\n"
        "  --json          replies and notices as JSON lines, for scripts\n"
        "  --verbose       the library's own log lines too\n"
        "  -h, --help      this help; with a command, that command's\n"
        "  --version       the version (" TIDEWELL_VERSION ")\n";
    return text;
}

// The help text already ends with '\n', so the leading "\n" of the reminder leaves one blank line
// before it.
std::string CommandHelp(const CommandSpec& command) {
    return usage_lines(command.usage) + "\n" + command.help +
           "\nOptions of every command: --config FILE, --json, --verbose (tidewell-ctl --help tells more).\n";
}

// For a null command it gives the program's one-line usage and a pointer to --help. Otherwise it
// gives that command's usage and its own --help line, e.g. for "event": "usage: tidewell-ctl event
// add SESSION upload|remove PATH [--dir]" followed by "tidewell-ctl event --help tells more.".
std::string ShortUsage(const CommandSpec* command) {
    if (!command) return usage_lines("tidewell-ctl COMMAND [ARGUMENTS] [OPTIONS]") + "tidewell-ctl --help lists the commands.\n";
    return usage_lines(command->usage) + "tidewell-ctl " + command->name + " --help tells more.\n";
}

// Stores the pointer only, with no copy, so it must point at something that outlives its use;
// entries from FindCommand do.
void SetCurrentCommand(const CommandSpec* command) {
    g_current = command;
}

// nullptr until SetCurrentCommand is called, and ShortUsage then falls back to the program's
// usage.
const CommandSpec* CurrentCommand() {
    return g_current;
}

}  // namespace ctl
