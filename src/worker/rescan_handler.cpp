// The rescan handler: see rescan_handler.h.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/abort_flag.h"
#include "base/logger.h"
#include "base/working_directory.h"
#include "event/file_list.h"
#include "event/string_buffer.h"
#include "fs/skipped_entry.h"
#include "net/error_codes.h"
#include "session/skipped_entries.h"
#include "store/file_event_db.h"
#include "store/filter_db.h"
#include "sync/event_generator.h"
#include "sync/event_manager.h"
#include "worker/compare_file_list.h"
#include "worker/file_list_builder.h"
#include "worker/filter_check.h"
#include "worker/rescan_handler.h"
#include "worker/walk.h"

namespace {

const char kComponent[] = "worker_debug";

bool Aborted(const int* abort_flag) {
    return AbortRequested(const_cast<int*>(abort_flag));
}

// The events a comparison asks for, pushed for the worker's session.
class SessionActions : public CompareActions {
public:
    // The registry entry is held by value, while the event queue and the filter store are held by
    // reference, so an instance must not outlive them; every use here is a local in one handler
    // call.
    SessionActions(const Registry::Entry& reg, uint64_t sess_id, EventManager& events, FilterDB& filters)
        : reg(reg), sess_id(sess_id), events(events), filters(filters) {}

    void PushUpload(const ustring& path, bool is_dir) override {
        TW_DEBUG(kComponent, "PushUploadEvent: %s\n", path.c_str());
        ::PushUploadEvent(reg, path, is_dir, events);
    }
    void PushDownload(const ustring& path, bool is_dir) override { ::PushDownloadEvent(reg, path, is_dir, events); }
    void PushRemove(const ustring& path, bool is_dir) override {
        TW_DEBUG(kComponent, "PushRemoveEvent: %s\n", path.c_str());
        ::PushLocalRemoveEvent(reg, path, is_dir, events);
    }
    // Whether a removal may be pushed is left to the filter check for this session id and path.
    int TestFilteredDelete(const ustring& path, bool is_dir) override {
        return filter_check::TestFilteredDeleteEvent(filters, reg, sess_id, path, is_dir);
    }

private:
    Registry::Entry reg;
    uint64_t sess_id;
    EventManager& events;
    FilterDB& filters;
};

// The rescan's walk handler: the list builder, keeping the session's own
// working directory out (nothing in it is ever synchronised).
struct RescanWalk {
    FileListBuilder builder;
    bool at_session_root = false;
    // Returning false leaves the entry out. The working-directory name is refused only while
    // at_session_root is set, so a folder of that name deeper down is walked like any other.
    bool operator()(const DIR_ENTRY& entry, const ustring& path) {
        if (at_session_root && entry.name == kWorkingDirectoryName) return false;
        at_session_root = false;  // the copy that descends is below the root
        return builder(entry, path);
    }
};

// The expansion's walk handler: an upload event for every file and folder.
struct ExpandHandler {
    Registry::Entry reg;
    size_t root_len = 0;
    EventManager* events = nullptr;
    bool at_session_root = false;
    // root_len cuts each full path down to an event path. Skipped kinds and names that are not
    // valid are noted with SkippedEntries and not descended into; everything else gets an upload
    // event, as a folder when the entry is one.
    bool operator()(const DIR_ENTRY& entry, const ustring& path) {
        if (at_session_root && entry.name == kWorkingDirectoryName) return false;
        at_session_root = false;
        if (IsSkippedKind(entry.type) || !ustring::is_valid(entry.name)) {
            const ustring event_path(path.view().substr(root_len));
            // An entry of a skipped kind is noted by its kind even when its name is not valid
            // either.
            if (IsSkippedKind(entry.type)) {
                SkippedEntries::getInstance().Note(kComponent, "ExpandHandler", reg.sess_id, event_path, entry.type);
            } else {
                SkippedEntries::getInstance().NoteInvalidName(kComponent, "ExpandHandler", reg.sess_id, event_path);
            }
            return false;
        }
        TW_DEBUG(kComponent, "ExpandHandler push local event: %s\n", path.c_str());
        ::PushUploadEvent(reg, path.substr(root_len), entry.type == FT_DIR, *events);
        return true;
    }
};

// Whether the session folder is a directory that can be listed; `who`
// logs why not. Without it every record would look removed.
bool SessionFolderReadable(const ustring& local_path, const char* who) {
    // FSReadDir returning 0 (no entry, as in an empty folder) still counts as readable; only a
    // negative result, when opening or reading failed, makes the folder count as missing.
    DIR_HANDLE dh;
    FSOpenDir(local_path, 0, dh);
    DIR_ENTRY entry;
    if (FSReadDir(dh, entry) >= 0) return true;
    TW_WARNING(kComponent, "%s: session folder '%s' is missing or cannot be read, nothing is compared\n", who,
               local_path.c_str());
    return false;
}

// A listing of one folder's own entries.
enum class Listing { Listed, Missing, Unlisted, Aborted };

// The result is Listed when reading ended normally. It is Missing only when nothing at all was
// read and the path is confirmed gone. A read failure after any entry, even ".", is Unlisted.
Listing ListOneLevel(const ustring& path, FileList& flist, const int* abort_flag) {
    TW_DEBUG(kComponent, "BuildLocalFileListWithoutResursive: path '%s'\n", path.c_str());
    DIR_HANDLE dh;
    FSOpenDir(path, 1, dh);
    DIR_ENTRY entry;
    bool listed_any = false;
    int rc;
    while ((rc = FSReadDir(dh, entry)) >= 1) {
        listed_any = true;
        // Here the working directory is skipped at any depth, not only at the session root.
        if (entry.name == "." || entry.name == ".." || entry.name == kWorkingDirectoryName) continue;
        if (Aborted(abort_flag)) {
            TW_INFO(kComponent, "BuildLocalFileListWithoutResursive: user stopped\n");
            return Listing::Aborted;
        }
        // Only files and folders enter the list, a folder with size 0; links and special files are
        // left out, so the comparison sees none at their names.
        FileList::Attribute attr;
        attr.mtime = entry.mtime;
        attr.size = entry.type == FT_FILE ? entry.size : 0;
        if (entry.type == FT_FILE) {
            TW_DEBUG(kComponent, "BuildLocalFileList: add file '%s' (%u, %llu, %s)\n", entry.name.c_str(), attr.mtime,
                     static_cast<unsigned long long>(attr.size), attr.acl_hash.c_str());
            flist.AddFile(0, entry.name.c_str(), attr);
        } else if (entry.type == FT_DIR) {
            TW_DEBUG(kComponent, "BuildLocalFileList: add dir '%s' (%u, %s)\n", entry.name.c_str(), attr.mtime,
                     attr.acl_hash.c_str());
            flist.AddDirectory(0, entry.name.c_str(), attr);
        }
    }
    if (rc >= 0) return Listing::Listed;
    if (!listed_any && walk_detail::ConfirmedMissing(path)) return Listing::Missing;
    TW_WARNING(kComponent, "BuildLocalFileListWithoutResursive: Failed to open directory '%s'\n", path.c_str());
    return Listing::Unlisted;
}

// The walk's unlisted full paths as paths relative to the walked root.
std::vector<ustring> RelativeTo(const ustring& root, const std::vector<ustring>& full_paths) {
    // Paths not longer than the root, such as the root itself, are dropped; for example root
    // "/s/a" turns "/s/a/b" into "/b".
    std::vector<ustring> out;
    for (const ustring& p : full_paths)
        if (p.length() > root.length()) out.push_back(p.substr(root.length()));
    return out;
}

}  // namespace

