/*
 * Recognises conflict copies by their names and finds them under a session folder.
 * ParseConflictName looks for "_REASON" preceded by "_TIME", checks the counter and extension
 * after it, and then splits what comes before into the original's stem and the computer name,
 * asking an `exists` callback where the split belongs. FindConflictCopies walks the folder
 * recursively, passes each name with a callback that checks siblings in the same directory,
 * rewrites both paths to start at the folder's "/", and sorts the result by path.
 */
#include "conflict_copies.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/working_directory.h"
#include "fs/conflict_form.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;

// "Mon-DD-HHMMSS-YYYY" with the C locale's month abbreviations.
constexpr size_t kTimeLength = 18;

// The caller keeps from + count within `text`; is_time_text does so by checking the length first.
bool all_digits(const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool is_time_text(const std::string& t) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The dashes sit at indexes 3, 6 and 13: a three-letter month, then 2, 6 and 4 digits.
    if (t.size() != kTimeLength || t[3] != '-' || t[6] != '-' || t[13] != '-') return false;
    bool month = std::any_of(std::begin(kMonths), std::end(kMonths), [&](const char* m) { return t.compare(0, 3, m) == 0; });
    return month && all_digits(t, 4, 2) && all_digits(t, 7, 6) && all_digits(t, 14, 4);
}

// What follows the reason: an optional "_N" (1 to the highest counter, no
// leading zero) and the extension, "" or "." without another ".".
bool parse_tail(const std::string& tail, int& counter, std::string& extension) {
    size_t pos = 0;
    counter = 0;
    if (!tail.empty() && tail[0] == '_') {
        size_t end = 1;
        while (end < tail.size() && tail[end] >= '0' && tail[end] <= '9') ++end;
        // Rejects "_" with no digits, a leading zero such as "_05", and more than three digits, so
        // the stoi below cannot overflow.
        if (end == 1 || end > 4 || tail[1] == '0') return false;
        counter = std::stoi(tail.substr(1, end - 1));
        if (counter > conflict::kMaxCounter) return false;
        pos = end;
    }
    extension = tail.substr(pos);
    // Example: "_2.txt" gives counter 2 and ".txt"; ".tar.gz" is rejected, as is a tail such as
    // "x".
    return extension.empty() || (extension[0] == '.' && extension.find('.', 1) == std::string::npos);
}

}  // namespace

std::optional<ConflictCopy> ParseConflictName(const std::string& name,
                                              const std::function<bool(const std::string&)>& exists) {
    // The reasons are tried in this order, and the first occurrence that passes every check is
    // returned.
    for (const char* reason : {conflict::kConflict, conflict::kTailCharacterConflict, conflict::kWhiteSpaceConflict}) {
        const std::string marker = std::string("_") + reason;
        // Searching again from at + 1 lets a later occurrence match when an earlier one fails a
        // check.
        for (size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at + 1)) {
            // "_TIME" right before the reason, and something before that.
            if (at < kTimeLength + 2 || name[at - kTimeLength - 1] != '_') continue;
            const std::string time = name.substr(at - kTimeLength, kTimeLength);
            if (!is_time_text(time)) continue;
            ConflictCopy copy;
            std::string extension;
            if (!parse_tail(name.substr(at + marker.size()), copy.counter, extension)) continue;
            // For "my_notes_PC_Jan-05-142233-2024_Conflict.txt", head is "my_notes_PC".
            const std::string head = name.substr(0, at - kTimeLength - 1);  // STEM_COMPUTER
            size_t split = head.rfind('_');
            if (split == std::string::npos) continue;
            size_t chosen = split;
            // Tries the splits from the rightmost '_' leftwards and keeps the first whose stem
            // plus extension exists ("my_notes.txt", then "my.txt"). When none exists, the
            // rightmost split is kept, so the computer name is taken to contain no '_'.
            for (size_t s = split; s != std::string::npos; s = s == 0 ? std::string::npos : head.rfind('_', s - 1)) {
                if (exists(head.substr(0, s) + extension)) {
                    chosen = s;
                    break;
                }
            }
            copy.original = head.substr(0, chosen) + extension;
            // Is false when the fallback split was used, since no candidate existed.
            copy.original_exists = exists(copy.original);
            copy.computer = head.substr(chosen + 1);
            copy.time = time;
            copy.reason = reason;
            return copy;
        }
    }
    return std::nullopt;
}

// Appends to `copies` without clearing it and sorts the whole vector. On a read error it returns
// false with any copies found so far already appended and left unsorted.
bool FindConflictCopies(const std::string& folder, std::vector<ConflictCopy>& copies, std::string& error) {
    std::error_code ec;
    // Subfolders that cannot be read are skipped instead of ending the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error = "cannot read " + folder + ": " + ec.message();
        return false;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            error = "cannot read " + folder + ": " + ec.message();
            return false;
        }
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Only a working directory at the top level is skipped; a folder of that name deeper down
        // is walked.
        if (it.depth() == 0 && name == kWorkingDirectoryName) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path dir = path.parent_path();
        // symlink_status makes a dangling link count as an existing sibling without following it;
        // an empty name never exists.
        auto exists = [&](const std::string& sibling) {
            std::error_code missing;
            return !sibling.empty() && fs::symlink_status(dir / sibling, missing).type() != fs::file_type::not_found &&
                   !missing;
        };
        std::optional<ConflictCopy> copy = ParseConflictName(name, exists);
        if (!copy) continue;
        const std::string relative_dir = "/" + fs::relative(dir, folder, ec).generic_string();
        // The top-level folder relates to itself as ".", so its entries get "/" and not "/./":
        // folder/docs gives "/docs/".
        const std::string prefix = relative_dir == "/." ? "/" : relative_dir + "/";
        copy->path = prefix + name;
        copy->original = prefix + copy->original;
        // A symbolic link to a folder is reported as not a directory.
        copy->is_dir = it->is_directory(ec) && !it->is_symlink(ec);
        copies.push_back(*copy);
    }
    std::sort(copies.begin(), copies.end(), [](const ConflictCopy& a, const ConflictCopy& b) { return a.path < b.path; });
    return true;
}

}  // namespace ctl
