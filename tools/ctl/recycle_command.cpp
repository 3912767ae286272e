// "recycle list [SESSION]" and "recycle restore PATH [--session N]": the
// items a server removal moved into the sessions' recycle bins, by the
// paths they had, and one put back. The daemon does both ("list_recycled",
// "restore_recycled"); the setup only lends the session folders to the text.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <map>

#include "commands.h"
#include "daemon_client.h"
#include "json_convert.h"
#include "status_view.h"

namespace ctl {

namespace {

// Formats seconds since the epoch as local "YYYY-MM-DD HH:MM:SS". If localtime_r or strftime
// fails, it falls back to the plain number of seconds, so a bad timestamp still prints something.
std::string time_text(uint64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    char text[32];
    if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

// Builds one indented listing line. It shows the original path, or the bin name when the daemon
// has no path. A folder adds a trailing "/" and its file count, then comes the size and the
// recycle time: one file reads "  PATH/  folder, 1 file, SIZE, recycled TIME".
std::string describe(const PObject& item) {
    const bool is_dir = item["is_dir"].asUInt64() != 0;
    const std::string path = item["path"].asString().str();
    std::string text = "  ";
    text += path.empty() ? "(path unknown, in the bin as " + item["name"].asString().str() + ")" : path;
    if (is_dir) {
        const uint64_t files = item["files"].asUInt64();
        text += "/  folder, " + std::to_string(files) + (files == 1 ? " file, " : " files, ");
    } else {
        text += "  ";
    }
    return text + HumanBytes(item["size"].asUInt64()) + ", recycled " + time_text(item["time"].asUInt64());
}

// The session folders of the setup, by id (none when it cannot be read).
std::map<uint64_t, std::string> session_folders(const Options& o) {
    std::map<uint64_t, std::string> folders;
    SavedSetup setup;
    std::string error;
    // A setup that cannot be loaded is not an error here. The map stays empty, and the listings
    // leave out folder names and local paths.
    if (setup.Load(o.config, error))
        for (const SessionSetup& s : setup.sessions) folders[s.id] = s.folder;
    return folders;
}

int list(const Options& o) {
    // args[0] is "list" itself, so a second argument is the optional SESSION. An id of 0 (none
    // given) sends no session_id and lists every bin.
    if (o.args.size() > 2) return UsageError("recycle list takes at most a SESSION");
    uint64_t id = 0;
    if (o.args.size() == 2 && !ParseId(o.args[1], "session", id)) return 2;
    PObject msg;
    msg["action"] = "list_recycled";
    if (id != 0) msg["session_id"] = id;
    PObject reply;
    if (call(o.config, msg, reply) != 0) return 1;
    // "Invalid session." is only reworded when a specific session was asked for; any other daemon
    // error is passed on in its own words.
    if (reply.hasMember("error")) {
        fail(id != 0 && reply["error"].asString() == "Invalid session."
                 ? "the daemon has no session " + std::to_string(id)
                 : "the daemon refused: " + reply["error"].asString().str());
        return 1;
    }
    const std::map<uint64_t, std::string> folders = session_folders(o);
    const PObject::vector& items = reply["recycled_list"].asArray();
    if (o.json) {
        Json all = Json::array();
        for (const PObject& item : items) {
            // Each item is passed through, but is_dir becomes a real boolean. local_path (session
            // folder followed by the recorded path) is added only when both the folder and the
            // path are known.
            Json j = ToJson(item);
            j["is_dir"] = item["is_dir"].asUInt64() != 0;
            auto folder = folders.find(item["session_id"].asUInt64());
            const std::string path = item["path"].asString().str();
            if (folder != folders.end() && !path.empty()) j["local_path"] = folder->second + path;
            all.push_back(j);
        }
        Json j = Json::object();
        j["recycled"] = all;
        std::printf("%s\n", j.dump().c_str());
        return 0;
    }
    if (items.empty()) {
        std::printf(id != 0 ? "session %llu: the recycle bin is empty\n" : "the recycle bins are empty\n",
                    static_cast<unsigned long long>(id));
        return 0;
    }
    // The daemon lists each session's items together.
    uint64_t current = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const uint64_t session = items[i]["session_id"].asUInt64();
        // A change of session_id starts a new group. Its header count comes from scanning forward
        // while the id stays the same, so ids 3, 3, 5 give "session 3: 2 recycled items" and then
        // "session 5: 1 recycled item".
        if (session != current) {
            current = session;
            size_t count = 0;
            for (size_t k = i; k < items.size() && items[k]["session_id"].asUInt64() == session; ++k) ++count;
            auto folder = folders.find(session);
            std::printf("session %llu%s: %zu recycled %s\n", static_cast<unsigned long long>(session),
                        folder == folders.end() ? "" : (": " + folder->second).c_str(), count,
                        count == 1 ? "item" : "items");
        }
        std::printf("%s\n", describe(items[i]).c_str());
    }
    return 0;
}

// A PATH the user typed: relative to the current folder when that lies in
// a session folder of the setup (so "report.txt" there means that file),
// else as the daemon takes it (a path below the session folder).
std::string path_to_send(const Options& o, const std::string& path) {
    // Absolute paths go to the daemon untouched. If getcwd fails, the text is sent as typed.
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    const std::string here = std::string(cwd) + "/" + path;
    for (const auto& [id, folder] : session_folders(o))
        if (here.compare(0, folder.size() + 1, folder + "/") == 0) return here;
    return path;
}

int restore(const Options& o) {
    if (o.args.size() != 2) return UsageError("recycle restore takes one PATH");
    uint64_t id = 0;
    if (o.has("session") && !ParseId(o.value("session"), "session", id)) return 2;
    const std::string path = o.args[1];
    PObject msg;
    msg["action"] = "restore_recycled";
    msg["path"] = ustring(path_to_send(o, path));
    if (id != 0) msg["session_id"] = id;
    PObject reply;
    if (call(o.config, msg, reply) != 0) return 1;
    // In JSON mode the reply is printed before the error check, so a failed restore still prints
    // its JSON, then reports the failure and exits 1.
    if (o.json) std::printf("%s\n", ToJson(reply).dump().c_str());
    if (reply.hasMember("error")) {
        const std::string error = reply["error"].asString().str();
        fail(id != 0 && error == "Invalid session." ? "the daemon has no session " + std::to_string(id)
                                                    : "cannot restore " + path + ": " + error);
        return 1;
    }
    if (o.json) return 0;
    const uint64_t session = reply["session_id"].asUInt64();
    const std::string origin = reply["path"].asString().str();
    const std::string restored_to = reply["restored_to"].asString().str();
    const std::map<uint64_t, std::string> folders = session_folders(o);
    auto folder = folders.find(session);
    // The daemon's restored_to is appended to the session's local folder when the setup knows that
    // folder; otherwise it is shown bare.
    const std::string where = folder == folders.end() ? restored_to : folder->second + restored_to;
    // A nonzero renamed means the original path was taken, so the item came back beside it under
    // another name; the message names both.
    if (reply["renamed"].asUInt64() != 0) {
        std::printf("restored %s of session %llu beside it, as %s: %s is taken\n", origin.c_str(),
                    static_cast<unsigned long long>(session), where.c_str(), origin.c_str());
    } else {
        std::printf("restored %s of session %llu: %s\n", origin.c_str(), static_cast<unsigned long long>(session),
                    where.c_str());
    }
    return 0;
}

}  // namespace

int CmdRecycle(const Options& o) {
    const std::string sub = o.args.empty() ? "" : o.args[0];
    if (sub == "list") {
        // list takes its session as a positional argument, so --session is refused rather than
        // ignored.
        if (o.has("session")) return UsageError("recycle list takes the SESSION as its argument, not --session");
        return list(o);
    }
    if (sub == "restore") return restore(o);
    return UsageError(sub.empty() ? "recycle needs list or restore" : "unknown recycle command " + sub);
}

}  // namespace ctl
