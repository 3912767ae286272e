/*
 * Turns one daemon notification into a single line of text, choosing the wording by its "notify"
 * field. Each known kind reads the fields it needs; item formats the session and path part shared
 * by the file notices, and code_text formats an error code with its description. A kind not
 * handled here, or an "error" without either id, is shown as its JSON.
 */
#include "notice_text.h"

#include "json_convert.h"
#include "net/error_codes.h"

namespace ctl {

namespace {

// The code is narrowed to int for GetErrorString and printed as the number followed by its
// description in parentheses.
std::string code_text(const PObject& code) {
    int value = static_cast<int>(code.asInt64());
    return std::to_string(value) + " (" + GetErrorString(value) + ")";
}

std::string item(const PObject& n) {
    // Reads the session id and path from the notice, so every file notice must carry "session_id",
    // "is_dir" and "path".
    std::string kind = n["is_dir"].asBool() ? "folder" : "file";
    return "session " + std::to_string(n["session_id"].asUInt64()) + ", " + kind + " " + n["path"].asString().str();
}

}  // namespace

std::string NoticeText(const PObject& n) {
    std::string notify = n["notify"].asString().str();
    if (notify == "syncing_file") return "syncing: " + item(n);
    if (notify == "recent_file") return "synced: " + item(n);
    if (notify == "readonly_file") return "read-only: " + item(n);
    if (notify == "locked_file") {
        const PObject& error = n["error"];
        return "locked: " + item(n) + ": " + error["reason"].asString().str() + ", error " + code_text(error["code"]);
    }
    // The two "error" notices are told apart by which id is present; the connection form is
    // checked first, so a notice with both ids is worded as a connection error. The other id is
    // read from "sess_id" or "conn_id", not the longer names.
    if (notify == "error" && n.hasMember("connection_id"))
        return "connection error: connection " + std::to_string(n["connection_id"].asUInt64()) + " (session " +
               std::to_string(n["sess_id"].asUInt64()) + "): error " + code_text(n["error_type"]);
    if (notify == "error" && n.hasMember("session_id"))
        return "session error: session " + std::to_string(n["session_id"].asUInt64()) + " (connection " +
               std::to_string(n["conn_id"].asUInt64()) + "): error " + code_text(n["error_type"]);
    if (notify == "server_restored")
        return "server restored: session " + std::to_string(n["session_id"].asUInt64()) + ": the server's changes end at " +
               std::to_string(n["server_sync_id"].asUInt64()) + ", before this session's " +
               std::to_string(n["sync_id"].asUInt64()) + "; pulling everything again and merging both sides";
    if (notify == "watch_limit")
        return "watch limit: session " + std::to_string(n["session_id"].asUInt64()) + " has " +
               std::to_string(n["watched"].asUInt64()) + " folders watched, the others are rescanned; raise " +
               n["sysctl"].asString().str();
    // Every kind not matched above falls through to this line, including an "error" without either
    // id.
    return "notice: " + ToJson(n, true).dump();
}

}  // namespace ctl
