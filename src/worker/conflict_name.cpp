/*
 * Builds the names that moved-aside entries receive, and performs the moves. CandidateName
 * assembles a name from the path, computer, time text, reason and counter, using FitName and
 * Utf8Prefix to keep the last component within kMaxNameBytes. RenameToFirstFree walks the counters
 * through a no-replace rename function and stops at the first result that is not a clash.
 * DoConflictRename and DoWhiteSpaceConflictRename wrap it with logging and the `new_path` output.
 * The public renames differ only in the rename function they pass: one for plain full paths, one
 * for paths resolved under a RootedFs.
 */
#include "worker/conflict_name.h"

#include <cerrno>
#include <functional>
#include <string>

#include "base/logger.h"
#include "fs/file_op.h"
#include "fs/rooted_fs.h"
#include "net/error_codes.h"

namespace {

const char kComponent[] = "worker_debug";

// A no-replace rename: 0, FS_ERR_TARGET_EXISTS when something is at `to`,
// another negative result otherwise.
using RenameNoReplaceFn = std::function<int(const ustring& from, const ustring& to)>;

// Tries the candidates of `base` from counter 0 to kMaxCounter until one
// rename succeeds. 0 and `used` on success; the failing rename's result for
// anything but a clash; ERR_SYS when every candidate is taken.
int RenameToFirstFree(const ustring& from, const ustring& base, const ustring& client_name, const ustring& reason,
                      time_t when, const RenameNoReplaceFn& rename_no_replace, ustring& used) {
    // The same `when` goes into every candidate, so candidates differ only in their counter: none
    // for counter 0, then "_1" up to kMaxCounter.
    for (int counter = 0; counter <= conflict::kMaxCounter; ++counter) {
        used = conflict::CandidateName(base, client_name, reason, when, counter);
        int rc = rename_no_replace(from, used);
        // Success, or any error other than a clash, ends the search at once. On return, `used`
        // holds the last name tried, which the callers log.
        if (rc != FS_ERR_TARGET_EXISTS) return rc;
    }
    // Reached only when every counter clashed, so nothing has moved; `used` is the highest-counter
    // candidate.
    TW_ERROR(kComponent, "ConflictRename: every name up to '%s' is taken, '%s' stays\n", used.c_str(), from.c_str());
    return ERR_SYS;
}

int DoConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason, time_t when,
                     const RenameNoReplaceFn& rename_no_replace, ustring* new_path) {
    ustring target;
    // The entry is moved from, and named after, the same path, so it stays in its folder.
    int rc = RenameToFirstFree(old_path, old_path, client_name, reason, when, rename_no_replace, target);
    if (rc == 0) {
        TW_INFO(kComponent, "ConflictRename from [%s] to [%s], reason = [%s].\n", old_path.c_str(), target.c_str(),
                reason.c_str());
        if (new_path) *new_path = target;
        return 0;
    }
    TW_ERROR(kComponent, "ConflictRename failed. From:[%s] To:[%s] err = [%d]\n", old_path.c_str(), target.c_str(), rc);
    return rc;
}

// The folder part of `path` up to (not including) its last "/".
ustring FolderOf(const ustring& path) {
    // For example, "a/b/c.txt" gives "a/b", and a path with no "/" gives an empty folder.
    const std::string p = path.str();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? ustring() : ustring(p.substr(0, slash));
}

int DoWhiteSpaceConflictRename(const ustring& full_path, const ustring& base_name, const ustring& client_name,
                               time_t when, const RenameNoReplaceFn& rename_no_replace, ustring* new_path) {
    // Only trailing spaces are removed: "note  " becomes "note", while leading spaces and other
    // whitespace stay.
    std::string trimmed = base_name.str();
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();

    ustring target;
    // Starting as a clash sends a name made only of spaces straight to the candidate search.
    int rc = FS_ERR_TARGET_EXISTS;
    ustring generated_from = full_path;
    if (!trimmed.empty()) {
        target = FolderOf(full_path) + "/" + ustring(trimmed);
        rc = rename_no_replace(full_path, target);
        // Later candidates are built from the trimmed path, so "x " clashing with an existing "x"
        // goes to a candidate of "x".
        generated_from = target;
    }
    // Any failure of the plain rename, not only a clash, leads to the candidate search, which
    // still moves from the original `full_path`.
    if (rc != 0) {
        rc = RenameToFirstFree(full_path, generated_from, client_name, conflict::kWhiteSpaceConflict, when,
                               rename_no_replace, target);
    }
    if (rc == 0) {
        TW_INFO(kComponent, "WhiteSpaceConflictRename from [%s] to [%s].\n", full_path.c_str(), target.c_str());
        if (new_path) *new_path = target;
        return 0;
    }
    TW_ERROR(kComponent, "WhiteSpaceConflictRename failed. From:[%s] To:[%s] err=[%d]\n", full_path.c_str(),
             target.c_str(), rc);
    return rc;
}

RenameNoReplaceFn FullPathRenamer() {
    return [](const ustring& from, const ustring& to) { return FSRenameNoReplace(from, to); };
}

RenameNoReplaceFn RootedRenamer(const RootedFs& fs) {
    // This captures `fs` by reference, so the function is valid only while that RootedFs lives;
    // each caller uses it within its own call.
    return [&fs](const ustring& from, const ustring& to) {
        int rc = fs.RenameNoReplace(from, to);
        // errno is read right after the rename, so a name that is too long reaches callers as
        // FS_ERR_NAME_TOO_LONG rather than as a plain -1.
        if (rc == -1 && errno == ENAMETOOLONG) return FS_ERR_NAME_TOO_LONG;
        return rc;
    };
}

}  // namespace

