// Rescan, expansion and the sub-directory rescans of one event: the events
// that stand for a whole folder. None of them moves data; they compare what
// is on disk with what the file event database records and push the events
// that other passes carry out.
//
// "Could not see" is never taken for "is not there": a folder that cannot be
// listed keeps what is recorded below it (no removal, no forced download),
// and a rescan of a session whose folder is missing or unreadable pushes
// nothing at all.
//
// The context must name where events go (HandlerContext::events).
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "fs/file_op.h"
#include "worker/handler_context.h"

class FileList;

class RescanHandler {
public:
    // What a rescan needs of the worker beyond the context.
    class Services {
    public:
        virtual ~Services() = default;
        // Stat of the event path without following a link: 0 or -1.
        virtual int GetFilesystemInfo(LocalFileInfo& info) = 0;
        // The event path's local removal sent first, as its own handler
        // would (the UI is not told): its result.
        virtual int SendRemovalFirst() = 0;
        virtual int PushUploadEvent(const ustring& path, bool is_dir) = 0;
        virtual int PushDownloadEvent(const ustring& path, bool is_dir) = 0;
    };

    RescanHandler(const HandlerContext& context, Services& services) : ctx_(context), services_(services) {}

    // Each: 0 on completion, -1 (ERR_INT) when interrupted.
    int Rescan();
    int Expand();
    int ExpandDeleteEvent();
    int ExpandLocalDeleteEvent(const ustring& path);
    int ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id);
    int BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist) const;  // given spelling
    int CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge) const;
    // After a sub-directory rescan: the folder's own event, or its upload
    // or download when the rescan asked for its stat.
    void CreateDirSelfEvent();

private:
    const HandlerContext& ctx_;
    Services& services_;
};