int RescanHandler::Rescan() {
    const Event& ev = ctx_.event;
    const ustring& full_path = ctx_.full_path;
    TW_INFO(kComponent, "Worker (%d): rescaning directory '%s'\n", ctx_.worker_id, full_path.c_str());
    // Several rules below differ between the session root and a subfolder.
    const bool session_root = ctx_.path() == "/";

    // ERR_INT hands the event back, so the rescan is tried again once the folder is readable.
    if (!SessionFolderReadable(ctx_.session.local_path, "Rescan")) return ERR_INT;

    StringBuffer buffer;
    FileList fs_list(buffer);
    FileList db_list(buffer);
    WalkReport report;
    RescanWalk handler;
    // Folders the walk cannot list are collected in report.unlisted rather than failing the walk.
    handler.builder = FileListBuilder{&fs_list, 0, full_path.length(), ctx_.worker_id, &report.unlisted};
    handler.builder.sess_id = ev.m_sess_id;
    handler.builder.event_root_len = ctx_.session.local_path.length();
    handler.at_session_root = session_root;
    const int flag = ctx_.session.isMSDOS ? (WALK_WITH_STAT | WALK_FAT_TIMES) : WALK_WITH_STAT;
    // A negative walk result means it was interrupted; nothing is compared and the event is handed
    // back.
    if (Walk(full_path, handler, flag, ctx_.abort_flag, &report) < 0) {
        TW_NOTE(kComponent, "interrupted while rescaning '%s'\n", full_path.c_str());
        return ERR_INT;
    }
    for (const ustring& p : report.unlisted) {
        // The rescanned folder itself could not be listed. The session root is handed back for a
        // retry; a subfolder ends with 0 and no events.
        if (p == full_path) {
            // Nothing below it can be compared.
            TW_WARNING(kComponent, "Rescan: '%s' cannot be listed, nothing is compared\n", full_path.c_str());
            return session_root ? ERR_INT : 0;
        }
    }
    // A missing subfolder goes on to the comparison, with an empty local list; only a missing
    // session root stops here.
    if (report.root_missing && session_root) {
        TW_WARNING(kComponent, "Rescan: session folder '%s' is gone, nothing is compared\n", full_path.c_str());
        return ERR_INT;
    }

    // Without an event database, db_list stays empty for the comparison.
    if (shared_pointer<FileEventDB> db = ctx_.session.event_db) db->getFileList(&db_list, ctx_.path());

    SessionActions actions(ctx_.session, ev.m_sess_id, *ctx_.events, ctx_.filters);
    // The unlisted folders are passed relative to the rescanned folder, with the merge choice
    // taken from the event.
    if (::CompareFileList(ctx_.path(), fs_list, db_list, ev.isMerge(), actions, ctx_.abort_flag,
                          RelativeTo(full_path, report.unlisted)) < 0) {
        TW_NOTE(kComponent, "interrupted while rescaning '%s'\n", full_path.c_str());
        return ERR_INT;
    }
    return 0;
}

