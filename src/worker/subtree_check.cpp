/*
 * Decides whether a folder on disk holds only what the file event database records below it.
 * FolderFullySynced first walks the folder with stats, collecting each entry under its path
 * relative to the folder, and gives up early when the folder is gone or any directory could not be
 * listed. It then loads the records under the event path into a map keyed by path. Each local
 * entry is checked against that map: first its kind, then its size and mtime. A file whose record
 * needs a hash, or whose name is on the forced-hash list, also has the MD4 of its content compared
 * with the recorded checksum. The abort flag is polled during the walk and while hashing, and an
 * interruption yields -1 rather than a verdict.
 */
#include "worker/subtree_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "delta/md4.h"
#include "event/file_list.h"
#include "event/string_buffer.h"
#include "filter/force_hash_check_list_cpp.h"
#include "store/file_event_db.h"
#include "worker/walk.h"

namespace {

const char kComponent[] = "worker_debug";

struct LocalEntry {
    FILE_TYPE type = FT_ERR;
    uint32_t mtime = 0;
    uint64_t size = 0;
};
using LocalEntries = std::map<std::string, LocalEntry>;  // path relative to the folder

// Collects every entry the walk shows, whatever its kind.
struct Collector {
    std::shared_ptr<LocalEntries> entries;
    size_t root_len = 0;
    bool operator()(const DIR_ENTRY& e, const ustring& path) {
        (*entries)[path.str().substr(root_len)] = LocalEntry{e.type, e.mtime, e.size};
        return true;
    }
};

// The MD4 of a regular file, read without following a link: 0, or -1.
int HashOf(const ustring& path, int* abort_flag, ustring& hash) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    Md4 md4;
    md4.init();
    // The file is read in 1 MiB chunks.
    std::vector<char> buffer(1 << 20);
    int rc = 0;
    while (true) {
        // The abort flag is checked before every chunk, so hashing a large file can stop between
        // reads.
        if (walk_detail::Aborted(abort_flag)) {
            rc = -1;
            break;
        }
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) break;
        md4.update(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    if (rc != 0) return -1;
    uint8_t digest[Md4::DIGEST_SIZE];
    md4.final(digest);
    hash = Md4::toHex(digest);
    return 0;
}

ustring BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return ustring(slash == std::string::npos ? path : path.substr(slash + 1));
}

int NotSynced(ustring* why, const std::string& text) {
    if (why) *why = ustring(text);
    return 0;
}

}  // namespace

SubtreeCheck SubtreeCheck::Of(const Registry::Entry& reg, const ustring& full_path, const ustring& event_path,
                              int* abort_flag) {
    SubtreeCheck check;
    check.full_path = full_path;
    check.event_path = event_path;
    check.db = reg.event_db.get();
    check.force_hash = reg.force_hash_check_list.get();
    check.is_msdos = reg.isMSDOS;
    check.abort_flag = abort_flag;
    return check;
}

int FolderFullySynced(const SubtreeCheck& check, ustring* why) {
    if (!check.db) return -1;
    auto entries = std::make_shared<LocalEntries>();
    WalkReport report;
    // WALK_WITH_STAT fills type, mtime and size for each entry. On a FAT session the walk is asked
    // for FAT-style times, so they compare with the records.
    int flag = WALK_WITH_STAT | (check.is_msdos ? WALK_FAT_TIMES : 0);
    if (Walk(check.full_path, Collector{entries, check.full_path.length()}, flag, check.abort_flag, &report) < 0)
        return -1;
    if (report.root_missing) return NotSynced(why, "the folder is gone");
    if (!report.unlisted.empty()) return NotSynced(why, "'" + report.unlisted.front().str() + "' cannot be listed");

    StringBuffer buffer;
    FileList records(buffer);
    if (check.db->getFileList(&records, check.event_path) != 0) return -1;
    std::map<std::string, FileList::Entry> recorded;
    // The list is walked backwards and each path assigned in turn. For a path listed twice, the
    // entry that comes first in the list is written last and wins.
    for (auto it = records.rbegin(); it != records.rend(); ++it) recorded[it->path.str()] = *it;

    // At the session root the prefix is empty, so a relative "/a" becomes "/a" rather than "//a"
    // when the full event path is built for getEventInfo.
    const std::string prefix = check.event_path == "/" ? std::string() : check.event_path.str();
    // Only local entries are checked. A record with no local entry is never looked at.
    for (const auto& [path, local] : *entries) {
        if (local.type != FT_FILE && local.type != FT_DIR) return NotSynced(why, "'" + path + "' is a link or special file");
        auto rec = recorded.find(path);
        if (rec == recorded.end()) return NotSynced(why, "'" + path + "' is not recorded");
        if (rec->second.is_dir() != (local.type == FT_DIR)) return NotSynced(why, "'" + path + "' changed its kind");
        // A folder only has to match in kind.
        if (local.type == FT_DIR) continue;
        if (rec->second.attr.size != local.size || rec->second.attr.mtime != local.mtime)
            return NotSynced(why, "'" + path + "' is modified (size and mtime not match)");
        // A forced-hash name, or a record whose time cannot vouch for the
        // content (a rewrite of the same size in the second it was
        // recorded): the content decides.
        if (rec->second.attr.needs_hash || (check.force_hash && check.force_hash->OneIfForced(BaseName(path)) >= 1)) {
            DBFileInfo info;
            // Anything but 1 from getEventInfo means the checksum cannot be had. This is treated
            // like unreadable records (-1), not as "not synced".
            if (check.db->getEventInfo(ustring(prefix + path), info) != 1) return -1;
            ustring hash;
            if (HashOf(check.full_path + ustring(path), check.abort_flag, hash) != 0)
                return walk_detail::Aborted(check.abort_flag) ? -1 : NotSynced(why, "'" + path + "' cannot be read");
            if (hash != info.fileCheckSum) return NotSynced(why, "'" + path + "' is modified (hash does not match)");
        }
    }
    TW_DEBUG(kComponent, "FolderFullySynced: '%s' holds only what is recorded\n", check.full_path.c_str());
    return 1;
}
