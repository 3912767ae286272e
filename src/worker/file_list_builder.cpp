#include "worker/file_list_builder.h"

#include "base/logger.h"
#include "event/file_list.h"

namespace {
const char kComponent[] = "worker_debug";
}

bool FileListBuilder::operator()(const DIR_ENTRY& entry, const ustring& path) {
    if (entry.type != FT_FILE && entry.type != FT_DIR) return false;
    FileList::Attribute attr;
    attr.mtime = entry.mtime;
    attr.size = entry.type == FT_FILE ? entry.size : 0;
    const char* shown = path.c_str() + (root_len <= path.length() ? root_len : path.length());
    if (entry.type == FT_FILE) {
        if (list->AddFile(dir_id, entry.name.c_str(), attr) < 0) {
            TW_WARNING(kComponent, "Worker (%d): local list: cannot add file '%s'\n", worker_id, shown);
            if (unlisted) unlisted->push_back(path);
            return false;
        }
        TW_DEBUG(kComponent, "Worker (%d): local list: add file '%s'\n", worker_id, shown);
        return true;
    }
    int id = list->AddDirectory(dir_id, entry.name.c_str(), attr);
    if (id < 0) {
        TW_WARNING(kComponent, "Worker (%d): local list: add dir '%s'\n", worker_id, shown);
        if (unlisted) unlisted->push_back(path);
        return false;
    }
    dir_id = id;
    TW_DEBUG(kComponent, "Worker (%d): local list: add directory '%s'\n", worker_id, shown);
    return true;
}
