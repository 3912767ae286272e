#include "worker/recycle_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "base/abort_flag.h"
#include "base/logger.h"
#include "base/working_directory.h"
#include "fs/event_path.h"
#include "fs/rooted_fs.h"
#include "store/file_event_db.h"

namespace {

const char kComponent[] = "recycle_cleaner_debug";
// The bin, as an event path below the session folder.
const char* const kRecycleBin = kRecycleFolderPath;

// Whether a recycle row names a first-level item inside the bin: "/" and a
// name, nothing that could climb out of it.
bool IsBinItem(const ustring& item) {
    if (EventPathProblem(item, EventPathRoot::Refuse)) return false;
    const std::string_view v = item.view();
    return v.find('/', 1) == std::string_view::npos && v.find("..") == std::string_view::npos;
}

// The bin folder of the session at `local_path`, opened without following a
// link on the way: a descriptor, -1 with errno ENOENT when there is no bin,
// or -1 with another errno.
int OpenBin(const ustring& local_path) {
    int root = open(local_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    int working = openat(root, kWorkingDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(root);
    if (working < 0) {
        errno = err;
        return -1;
    }
    int bin = openat(working, kRecycleFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
    close(working);
    errno = err;
    return bin;
}

// Removes the bin item `item` ("/" + name) whatever it is, never following
// it: a folder with everything in it, a file, and a link or special file
// unlinked itself. 0 also when it is not there.
int RemoveBinItem(const RootedFs& fs, int bin_fd, const ustring& item) {
    const char* name = item.c_str() + 1;
    struct stat st;
    if (fstatat(bin_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return fs.Remove(ustring(kRecycleBin) + item);
    if (unlinkat(bin_fd, name, 0) != 0 && errno != ENOENT) return -1;
    return 0;
}

// The first-level names in the bin (as "/" + name), "." and ".." aside: 0,
// or -1.
int ListBin(int bin_fd, std::set<ustring>& names) {
    int fd = dup(bin_fd);
    if (fd < 0) return -1;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    rewinddir(dir);
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(ustring("/" + name));
        errno = 0;
    }
    const bool failed = errno != 0;
    closedir(dir);
    return failed ? -1 : 0;
}

}  // namespace

RecycleCleaner::RecycleCleaner() : RecycleCleaner(Options()) {}

RecycleCleaner::RecycleCleaner(const Options& o) : options(o) {}

RecycleCleaner::~RecycleCleaner() {
    Stop();
    Join();
}

int RecycleCleaner::Pause() {
    SetAbortFlag(&abort_flag, 1);
    return Task::Pause();
}

int RecycleCleaner::Resume() {
    SetAbortFlag(&abort_flag, 0);
    return Task::Resume();
}

int RecycleCleaner::Stop() {
    SetAbortFlag(&abort_flag, 1);
    return Task::Stop();
}

uint32_t RecycleCleaner::Now() const {
    return options.clock ? options.clock() : static_cast<uint32_t>(time(nullptr));
}

Registry& RecycleCleaner::Sessions() {
    return options.registry ? *options.registry : Registry::getInstance();
}

void RecycleCleaner::DoTask() {
    TW_DEBUG(kComponent, "RecycleCleaner START.\n");
    while (true) {
        switch (GetState()) {
            case STOP:
                TW_DEBUG(kComponent, "RecycleCleaner : stop working\n");
                return;
            case PAUSE:
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                break;
            case RUN:
                if (UpdateContext() != 0 || Rotate() != 0) {
                    Wait(3);
                } else {
                    Wait(1);
                }
                break;
        }
    }
}

int RecycleCleaner::UpdateContext() {
    Registry::Entry next;
    if (Sessions().FindNext(context.entry.sess_id, next) == 1) {
        context.entry = next;
        return 0;
    }
    context.clear();
    return -1;
}

ustring RecycleCleaner::GetRecycleBinDir() const {
    return context.entry.local_path + kRecycleBin;
}

int RecycleCleaner::PurgeUnrecorded() {
    const Registry::Entry& entry = context.entry;
    const uint32_t now = Now();
    const uint32_t retention = options.retention_seconds;
    if (now < retention) return 0;
    // Looking costs a listing of the bin; once per retention/30 (a minute)
    // per session is soon enough for items that wait the retention anyway.
    uint32_t& last = last_unrecorded_look[entry.sess_id];
    if (last != 0 && now >= last && now - last < retention / 30) return 0;
    last = now;

    FileEventDB* db = entry.event_db.get();
    if (!db) return -1;
    RootedFs fs;
    if (fs.Open(entry.local_path) != 0) return -1;
    int bin_fd = OpenBin(entry.local_path);
    if (bin_fd < 0) return errno == ENOENT ? 0 : -1;
    std::set<ustring> present;
    std::set<ustring> recorded;
    // The rows are read after the listing: an item moved in meanwhile is
    // either not listed, or young (below).
    int rc = ListBin(bin_fd, present) == 0 && db->getRotateList(UINT32_MAX, recorded) == 0 ? 0 : -1;
    for (const ustring& item : present) {
        if (rc != 0) break;
        if (recorded.count(item) != 0 || !IsBinItem(item)) continue;
        // The move into the bin set the item's change time, which nothing
        // outside the kernel can set back: its age in the bin.
        struct stat st;
        if (fstatat(bin_fd, item.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const int64_t moved = st.st_ctim.tv_sec;
        if (moved > static_cast<int64_t>(now) || static_cast<int64_t>(now) - moved < retention) continue;
        TW_WARNING(kComponent, "'%s%s' has no recycle row and is %lld seconds old, removed\n",
                   GetRecycleBinDir().c_str(), item.c_str(), static_cast<long long>(now - moved));
        if (RemoveBinItem(fs, bin_fd, item) != 0) {
            TW_ERROR(kComponent, "Failed to remove file. at '%s%s'\n", GetRecycleBinDir().c_str(), item.c_str());
            rc = -1;
            break;
        }
        db->rmRecycleTree(item);
    }
    close(bin_fd);
    return rc;
}

int RecycleCleaner::Rotate() {
    // Items that lost their row (the process ended between the move into
    // the bin and the row) are purged by their own age, rows or none.
    const int unrecorded = PurgeUnrecorded();
    const Registry::Entry& entry = context.entry;
    if (entry.recycle_time == 0) return unrecorded;
    const uint32_t now = Now();
    const uint32_t retention = options.retention_seconds;
    // Below the retention the cutoff would wrap round and purge everything.
    if (now < retention) return unrecorded;
    if (static_cast<uint32_t>(now - entry.recycle_time) < retention) return unrecorded;
    const uint32_t criteria_time = now - retention;

    FileEventDB* db = entry.event_db.get();
    if (!db) {
        TW_ERROR(kComponent, "session %llu has no event database\n", static_cast<unsigned long long>(entry.sess_id));
        return -1;
    }
    std::set<ustring> items;
    if (db->getRotateList(criteria_time, items) != 0) {
        TW_ERROR(kComponent, "Failed to getRotateList.\n");
        return -1;
    }

    bool failed = false;
    RootedFs fs;
    int bin_fd = -1;
    bool bin_gone = false;
    if (!items.empty()) {
        if (fs.Open(entry.local_path) != 0) {
            TW_ERROR(kComponent, "cannot open session folder '%s', error code %d\n", entry.local_path.c_str(), errno);
            return -1;
        }
        bin_fd = OpenBin(entry.local_path);
        bin_gone = bin_fd < 0 && errno == ENOENT;  // nothing left to remove
        if (bin_fd < 0 && !bin_gone) {
            TW_ERROR(kComponent, "cannot open the recycle bin '%s', error code %d\n", GetRecycleBinDir().c_str(),
                     errno);
            return -1;
        }
    }
    for (const ustring& item : items) {
        const ustring full_path = GetRecycleBinDir() + item;
        if (!IsBinItem(item)) {
            TW_ERROR(kComponent, "refusing recycle row '%s': it does not name an item in the bin\n", item.c_str());
            db->rmRecycleByPath(item);
            failed = true;
            continue;
        }
        TW_DEBUG(kComponent, "Need rotate '%s'.\n", full_path.c_str());
        if (!bin_gone && RemoveBinItem(fs, bin_fd, item) != 0) {
            TW_ERROR(kComponent, "Failed to remove file. at '%s'\n", full_path.c_str());
            failed = true;
            continue;
        }
        if (db->rmRecycleTree(item) != 0) failed = true;
    }
    if (bin_fd >= 0) close(bin_fd);
    // With every due item gone, the rows of the period go as a whole (rows
    // below a removed folder, and any left without their folder's row).
    if (!failed && db->rmRotateRecords(criteria_time) != 0) {
        TW_ERROR(kComponent, "Failed to rmRotateRecords.\n");
        return -1;
    }

    uint32_t oldest = 0;
    if (db->getOldestRecyleTime(oldest) != 0) {
        TW_ERROR(kComponent, "Failed to getOldestRecyleTime.\n");
        return -1;
    }
    Sessions().UpdateRecycleTime(entry, oldest);
    // A worker may have recycled an item between the read and the write; its
    // own mark may then have come before ours. Read again and keep the
    // earliest.
    uint32_t again = 0;
    if (db->getOldestRecyleTime(again) == 0 && again != 0 && (oldest == 0 || again < oldest))
        Sessions().InitRecycleTime(entry, again);
    context.entry.recycle_time = oldest;
    return failed || unrecorded != 0 ? -1 : 0;
}
