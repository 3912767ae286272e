// Finishing a handed-out event (done) or putting it back (redo).
#include "event/event_list2.h"

#include <vector>

#include "base/logger.h"
#include "event/event_list2_internal.h"
#include "event/path_split.h"

using namespace event_list2_internal;

// Holds `mutex` throughout, so that the look-up and the state change are atomic. The root is
// handled alone; any other path is split into a directory part and a last name, and a path that
// does not split gives -1 with nothing changed. When the cache of handed-out nodes knows the node,
// the walk from the root is skipped.
int EventList2::DoneEvent(const Event_T& e) {
    MutexLock lock(mutex);
    const std::string_view path = e.m_path.view();
    int ret;
    if (IsRootPath(path)) {
        ret = UpdateRoot(e);
    } else {
        std::string_view dir_part, base;
        if (path_split::Split(path, dir_part, base) != path_split::OK) return -1;
        Node* known = RecentNode(e);
        ret = e.isDir() ? UpdateDirDoneEvent(e, dir_part, base, known) : UpdateFileDoneEvent(e, dir_part, base, known);
    }
    // The event text is formatted only when debug logging is enabled.
    if (LogEnabled(Logger::L_DEBUG)) TW_DEBUG(kLog, "DoneEvent ret = [%d], %s.\n", ret, e.toString().c_str());
    TW_DEBUG(kLog, "DoneEvent local event = [%d], server event = [%d]\n", GetLocalEventCount(), GetServerEventCount());
    return ret;
}

// Finishes the root's own event: it must be PROCESSING and of e's origin, else -1 and nothing
// changes. The root is never freed; it becomes DONE with no event, its own count is released under
// the origin recorded at hand-out, and the counter of e's origin drops.
int EventList2::UpdateRoot(const Event_T& e) {
    if (root->isServer() != e.isServerEvent()) {
        TW_WARNING(kLog, "Failed to UpdateRoot(attr mode is different) [%s].\n", e.m_path.c_str());
        return -1;
    }
    if (root->status != PROCESSING) {
        TW_WARNING(kLog, "Failed to UpdateRoot (NOT PROCESSING) [%s] in status[%d].\n", e.m_path.c_str(), root->status);
        return -1;
    }
    root->status = DONE;
    DecreaseRefCount(root, root->out_server);
    root->ClearEvent();
    DecreaseCount(e.isServerEvent());
    return 0;
}

// Finishes a directory event. With `known`, the parent comes from the node itself; otherwise it
// comes from a walk that creates nothing. The node must match e's origin and be PROCESSING, so a
// RETRY or WAITING node gives -1.
int EventList2::UpdateDirDoneEvent(const Event_T& e, std::string_view dir_part, std::string_view base, Node* known) {
    DirNode* parent = known ? known->parent : WalkDirs(dir_part, false);
    if (!parent) {
        TW_DEBUG(kLog, "Failed to UpdateDirDoneEvent(parent not found) [%s].\n", e.m_path.c_str());
        return -1;
    }
    DirNode* s = known ? static_cast<DirNode*>(known) : FindDir(parent, base);
    if (!s) {
        TW_DEBUG(kLog, "Failed to UpdateDirDoneEvent(DirNode not found) [%s].\n", e.m_path.c_str());
        return -1;
    }
    if (s->isServer() != e.isServerEvent()) {
        TW_DEBUG(kLog, "Failed to UpdateDirDoneEvent(attr mode is diff) [%s].\n", e.m_path.c_str());
        return -1;
    }
    if (s->status != PROCESSING) {
        TW_DEBUG(kLog, "Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] in status[%d].\n", e.m_path.c_str(),
                 s->status);
        return -1;
    }
    // The count is released under the origin recorded at hand-out, not the event's current one.
    DecreaseRefCount(parent, s->out_server);
    // A directory with nothing left below is unlinked and freed, and empty structural ancestors
    // are pruned. Otherwise it stays as a DONE structural node so its pending children keep their
    // parent. Either way, active flags are refreshed from the lowest remaining directory up.
    if (!s->hasChildren()) {
        UnlinkDir(s);
        RefreshUp(RemoveDoneEventDir(s));
    } else {
        s->status = DONE;
        s->ClearEvent();
        RefreshUp(s);
    }
    DecreaseCount(e.isServerEvent());
    return 0;
}