int RescanHandler::Expand() {
    const ustring& full_path = ctx_.full_path;
    TW_INFO(kComponent, "Worker (%d): expanding directory '%s'\n", ctx_.worker_id, full_path.c_str());
    ExpandHandler handler;
    handler.reg = ctx_.session;
    // The cut leaves event paths. Under "/" the full path is the session folder itself, so all of
    // it goes: for full path "/home/u/S", root_len is 9 and "/home/u/S/x" becomes "/x". For "/a",
    // the length of "/a" is kept, so "/home/u/S/a/x" becomes "/a/x".
    handler.root_len = ctx_.path() == "/" ? full_path.length() : full_path.length() - ctx_.path().length();
    handler.events = ctx_.events;
    handler.at_session_root = ctx_.path() == "/";
    // This walk uses flag 0, so entries come without the stat the rescan asks for.
    if (Walk(full_path, handler, 0, ctx_.abort_flag) < 0) {
        TW_NOTE(kComponent, "interrupted while expanding '%s'\n", full_path.c_str());
        return ERR_INT;
    }
    return 0;
}

int RescanHandler::ExpandDeleteEvent() {
    const Event& ev = ctx_.event;
    // The local and server checks are independent; an event matching both gets both expansions,
    // local first.
    if (ev.isLocalSubDirRescan() || ev.isLocalSubDirRescanWithStat()) {
        TW_DEBUG(kComponent, "ExpandLocalDeleteEvent event: %s\n", ev.toString().c_str());
        // A folder made where a file is recorded: the removal of that file
        // is what the event tree folded into this event. It goes first, or
        // the server keeps the file in the folder's way for ever.
        LocalFileInfo local;
        if (ctx_.record.syncID != 0 && ctx_.record.IsFile() &&
            services_.GetFilesystemInfo(local) == 0 && local.isExist && local.type == FT_DIR) {
            TW_INFO(kComponent, "ExpandDeleteEvent: '%s' was a file, its removal goes first\n", ev.m_path.c_str());
            // Only a negative result stops the expansion; anything else goes on to the children.
            int rc = services_.SendRemovalFirst();
            if (rc < 0) return rc;
        }
        if (ExpandLocalDeleteEvent(ev.m_path) < 0) return ERR_INT;
    }
    if (ev.isServerSubDirRescan() || ev.isServerSubDirRescanWithStat()) {
        TW_DEBUG(kComponent, "ExpandServerDeleteEvent event: %s\n", ev.toString().c_str());
        if (ExpandServerDeleteEvent(ev.m_path, ev.m_sess_id, ev.m_sync_id) < 0) return ERR_INT;
    }
    return 0;
}

