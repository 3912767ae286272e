#include "session/skipped_entries.h"

#include "base/logger.h"
#include "fs/skipped_entry.h"

SkippedEntries& SkippedEntries::getInstance() {
    static SkippedEntries instance;
    return instance;
}

void SkippedEntries::Note(const char* component, const char* who, uint64_t sess_id, const ustring& path,
                          FILE_TYPE type) {
    TW_NOTE(component, "%s: session %llu: skipped %s '%s': only files and folders are synchronised\n", who,
            static_cast<unsigned long long>(sess_id), EntryKindName(type), EscapedPath(path.view()).c_str());
    Add(sess_id, path);
}

void SkippedEntries::NoteInvalidName(const char* component, const char* who, uint64_t sess_id,
                                     const ustring& path) {
    TW_NOTE(component, "%s: session %llu: skipped '%s': the name is not valid UTF-8\n", who,
            static_cast<unsigned long long>(sess_id), EscapedPath(path.view()).c_str());
    Add(sess_id, path);
}

void SkippedEntries::Add(uint64_t sess_id, const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
    std::set<std::string>& seen = paths[sess_id];
    if (seen.size() < kMaxPaths) seen.insert(path.str());
}

uint64_t SkippedEntries::Count(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = paths.find(sess_id);
    return it == paths.end() ? 0 : it->second.size();
}

void SkippedEntries::Forget(uint64_t sess_id) {
    std::lock_guard<std::mutex> guard(lock);
    paths.erase(sess_id);
}
