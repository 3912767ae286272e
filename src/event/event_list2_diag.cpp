// Diagnostics: the log walk, the printed tree and the snapshot.
#include "event/event_list2.h"

#include <iostream>
#include <string>
#include <functional>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "event/event_list2_internal.h"

using namespace event_list2_internal;

namespace {

// True when any of the four sub-directory rescan flags is set in `mode`; the log walk prints the
// result as 0 or 1.
bool IsSubDirRescanMode(uint32_t mode) {
    return (mode & (Event::F_LOCAL_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN_STAT |
                    Event::F_SERVER_SUBDIR_RESCAN_STAT)) != 0;
}

// Maps a node status to its name for Print; a value that matches none of the four enumerators
// falls through the switch to UNKNOWN.
const char* StatusName(int status) {
    switch (status) {
        case EventList2::WAITING:
            return "WAITING";
        case EventList2::PROCESSING:
            return "PROCESSING";
        case EventList2::DONE:
            return "DONE";
        case EventList2::RETRY:
            return "RETRY";
    }
    return "UNKNOWN";
}

// Builds the mode column for Print: the origin first ("server" when F_SERVER is set, else
// "local"), then one comma-separated tag per set rescan or conflict flag. For example, a server
// event with F_CONFLICT prints "server,conflict"; other bits are not shown.
std::string ModeText(uint32_t mode) {
    std::string s = (mode & Event::F_SERVER) ? "server" : "local";
    if (mode & Event::F_LOCAL_SUBDIR_RESCAN) s += ",local-dir-rescan";
    if (mode & Event::F_SERVER_SUBDIR_RESCAN) s += ",server-dir-rescan";
    if (mode & Event::F_LOCAL_SUBDIR_RESCAN_STAT) s += ",local-dir-rescan-stat";
    if (mode & Event::F_SERVER_SUBDIR_RESCAN_STAT) s += ",server-dir-rescan-stat";
    if (mode & Event::F_CONFLICT) s += ",conflict";
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Diagnostics

void EventList2::TraverseTree() {
    // Holds `mutex` for the whole walk so that the logged tree is one consistent state; the
    // counters are read while it is held, which the lock order (mutex, then mutex_count) allows.
    MutexLock lock(mutex);
    TW_INFO(kLog, "========TraverseTree , server_event_count = [%d], local_event_count=[%d] =========\n",
            GetServerEventCount(), GetLocalEventCount());
    Traverse(root);
}

// Logs one line for `d`, then one per file, then recurses into each sub-directory in list order;
// the caller holds `mutex`. Status and type are logged as raw numbers, and the reference counts
// server first, unlike Print.
void EventList2::Traverse(const DirNode* d) const {
    TW_INFO(kLog,
            "[Dir] server=[%d],Conflict=[%d],SubDirRescan=[%d],name=[%.*s],status =[%d],type[%d],refSerCount=[%d],"
            "refLocCount=[%d],path=[%.*s]\n",
            d->isServer() ? 1 : 0, (d->mode & Event::F_CONFLICT) ? 1 : 0, IsSubDirRescanMode(d->mode) ? 1 : 0,
            TW_SV(d->name()), d->status, d->type, d->refServerCount, d->refLocalCount, TW_SV(d->path()));
    for (const Node* f = d->files.front(); f; f = EventTreeNodeList::next(f)) {
        TW_INFO(kLog,
                "[File] server=[%d],Conflict=[%d],SubDirRescan=[%d],name=[%.*s],status=[%d],type=[%d],path=[%.*s]\n",
                f->isServer() ? 1 : 0, (f->mode & Event::F_CONFLICT) ? 1 : 0, IsSubDirRescanMode(f->mode) ? 1 : 0,
                TW_SV(f->name()), f->status, f->type, TW_SV(f->path()));
    }
    // Recursion depth equals directory depth, so a deep tree makes a deep call stack.
    for (const Node* s = d->dirs.front(); s; s = EventTreeNodeList::next(s)) Traverse(static_cast<const DirNode*>(s));
}

// Prints to standard output; the stream overload takes the lock.
void EventList2::Print() {
    Print(std::cout);
}

// Locks for the whole print and flushes at the end, so the caller sees the full tree even on a
// buffered stream.
void EventList2::Print(std::ostream& out) {
    MutexLock lock(mutex);
    PrintDir(out, root, 0);
    out.flush();
}

// Indents two spaces per level: a directory line starts with "* ", its files sit one level deeper
// with "+ ", and then the sub-directories recurse at level + 1. The ref pair is printed local
// first, then server.
void EventList2::PrintDir(std::ostream& out, const DirNode* d, int level) const {
    out << std::string(2 * level, ' ') << "* " << d->name() << ", "
        << "ref = (" << d->refLocalCount << ", " << d->refServerCount << "), "
        << "mode = " << ModeText(d->mode) << ", "
        << "status = " << StatusName(d->status) << ", "
        << "path = " << d->path() << "\n";
    const std::string file_indent(2 * (level + 1), ' ');
    for (const Node* f = d->files.front(); f; f = EventTreeNodeList::next(f)) {
        out << file_indent << "+ " << f->name() << ", "
            << "mode = " << ModeText(f->mode) << ", "
            << "status = " << StatusName(f->status) << ", "
            << "path = " << f->path() << "\n";
    }
    for (const Node* s = d->dirs.front(); s; s = EventTreeNodeList::next(s)) {
        PrintDir(out, static_cast<const DirNode*>(s), level + 1);
    }
}

// Copies every node into a flat vector under `mutex`, so callers can inspect it after the lock is
// released; the root is given the path "/".
std::vector<EventList2::NodeInfo> EventList2::Snapshot() {
    MutexLock lock(mutex);
    std::vector<NodeInfo> out;
    SnapshotDir(root, ustring("/"), out);
    return out;
}

// Appends `d`, then its files, then recurses into its sub-directories. Paths are rebuilt from node
// names, not taken from the held events, e.g. "/a" for a child of the root and then "/a/b". File
// entries keep is_dir false and zero reference counts.
void EventList2::SnapshotDir(const DirNode* d, const ustring& path, std::vector<NodeInfo>& out) const {
    NodeInfo info;
    info.path = path;
    info.is_dir = true;
    info.status = static_cast<Status>(d->status);
    d->GetEvent(info.event);
    info.refServerCount = d->refServerCount;
    info.refLocalCount = d->refLocalCount;
    out.push_back(std::move(info));
    // Avoids a double slash under the root: the prefix is "/" there and path + "/" below it.
    const ustring prefix = path == "/" ? ustring("/") : path + "/";
    for (const Node* f = d->files.front(); f; f = EventTreeNodeList::next(f)) {
        NodeInfo fi;
        fi.path = prefix + ustring(f->name());
        fi.status = static_cast<Status>(f->status);
        f->GetEvent(fi.event);
        out.push_back(std::move(fi));
    }
    for (const Node* s = d->dirs.front(); s; s = EventTreeNodeList::next(s)) {
        const DirNode* sd = static_cast<const DirNode*>(s);
        SnapshotDir(sd, prefix + ustring(sd->name()), out);
    }
}

// ---------------------------------------------------------------------------
// Invariant check

namespace {

// Per-sub-tree sums gathered by the invariant walk: events held, by origin, for the counters, and
// handed-out nodes, by the origin they were handed out with, for the reference counts.
struct Tally {
    int server = 0;  // nodes holding a server event
    int local = 0;
    int out_server = 0;  // handed-out nodes by the origin they count under
    int out_local = 0;
};

}  // namespace

// Locks `mutex` for the whole check, walks the tree once, then checks the counters and the cache
// of handed-out nodes; only the first violation found is reported.
bool EventList2::CheckInvariants(std::string* problem) {
    MutexLock lock(mutex);
    std::string why;
    // Keeps only the first failure message, as "what at 'path'", and returns false so that each
    // check can be written as return fail(...).
    auto fail = [&why](const std::string& what, std::string_view path) {
        if (why.empty()) why = what + " at '" + std::string(path) + "'";
        return false;
    };
    // Handed out means PROCESSING or RETRY; both kinds are counted in the reference counts.
    auto is_out = [](const Node* n) { return n->status == PROCESSING || n->status == RETRY; };
    // Every node the walk reaches, so that the cache check can tell a live node from a freed one
    // by pointer alone.
    std::unordered_set<const Node*> live;

    // Returns false on the first violation; `t` sums the sub-tree of `d`,
    // `d` itself included.
    std::function<bool(const DirNode*, const std::string&, Tally&)> walk = [&](const DirNode* d,
                                                                             const std::string& path,
                                                                             Tally& t) -> bool {
        const std::string_view where = d == root ? std::string_view("/") : d->name();
        // Holding an event must coincide with not being DONE, and a DONE directory other than the
        // root must still have children.
        if (d->hasEvent() != (d->status != DONE)) return fail("event and status disagree", where);
        if (d != root && d->status == DONE && !d->hasChildren()) return fail("empty structural directory", where);
        if (d->hasEvent() && d->path() != path) return fail("event path is not the node's path", path);
        const std::string prefix = d == root ? "/" : path + "/";
        live.insert(d);
        if (d->hasEvent()) (d->isServer() ? t.server : t.local)++;

        int waiting = 0, processing = 0;
        // The waiting list must follow the file list in the same order: `next_waiting` advances
        // only when a WAITING file matches it, so a waiting file out of order fails at once.
        const FileNode* next_waiting = d->waiting_files.front();
        for (const Node* n = d->files.front(); n; n = EventTreeNodeList::next(n)) {
            const FileNode* f = static_cast<const FileNode*>(n);
            if (f->is_dir || f->parent != d) return fail("file linked under the wrong directory", f->name());
            if (index_.Find(d, false, f->name()) != f) return fail("file missing from the index", f->name());
            if (f->status == DONE || !f->hasEvent()) return fail("file without an event", f->name());
            if (f->path() != prefix + std::string(f->name())) return fail("event path is not the node's path", f->path());
            live.insert(f);
            (f->isServer() ? t.server : t.local)++;
            if (is_out(f)) (f->out_server ? t.out_server : t.out_local)++;
            if (f->status == PROCESSING) ++processing;
            if (f->status == WAITING) {
                if (f != next_waiting) return fail("waiting files out of list order", f->name());
                next_waiting = EventTreeWaitList::next(f);
                ++waiting;
            }
        }
        // An entry left over after the loop, or a size mismatch, means the waiting set holds a
        // file that is not WAITING.
        if (next_waiting || static_cast<size_t>(waiting) != d->waiting_files.size())
            return fail("waiting set holds a file that is not waiting", where);
        if (processing != d->processing_files) return fail("processing count is off", where);

        // Sub-directories: list order is ascending seq, and active_dirs holds
        // exactly the active ones.
        uint64_t last_seq = 0;
        // Flagged sub-directories are counted here and compared with the size of active_dirs after
        // the loop, so an entry left in the set without a flag is also caught.
        size_t active = 0;
        int below_server = 0, below_local = 0;
        for (const Node* n = d->dirs.front(); n; n = EventTreeNodeList::next(n)) {
            const DirNode* s = static_cast<const DirNode*>(n);
            if (!s->is_dir || s->parent != d) return fail("directory linked under the wrong parent", s->name());
            if (index_.Find(d, true, s->name()) != s) return fail("directory missing from the index", s->name());
            // Strictly ascending, so two siblings with the same seq fail as well.
            if (s->seq <= last_seq) return fail("sibling order and seq disagree", s->name());
            last_seq = s->seq;
            // The stored flag must match a fresh IsActive evaluation and also membership in the
            // parent's active set, which is keyed by (seq, node).
            if (s->active != IsActive(s)) return fail("stale active flag", s->name());
            if (s->active != (d->active_dirs.count({s->seq, const_cast<DirNode*>(s)}) == 1))
                return fail("active set and flag disagree", s->name());
            if (s->active) ++active;
            Tally sub;
            // Each child's Tally comes back with the child's own handed-out event already added by
            // the last step of the walk, so the `below_*` sums count only nodes strictly inside
            // `d`.
            if (!walk(s, prefix + std::string(s->name()), sub)) return false;
            t.server += sub.server;
            t.local += sub.local;
            below_server += sub.out_server;
            below_local += sub.out_local;
        }
        if (active != d->active_dirs.size()) return fail("active set holds a stale directory", where);

        // Handed-out items strictly inside, plus the root's own event.
        below_server += t.out_server;
        below_local += t.out_local;
        // Only the root counts its own handed-out event in its own reference counts.
        if (d == root && is_out(d)) (d->out_server ? below_server : below_local)++;
        if (d->refServerCount != below_server || d->refLocalCount != below_local)
            return fail("reference counts do not match what is handed out", where);
        t.out_server = below_server;
        t.out_local = below_local;
        // After the comparison, a non-root directory's own handed-out event is added for its
        // parent, so it counts in its ancestors but not in itself.
        if (d != root && is_out(d)) (d->out_server ? t.out_server : t.out_local)++;
        return true;
    };

    Tally total;
    bool ok = walk(root, "/", total);
    if (ok) {
        // Taken after `mutex`, as the lock order requires; the counters are compared only when the
        // walk passed.
        MutexLock count_lock(mutex_count);
        if (total.server != server_event_count || total.local != local_event_count)
            ok = fail("counters do not match the nodes holding events", "/");
    }
    if (ok) {
        // Each cached node must be one the walk reached and must record the slot it sits in; a
        // freed node is reported with "?" because it must not be read.
        for (size_t slot = 0; slot < kRecentSlots && ok; ++slot) {
            const Node* n = recent_[slot];
            if (!n) continue;
            if (live.count(n) == 0) {
                ok = fail("cache holds a freed node", "?");
            } else if (n->recent_slot != slot) {
                ok = fail("cache slot and node disagree", n->name());
            }
        }
    }
    // `problem` is left untouched on success.
    if (!ok && problem) *problem = why;
    return ok;
}