namespace conflict {

ustring SafeComputerName(std::string_view computer_name) {
    std::string out(computer_name);
    for (char& c : out)
        if (c == '/' || c == '\0') c = '_';
    return ustring(out);
}

ustring TimeText(time_t when) {
    // A fixed table of English abbreviations, instead of strftime, keeps the name independent of
    // the process locale.
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local = {};
    localtime_r(&when, &local);
    char text[64];
    // tm_year counts from 1900, and "% 12" keeps the index inside the table.
    snprintf(text, sizeof text, "%s-%02d-%02d%02d%02d-%04d", kMonths[local.tm_mon % 12], local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return ustring(text);
}

ustring CandidateName(const ustring& old_path, const ustring& client_name, const ustring& reason, time_t when,
                      int counter) {
    std::string suffix = "_" + SafeComputerName(client_name.view()).str() + "_" + TimeText(when).str() + "_" +
                         reason.str();
    // The counter is part of the suffix, so it stays whole when the stem is cut.
    if (counter > 0) suffix += "_" + std::to_string(counter);

    const std::string p = old_path.str();
    const size_t separator = p.find_last_of("/\\");
    const size_t name_start = separator == std::string::npos ? 0 : separator + 1;
    // This is the last "." of the whole path, which may lie in a folder name; the checks below
    // reject that case and a trailing dot.
    const size_t dot = p.rfind('.');
    const bool no_extension = dot == std::string::npos || (separator != std::string::npos && dot < separator) ||
                              dot + 1 == p.size();
    // For example, "dir/a.txt" has separator 3, name_start 4 and dot 5, so stem "a" and extension
    // ".txt" give "dir/a_C_T_R.txt"; for ".profile" the stem is empty.
    std::string stem = no_extension ? p.substr(name_start) : p.substr(name_start, dot - name_start);
    std::string extension = no_extension ? std::string() : p.substr(dot);
    FitName(stem, suffix, extension);
    return ustring(p.substr(0, name_start) + stem + suffix + extension);
}

size_t Utf8Prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // text[cut] is the first byte left out. For "aé" (bytes 61 C3 A9) with max_bytes 2, text[2] is
    // A9, so cut backs up to 1.
    size_t cut = max_bytes;
    // Never end inside a character: back up over continuation bytes
    // (10xxxxxx) to the start of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

void FitName(std::string& stem, const std::string& suffix, std::string& extension) {
    if (stem.size() + suffix.size() + extension.size() <= kMaxNameBytes) return;
    const size_t fixed = suffix.size() + extension.size();
    // With a 40-byte suffix and a 10-byte extension, the stem keeps at most kMaxNameBytes − 50
    // bytes. When the suffix and extension alone exceed the limit, the stem becomes empty.
    stem.resize(Utf8Prefix(stem, fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0));
    if (stem.size() + suffix.size() + extension.size() <= kMaxNameBytes) return;
    // An extension that leaves no room for the suffix on its own: its
    // beginning stays, so the name still shows what kind of file it was.
    const size_t room = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
    // `room` is 0 when the suffix alone fills the limit, and the extension is then emptied.
    extension.resize(Utf8Prefix(extension, room));
}

}  // namespace conflict

ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason) {
    // One time is used for all probes, so the candidates differ only by counter.
    const time_t now = time(nullptr);
    ustring name;
    for (int counter = 0; counter <= conflict::kMaxCounter; ++counter) {
        name = conflict::CandidateName(old_path, client_name, reason, now, counter);
        // This is only a probe: the name can be taken before any rename, which is why the renames
        // use a no-replace rename instead.
        if (!IsFileExist(name, false)) break;
    }
    return name;
}

int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason, ustring* new_path) {
    return DoConflictRename(old_path, client_name, reason, time(nullptr), FullPathRenamer(), new_path);
}

int WhiteSpaceConflictRename(const ustring& full_path, const ustring& base_name, const ustring& client_name,
                             ustring* new_path) {
    return DoWhiteSpaceConflictRename(full_path, base_name, client_name, time(nullptr), FullPathRenamer(), new_path);
}

int ConflictRename(const RootedFs& fs, const ustring& old_path, const ustring& client_name, const ustring& reason,
                   time_t when, ustring* new_path) {
    return DoConflictRename(old_path, client_name, reason, when, RootedRenamer(fs), new_path);
}

int WhiteSpaceConflictRename(const RootedFs& fs, const ustring& event_path, const ustring& base_name,
                             const ustring& client_name, time_t when, ustring* new_path) {
    return DoWhiteSpaceConflictRename(event_path, base_name, client_name, when, RootedRenamer(fs), new_path);
}

int ConflictRenameFrom(const RootedFs& fs, const ustring& from, const ustring& old_path, const ustring& client_name,
                       const ustring& reason, time_t when, ustring* new_path) {
    ustring target;
    // The name is built from `old_path` but the entry is moved from `from`, so it lands beside
    // where it stood.
    int rc = RenameToFirstFree(from, old_path, client_name, reason, when, RootedRenamer(fs), target);
    if (rc == 0) {
        TW_INFO(kComponent, "ConflictRename from [%s] to [%s], reason = [%s].\n", from.c_str(), target.c_str(),
                reason.c_str());
        if (new_path) *new_path = target;
        return 0;
    }
    TW_ERROR(kComponent, "ConflictRename failed. From:[%s] To:[%s] err = [%d]\n", from.c_str(), target.c_str(), rc);
    return rc;
}