int RescanHandler::ExpandLocalDeleteEvent(const ustring& path) {
    // The root event path maps to the session folder itself, not to the session folder with "/"
    // appended.
    const ustring local_dir = path == "/" ? ctx_.session.local_path : ctx_.session.local_path + path;
    // The session folder is checked first, because if it were gone every recorded child would look
    // removed and a removal would be pushed for each.
    if (!SessionFolderReadable(ctx_.session.local_path, "ExpandLocalDeleteEvent")) return ERR_INT;
    StringBuffer buffer;
    FileList fs_list(buffer);
    FileList db_list(buffer);
    // Records and the local listing cover one level only, so each child folder that is gone gets
    // one removal of its own.
    if (shared_pointer<FileEventDB> db = ctx_.session.event_db) db->getFileListWithoutRecursive(&db_list, path);
    switch (ListOneLevel(local_dir, fs_list, ctx_.abort_flag)) {
        case Listing::Aborted:
            TW_NOTE(kComponent, "interrupted while expanding local delete event (%s)\n", path.c_str());
            return ERR_INT;
        case Listing::Unlisted:
            TW_WARNING(kComponent, "ExpandLocalDeleteEvent: '%s' cannot be listed, its records stay\n",
                       local_dir.c_str());
            return 0;
        // A confirmed missing folder gives an empty local list, so each recorded child compares as
        // removed.
        case Listing::Missing:  // gone: every recorded child is missing
        case Listing::Listed:
            break;
    }
    SessionActions actions(ctx_.session, ctx_.event.m_sess_id, *ctx_.events, ctx_.filters);
    // No merge here: the comparison only has to find which recorded children are gone.
    if (::CompareFileList(path, fs_list, db_list, false, actions, ctx_.abort_flag) < 0) {
        TW_NOTE(kComponent, "interrupted while expanding local delete event (%s)\n", path.c_str());
        return ERR_INT;
    }
    return 0;
}

// The records one level below `path` are read at the event's sync_id, and a server removal is
// pushed for each, walking the list from its end with sync_id as both its ids. The session id
// argument is not used.
int RescanHandler::ExpandServerDeleteEvent(const ustring& path, uint64_t /*sess_id*/, uint64_t sync_id) {
    StringBuffer buffer;
    FileList db_list(buffer);
    if (shared_pointer<FileEventDB> db = ctx_.session.event_db)
        db->getFileListWithoutRecursive(&db_list, path, sync_id);
    // At "/" the prefix is empty, so a record "/b" becomes "/b" rather than "//b"; below "/a" it
    // becomes "/a/b".
    const ustring prefix = path == "/" ? ustring() : path;
    Registry::Entry reg = ctx_.session;  // the event generator takes it mutable
    for (auto it = db_list.rbegin(); it != db_list.rend(); ++it) {
        // The abort is checked before each push; events already pushed stay queued when it stops.
        if (Aborted(ctx_.abort_flag)) {
            TW_NOTE(kComponent, "interrupted while expanding server delete event (%s)\n", path.c_str());
            return ERR_INT;
        }
        TW_DEBUG(kComponent, "ExpandServerDeleteEvent: [%s] db_path [%s].\n", path.c_str(), it->path.c_str());
        ::PushServerRemoveEvent(reg, prefix + it->path, it->is_dir(), sync_id, sync_id, *ctx_.events);
    }
    return 0;
}

// Only an abort is reported, as ERR_INT. A missing or unlistable folder also returns 0, with
// whatever entries were added before that.
int RescanHandler::BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist) const {
    return ListOneLevel(path, flist, ctx_.abort_flag) == Listing::Aborted ? ERR_INT : 0;
}

// Unlike Rescan, this comparison gets no list of unlisted folders.
int RescanHandler::CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list,
                                   bool do_merge) const {
    SessionActions actions(ctx_.session, ctx_.event.m_sess_id, *ctx_.events, ctx_.filters);
    return ::CompareFileList(root, fs_list, db_list, do_merge, actions, ctx_.abort_flag);
}

void RescanHandler::CreateDirSelfEvent() {
    const Event& ev = ctx_.event;
    TW_DEBUG(kComponent, "CreateDirSelfEvent event: %s\n", ev.toString().c_str());
    // The with-stat variants choose a direction by whether the folder exists locally: it is
    // uploaded if it exists, downloaded if not. If the lookup fails, nothing is pushed.
    if (ev.isLocalSubDirRescanWithStat() || ev.isServerSubDirRescanWithStat()) {
        LocalFileInfo local;
        if (services_.GetFilesystemInfo(local) != 0) {
            TW_ERROR(kComponent, "CreateDirSelfEvent: failed to get local file system info of '%s'\n",
                     ctx_.full_path.c_str());
            return;
        }
        if (local.isExist) {
            services_.PushUploadEvent(ev.m_path, true);
            TW_INFO(kComponent, "CreateDirSelfEvent: upload [%s].\n", ev.m_path.c_str());
        } else {
            services_.PushDownloadEvent(ev.m_path, true);
            TW_INFO(kComponent, "CreateDirSelfEvent: download [%s].\n", ev.m_path.c_str());
        }
        return;
    }
    // Otherwise the event comes back as itself with its mode set to a folder, on the queue of the
    // side it came from.
    Event self = ev;
    self.m_mode = Event::F_DIR;
    if (ev.isServerEvent()) {
        ctx_.events->PushServerEvent(self);
    } else {
        ctx_.events->PushLocalEvent(self);
    }
    TW_INFO(kComponent, "CreateDirSelfEvent: create self event [%s].\n", self.toString().c_str());
}
