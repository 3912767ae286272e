#include "daemon/recycle_bin.h"

#include <cerrno>
#include <string>

#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/event_path.h"
#include "fs/rooted_fs.h"
#include "store/file_event_db.h"

namespace recycle_bin {

namespace {

const char* const kComponent = "client_debug";

// A clash with every name tried means something else is wrong.
constexpr int kMaxAttempts = 100;

ustring InBin(const ustring& recycled_as) {
    return ustring(kRecycleFolderPath) + recycled_as;
}

// The kind of the item in the recycle folder: FT_FILE, FT_DIR, or FT_ERR
// when it is gone or something else (a link is never put back).
FILE_TYPE KindInBin(const RootedFs& fs, const ustring& recycled_as) {
    if (!IsValidEventPath(recycled_as, EventPathRoot::Refuse)) return FT_ERR;
    FILE_INFO info;
    if (fs.Lstat(InBin(recycled_as), info) != 0 || !info.isExist) return FT_ERR;
    return info.type == FT_FILE || info.type == FT_DIR ? info.type : FT_ERR;
}

int ReadRows(const Registry::Entry& entry, std::vector<RecycledItem>& rows) {
    if (!entry.event_db) return -1;
    return entry.event_db->getRecycledItems(rows);
}

}  // namespace

int List(const Registry::Entry& entry, std::vector<ListedItem>& items) {
    std::vector<RecycledItem> rows;
    if (ReadRows(entry, rows) != 0) return -1;
    items.clear();
    RootedFs fs;
    if (fs.Open(entry.local_path) != 0) return 0;  // no folder: nothing can be put back
    for (RecycledItem& row : rows) {
        const FILE_TYPE kind = KindInBin(fs, row.recycled_as);
        if (kind == FT_ERR) {
            TW_DEBUG(kComponent, "recycle bin of session %llu: %s is not in the folder\n",
                     static_cast<unsigned long long>(entry.sess_id), row.recycled_as.c_str());
            continue;
        }
        ListedItem item;
        item.row = std::move(row);
        item.is_dir = kind == FT_DIR;
        items.push_back(std::move(item));
    }
    return 0;
}

ustring ToEventPath(const Registry::Entry& entry, const ustring& path) {
    std::string p = path.str();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string folder = entry.local_path.str();
    if (!folder.empty() && p.size() > folder.size() + 1 && p.compare(0, folder.size(), folder) == 0 &&
        p[folder.size()] == '/')
        return ustring(p.substr(folder.size()));
    if (p.empty() || p[0] != '/') p = "/" + p;
    return ustring(p);
}

ustring RestoredName(const ustring& path, bool is_dir, int attempt) {
    const std::string p = path.str();
    const size_t slash = p.rfind('/');
    const size_t dot = p.rfind('.');
    // An extension is a dot inside the name, not its first character.
    const bool has_ext = !is_dir && dot != std::string::npos && slash != std::string::npos && dot > slash + 1;
    const std::string stem = has_ext ? p.substr(0, dot) : p;
    const std::string ext = has_ext ? p.substr(dot) : std::string();
    const std::string mark = attempt <= 1 ? " (restored)" : " (restored " + std::to_string(attempt) + ")";
    return ustring(stem + mark + ext);
}

int Holds(const Registry::Entry& entry, const ustring& origin) {
    std::vector<ListedItem> items;
    if (List(entry, items) != 0) return -1;
    for (const ListedItem& item : items)
        if (!item.row.origin.empty() && item.row.origin == origin) return 1;
    return 0;
}

Restored Restore(const Registry::Entry& entry, const ustring& origin) {
    Restored out;
    std::vector<ListedItem> items;
    if (!IsValidEventPath(origin, EventPathRoot::Refuse) || List(entry, items) != 0) return out;
    const ListedItem* found = nullptr;
    for (const ListedItem& item : items) {
        if (item.row.origin == origin) {
            found = &item;
            break;
        }
    }
    if (!found) return out;
    out.recycled_as = found->row.recycled_as;
    out.is_dir = found->is_dir;

    RootedFs fs;
    int rc = fs.Open(entry.local_path);
    const size_t slash = origin.str().rfind('/');
    const ustring parent(origin.str().substr(0, slash));
    if (rc == 0 && !parent.empty() && (rc = fs.MakeDirectories(parent)) != 0 && errno == EEXIST) {
        // Something that is not a folder stands where a folder of the path
        // belongs.
        errno = ENOTDIR;
    }
    out.restored_to = origin;
    if (rc == 0) rc = fs.RenameNoReplace(InBin(out.recycled_as), out.restored_to);
    for (int attempt = 1; rc == FS_ERR_TARGET_EXISTS && attempt <= kMaxAttempts; ++attempt) {
        out.restored_to = RestoredName(origin, out.is_dir, attempt);
        rc = fs.RenameNoReplace(InBin(out.recycled_as), out.restored_to);
    }
    if (rc != 0) {
        out.result = Restored::kRefused;
        out.error = rc == FS_ERR_TARGET_EXISTS ? EEXIST : errno;
        TW_ERROR(kComponent, "cannot restore %s%s to %s of session %llu: error %d\n", kRecycleFolderPath,
                 out.recycled_as.c_str(), origin.c_str(), static_cast<unsigned long long>(entry.sess_id), out.error);
        return out;
    }
    out.result = Restored::kRestored;
    TW_NOTE(kComponent, "restored %s of session %llu from the recycle bin (%s) as %s\n", origin.c_str(),
              static_cast<unsigned long long>(entry.sess_id), out.recycled_as.c_str(), out.restored_to.c_str());
    // The item is back whatever happens to its rows now: rows left behind
    // name an item that is gone, which the purge and the copy from the bin
    // both take in their stride.
    // The session's recycle time is left as it is: an older time than the
    // oldest item left only brings the cleaner's next pass forward, which
    // sets it right, while lowering it here could hide an item that a worker
    // recycles meanwhile.
    if (entry.event_db->rmRecycleTree(out.recycled_as) != 0)
        TW_WARNING(kComponent, "the recycle rows of %s stay after its restore\n", out.recycled_as.c_str());
    return out;
}

}  // namespace recycle_bin