// Finishes a file event with the same checks as for a directory; the file is then freed, because a
// file node is never DONE.
int EventList2::UpdateFileDoneEvent(const Event_T& e, std::string_view dir_part, std::string_view base, Node* known) {
    DirNode* parent = known ? known->parent : WalkDirs(dir_part, false);
    if (!parent) {
        TW_ERROR(kLog, "Failed to UpdateFileDoneEvent(parent not found) [%s]\n", e.m_path.c_str());
        return -1;
    }
    FileNode* f = known ? static_cast<FileNode*>(known) : FindFile(parent, base);
    if (!f) {
        TW_DEBUG(kLog, "Failed to UpdateFileDoneEvent(FileNode not found) [%s].\n", e.m_path.c_str());
        return -1;
    }
    if (f->isServer() != e.isServerEvent()) {
        TW_DEBUG(kLog, "Failed to UpdateFileDoneEvent(attr mode is diff) [%s].\n", e.m_path.c_str());
        return -1;
    }
    if (f->status != PROCESSING) {
        TW_DEBUG(kLog, "Failed to UpdateFileDoneEvent(NOT PROCESSING) [%s] in status[%d].\n", e.m_path.c_str(),
                 f->status);
        return -1;
    }
    // Both counts are released before FreeFile, while `f` can still be read.
    DecreaseRefCount(parent, f->out_server);
    DecreaseCount(f->isServer());
    FreeFile(parent, f);
    // When that was the last child of a structural (DONE) parent other than the root, the parent
    // is pruned with its empty structural ancestors; a parent that still holds its own event
    // stays.
    if (!parent->hasChildren() && parent->status == DONE && parent != root) {
        UnlinkDir(parent);
        RefreshUp(RemoveDoneEventDir(parent));
    } else {
        RefreshUp(parent);
    }
    return 0;
}

// Frees `p`, which the caller has already unlinked, then climbs through each ancestor below the
// root that now has no children and no event, unlinking and freeing it. Returns the first ancestor
// kept, for the caller to refresh. Example: finishing /a/b/c, where /a and /a/b are structural
// with no other children, frees c and then b and a, and returns the root.
EventList2::DirNode* EventList2::RemoveDoneEventDir(DirNode* p) {
    DirNode* q = p->parent;
    FreeDir(p);
    while (q != root && !q->hasChildren() && q->status == DONE) {
        DirNode* up = q->parent;
        UnlinkDir(q);
        FreeDir(q);
        q = up;
    }
    return q;
}

// ---------------------------------------------------------------------------
// Redo

int EventList2::Redo(const Event_T& e) {
    MutexLock lock(mutex);
    const std::string_view path = e.m_path.view();
    if (IsRootPath(path)) {
        // The root returns to WAITING only from PROCESSING (RETRY gives -1) and releases its own
        // count; it has no siblings, so it is not moved.
        if (root->status != PROCESSING) return -1;
        root->status = WAITING;
        DecreaseRefCount(root, root->out_server);
        return 0;
    }
    std::string_view dir_part, base;
    if (path_split::Split(path, dir_part, base) != path_split::OK) return -1;
    return SetWaitingStatus(e, dir_part, base);
}

// Puts a handed-out or waiting node back to WAITING and moves it, together with each directory on
// its path below the root, to the back of its sibling list, so that the hand-out walk tries the
// other siblings first.
int EventList2::SetWaitingStatus(const Event_T& e, std::string_view dir_part, std::string_view base) {
    // Everything is looked up first, so that a missing node changes nothing.
    std::vector<DirNode*> chain;
    DirNode* cur = root;
    size_t pos = 0;
    std::string_view comp;
    while (path_split::NextComponent(dir_part, pos, comp)) {
        cur = FindDir(cur, comp);
        if (!cur) return -1;
        chain.push_back(cur);
    }
    Node* n = e.isDir() ? static_cast<Node*>(FindDir(cur, base)) : FindFile(cur, base);
    // A node without an event has nothing to try again.
    if (!n || n->status == DONE) return -1;

    for (DirNode* d : chain) MoveDirToBack(d);
    const int before = n->status;
    // Only PROCESSING or RETRY nodes hold a count on their directory; a WAITING node held none, so
    // redoing it only reorders it.
    if (before == PROCESSING || before == RETRY) DecreaseRefCount(cur, n->out_server);
    n->status = WAITING;
    // A directory is moved itself, and its active state is re-evaluated from it upward.
    if (n->is_dir) {
        MoveDirToBack(static_cast<DirNode*>(n));
        RefreshUp(static_cast<DirNode*>(n));
    } else {
        FileNode* f = static_cast<FileNode*>(n);
        // Only PROCESSING files are counted in processing_files; a RETRY file is not, so it is not
        // decremented.
        if (before == PROCESSING) --cur->processing_files;
        cur->files.move_to_back(f);
        // A file that was already WAITING is moved to the back of waiting_files as well; any other
        // file joins it at the back. Either way, both lists keep the same relative order.
        if (before == WAITING) {
            cur->waiting_files.move_to_back(f);
        } else {
            cur->waiting_files.push_back(f);
        }
        RefreshUp(cur);
    }
    return 0;
}
