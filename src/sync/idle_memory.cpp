#include "sync/idle_memory.h"

#include <malloc.h>

#include <vector>

#include "session/registry.h"
#include "store/file_event_db.h"

void ReleaseIdleMemory() {
    std::vector<Registry::Entry> sessions;
    Registry::getInstance().GetAll(sessions);
    for (Registry::Entry& entry : sessions) {
        if (entry.event_db) entry.event_db->releaseMemory();
    }
    // The entries' handles go before the trim, so that a database whose
    // session was removed meanwhile is freed first.
    sessions.clear();
    // glibc keeps freed blocks in its arenas (one per thread that
    // allocated); the pages of the cache and of the drained event trees
    // stay resident until trimmed.
    malloc_trim(0);
}
