// tidewell-ctl: drives tidewell-daemon from the command line, standing in for
// the UI process. The commands are listed in command_table.cpp; each is one
// function of commands.h.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/version.h"
#include "commands.h"
#include "daemon_client.h"
#include "json_convert.h"
#include "options.h"
#include "probe.h"

namespace {

// The library modules log their own view of a failure (a peer closing, a
// refused connection) at warning level; the tool reports failures in its own
// words, so their lines are shown only with --verbose.
void quiet_library_logs() {
    int fd = memfd_create("tidewell-ctl-levels", MFD_CLOEXEC);
    if (fd < 0) return;
    static const char levels[] =
        "channel_debug = 2\nstream = 2\nipc = 2\nclient_debug = 2\nchannel_ui_debug = 2\nconnection_debug = 2\n"
        "syncer_debug = 2\n";
    if (write(fd, levels, sizeof(levels) - 1) == static_cast<ssize_t>(sizeof(levels) - 1))
        Logger::Initialize(Logger::STDERR_LOGGER, "", ustring("/proc/self/fd/" + std::to_string(fd)), 50);
    close(fd);
}

int send_json(const ctl::Options& o) {
    if (o.args.size() != 1) return ctl::UsageError("send takes one JSON request");
    ctl::Json j = ctl::Json::parse(o.args[0], nullptr, false);
    if (j.is_discarded()) {
        ctl::fail("the request is not valid JSON: " + o.args[0]);
        return 2;
    }
    if (!j.is_object()) {
        ctl::fail("a request is a JSON object, such as {\"action\": \"link\"}");
        return 2;
    }
    PObject msg;
    std::string error;
    if (!ctl::FromJson(j, msg, error)) {
        ctl::fail(error);
        return 2;
    }
    return ctl::CmdSend(o, msg);
}

// probe reads its own options: those of the command line but the ones it
// has no use for (every command takes them).
int run_probe(const ctl::Options& o) {
    std::vector<std::string> args;
    for (size_t i = 0; i < o.raw.size(); ++i) {
        const std::string& a = o.raw[i];
        if (a == "--config") {
            ++i;
        } else if (a.rfind("--config=", 0) != 0 && a != "--json") {
            args.push_back(a);
        }
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ProbeOptions probe;
    std::string error;
    if (ParseProbeOptions(static_cast<int>(args.size()), argv.data(), probe, error) != 0)
        return ctl::UsageError(error);
    if (!probe.verbose) quiet_library_logs();
    return RunProbe(probe, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    ctl::Options o;
    std::string error;
    ctl::ParseResult parsed = ctl::ParseOptions(argc, argv, o, error);
    ctl::SetCurrentCommand(o.spec);
    switch (parsed) {
        case ctl::ParseResult::kHelp:
            std::fputs(o.spec ? ctl::CommandHelp(*o.spec).c_str() : ctl::UsageText(), stdout);
            return 0;
        case ctl::ParseResult::kVersion:
            std::printf("tidewell-ctl %s\n", TIDEWELL_VERSION);
            return 0;
        case ctl::ParseResult::kError:
            return ctl::UsageError(error);
        case ctl::ParseResult::kOk:
            break;
    }
    // The probe needs no daemon and no configuration.
    if (o.command == "probe") return run_probe(o);
    if (!o.verbose) quiet_library_logs();

    const std::string& c = o.command;
    if (c == "init") return ctl::CmdInit(o);
    if (!ctl::CheckConfig(o)) return 1;
    if (c == "start") {
        if (!o.args.empty()) return ctl::UsageError("start takes no arguments besides its options");
        return o.flag("background") ? ctl::CmdStartInBackground(o) : ctl::CmdStart(o);
    }
    if (c == "send") return send_json(o);
    if (c == "link" || c == "unlink" || c == "stop") {
        if (!o.args.empty()) return ctl::UsageError(c + " takes no arguments");
        PObject msg;
        msg["action"] = ustring(c);
        return ctl::CmdSend(o, msg);
    }
    if (c == "connection") return ctl::CmdConnection(o);
    if (c == "session") return ctl::CmdSession(o);
    if (c == "event") return ctl::CmdEvent(o);
    if (c == "retry") return ctl::CmdRetry(o);
    if (c == "removals") return ctl::CmdRemovals(o);
    if (c == "conflicts") return ctl::CmdConflicts(o);
    if (c == "recycle") return ctl::CmdRecycle(o);
    if (c == "status") return ctl::CmdStatus(o);
    if (c == "sync") return ctl::CmdSync(o);
    return ctl::UsageError("unknown command " + c);
}
