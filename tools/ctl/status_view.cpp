/*
 * Turns a daemon status reply into text blocks. StatusScreen walks the session, connection, worker
 * and set-aside lists and hands each entry to a line builder. The session and connection lines
 * look up the saved setup by id for the folder, view and server, and fall back to other text when
 * the setup has no such id. HumanBytes, RoughDuration, TransferSummary and ProgressBar format the
 * figures used by those lines. The builders treat an empty string or a zero figure as absent and
 * leave that part out.
 */
#include "status_view.h"

#include <cstdio>
#include <ctime>

namespace ctl {

namespace {

// "2026-12-13 21:30:05" in local time.
std::string LocalTime(int64_t when) {
    // localtime_r writes into the caller's struct, so the result does not depend on shared static
    // storage; the 19-character form fits the 32-byte buffer.
    time_t t = static_cast<time_t>(when);
    struct tm parts {};
    localtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Never truncates: a text longer than the width pushes the following column to the right instead.
std::string pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string session_line(const PObject& s, SavedSetup& setup) {
    uint64_t id = s["session_id"].asUInt64();
    // The judged state where the daemon gives one; the plain status of an
    // older daemon otherwise.
    std::string status = s["state"].asString().str();
    // Falls back only when "state" reads as an empty string.
    if (status.empty()) status = s["status"].asString().str();
    uint64_t pending = s["unfinished_files"].asUInt64();
    // Example: state "syncing" with 4 unfinished files becomes "syncing (4 left)", which
    // pad(status, 22) then widens to 22 characters.
    if (status == "syncing") status += " (" + std::to_string(pending) + " left)";
    std::string where = "(not set up by tidewell-ctl)";
    if (const SessionSetup* setup_entry = setup.FindSession(id))
        where = setup_entry->folder + "  <->  view " + std::to_string(setup_entry->view) + " " +
                setup_entry->remote_path;
    std::string line = "  " + pad("#" + std::to_string(id), 6) +
                       pad("connection " + std::to_string(s["connection_id"].asUInt64()), 15) + pad(status, 22) + where +
                       "\n";
    std::string reason = s["reason"].asString().str();
    if (!reason.empty()) line += "      " + reason + "\n";
    int64_t last = s["last_uptodate"].asInt64();
    // rfind with position 0 is a prefix test, so the last up-to-date time is shown only for a
    // positive time and a status that does not begin with "uptodate".
    if (last > 0 && status.rfind("uptodate", 0) != 0) line += "      last up to date " + LocalTime(last) + "\n";
    const std::string progress = TransferSummary(s);
    if (!progress.empty()) line += "      " + progress + "\n";
    const uint64_t skipped = s["skipped"].asUInt64();
    if (skipped != 0)
        line += "      " + std::to_string(skipped) + (skipped == 1 ? " entry" : " entries") +
                " skipped (links, special files or names that are not valid UTF-8; the log names them)\n";
    return line;
}

std::string connection_line(const PObject& c, SavedSetup& setup) {
    uint64_t id = c["connection_id"].asUInt64();
    std::string where;
    if (const ConnectionSetup* setup_entry = setup.FindConnection(id))
        where = setup_entry->server + ":" + std::to_string(setup_entry->port) + (setup_entry->tls ? " (TLS)" : "");
    std::string features;
    // Feature names are joined with ", ", with no separator before the first one.
    for (const PObject& name : c["features"].asArray()) features += (features.empty() ? "" : ", ") + name.asString().str();
    if (!features.empty()) where += (where.empty() ? "" : "  ") + std::string("features: ") + features;
    std::string line = "  " + pad("#" + std::to_string(id), 6) + pad(c["status"].asString().str(), 15) + where + "\n";
    std::string reason = c["reason"].asString().str();
    if (!reason.empty()) {
        int64_t since = c["since"].asInt64();
        // The "since" time is appended only when it is positive.
        line += "      " + reason + (since > 0 ? ", since " + LocalTime(since) : "") + "\n";
    }
    return line;
}

std::string worker_line(const PObject& w) {
    const std::string status = w["status"].asString().str();
    std::string line = "  " + pad(status, 12) + pad("session " + std::to_string(w["session_id"].asUInt64()), 12) +
                       w["path"].asString().str() + "\n";
    // Hashing and verifying read the disk: no bytes move, there is no bar.
    if (status == "hashing" || status == "verifying") return line;
    return line + "      " + ProgressBar(w["progress"].asUInt64(), w["total_size"].asUInt64()) + "\n";
}

std::string set_aside_line(const PObject& a) {
    // Any side other than "server" is reported as a local change.
    std::string what = a["side"].asString().str() == "server" ? "server change" : "local change";
    return "  " + pad("session " + std::to_string(a["session_id"].asUInt64()), 12) + a["path"].asString().str() +
           (a["is_dir"].asUInt64() != 0 ? "/" : "") + "\n      " + what + ": " + a["reason"].asString().str() + " (code " +
           std::to_string(a["code"].asInt64()) + ", " + std::to_string(a["failures"].asUInt64()) + " failures)\n";
}

}  // namespace

std::string HumanBytes(uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Below 1024 the count is printed exactly. Above it, the value is divided by 1024 until it is
    // under 1024 or has reached EiB (index 6), so the index stays inside `units`. Example: 1536
    // becomes 1.5 KiB, and 10485760 becomes 10.0 MiB.
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string RoughDuration(uint64_t seconds) {
    if (seconds < 90) return std::to_string(seconds) + " s";
    // Adding 30 rounds to the nearest minute: 600 gives 10 min, and up to 5399 s the result stays
    // in minutes. Example: 9000 gives 150 minutes, printed as "2 h 30 min".
    if (seconds < 90 * 60) return std::to_string((seconds + 30) / 60) + " min";
    const uint64_t minutes = (seconds + 30) / 60;
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string TransferSummary(const PObject& s) {
    std::string now;
    const uint64_t files = s["unfinished_files"].asUInt64();
    const uint64_t left = s["bytes_left"].asUInt64();
    const uint64_t speed = s["speed"].asUInt64();
    const uint64_t seconds = s["seconds_left"].asUInt64();
    auto add = [&now](const std::string& part) { now += (now.empty() ? "" : ", ") + part; };
    // The speed is that of the last seconds: once nothing is left to move
    // it describes what is over, and a session up to date is not "syncing".
    if (files != 0 || left != 0) {
        add("syncing " + std::to_string(files) + (files == 1 ? " file" : " files"));
        if (left != 0) add(HumanBytes(left) + " left");
        if (speed != 0) add(HumanBytes(speed) + "/s");
        if (left != 0 && seconds != 0) add("about " + RoughDuration(seconds) + " left");
    }
    const uint64_t synced = s["files_synced"].asUInt64();
    if (synced != 0) {
        const std::string done = std::to_string(synced) + (synced == 1 ? " file" : " files") + " (" +
                                 HumanBytes(s["bytes_synced"].asUInt64()) + ") synced since the daemon started";
        // The since-start part is joined with "; " so it stays apart from the comma-separated
        // syncing figures.
        now += now.empty() ? done : "; " + done;
    }
    return now;
}

std::string ProgressBar(uint64_t done, uint64_t total, int width) {
    // Without a total the bar cannot be scaled, so it is all '?' and shows only the bytes done.
    if (total == 0) return "[" + std::string(static_cast<size_t>(width), '?') + "]  " + HumanBytes(done);
    // Clamping keeps `filled` at most `width` and the percentage at most 100, so width - filled is
    // never negative.
    if (done > total) done = total;
    // In long double: done * width would overflow 64 bits for huge files.
    long double fraction = static_cast<long double>(done) / static_cast<long double>(total);
    // Both values are truncated. Example: 3.5 MiB of 10 MiB gives a fraction of 0.35, so 8 of 24
    // cells are filled and the label reads 35%.
    int filled = static_cast<int>(fraction * width);
    int percent = static_cast<int>(fraction * 100);
    char pct[8];
    // "%3d%%" right-aligns the number in four characters, and even "100%" fits the 8-byte buffer.
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
           "] " + pct + "  " + HumanBytes(done) + " of " + HumanBytes(total);
}

std::string StatusScreen(const PObject& status, SavedSetup& setup) {
    std::string out = "Sessions\n";
    const PObject& sessions = status["session_list"];
    // An empty list still prints its heading, followed by "none".
    if (sessions.asArray().empty()) out += "  none\n";
    for (const PObject& s : sessions.asArray()) out += session_line(s, setup);
    out += "Connections\n";
    const PObject& connections = status["connection_list"];
    if (connections.asArray().empty()) out += "  none\n";
    for (const PObject& c : connections.asArray()) out += connection_line(c, setup);
    out += "Transfers\n";
    const PObject& workers = status["worker_list"];
    if (workers.asArray().empty()) out += "  none\n";
    for (const PObject& w : workers.asArray()) out += worker_line(w);
    // Shown only when there are any: "tidewell-ctl retry" tries them again.
    const PObject& set_aside = status["set_aside_list"];
    if (!set_aside.asArray().empty()) {
        out += "Set aside (tidewell-ctl retry tries them again)\n";
        for (const PObject& a : set_aside.asArray()) out += set_aside_line(a);
    }
    return out;
}

}  // namespace ctl
