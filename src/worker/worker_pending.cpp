// The worker's removal, conflict, rescan and filter members, not carried out
// yet. Each hands its event back (or answers the most careful way) and never
// reports a change done that did not happen: a removal not made, a rename
// not made, a filter not checked all give ERR_INT, so the event returns to
// its session's queue and is tried again later. Each body leaves this file
// when its own file (worker_removal.cpp, worker_conflict.cpp,
// worker_rescan.cpp, worker_filter.cpp, conflict_name.cpp) carries it out.
#include "base/logger.h"
#include "net/error_codes.h"
#include "worker/conflict_name.h"
#include "worker/worker.h"

namespace {

const char* const kComponent = "worker_debug";

int NotYet(const char* what) {
    TW_DEBUG(kComponent, "%s is not available yet, the event is handed back\n", what);
    return ERR_INT;
}

}  // namespace

// ---- Removal --------------------------------------------------------------

int Worker::RemoveLocal() {
    return NotYet("RemoveLocal");
}

int Worker::RemoveRemote() {
    return NotYet("RemoveRemote");
}

int Worker::ProtoRemove(const PObject&, PObject&) {
    return NotYet("ProtoRemove");
}

int Worker::ProcessRenameRemoveLocal(const LocalFileInfo&) {
    return NotYet("ProcessRenameRemoveLocal");
}

int Worker::RenameRemoveFile() {
    return NotYet("RenameRemoveFile");
}

int Worker::RenameRemoveDirectory() {
    return NotYet("RenameRemoveDirectory");
}

int Worker::moveFileToRecycleBin(const ustring&, uint64_t, const ustring&, const ustring&) {
    return NotYet("moveFileToRecycleBin");
}

int Worker::RemoveDirectoryW(const ustring&) {
    return NotYet("RemoveDirectoryW");
}

int Worker::RemoveDatabaseInfo() {
    return NotYet("RemoveDatabaseInfo");
}

// ---- Conflicts --------------------------------------------------------------

// Without the real check every local entry counts as changed: nothing is
// then taken for the recorded version unseen.
bool Worker::LocallyModified(const LocalFileInfo&, const DBFileInfo&, const ustring&) {
    NotYet("LocallyModified");
    return true;
}

int Worker::TestDownloadConflict(const LocalFileInfo&, const DBFileInfo&, const PObject&) {
    return NotYet("TestDownloadConflict");
}

int Worker::HandleDownloadConflict(const PObject&) {
    return NotYet("HandleDownloadConflict");
}

int Worker::TestBaseNameConflict(const ustring&) {
    return NotYet("TestBaseNameConflict");
}

int Worker::TestForceHash() {
    NotYet("TestForceHash");
    return 1;
}

ustring GenerateNewFileName(const ustring& old_path, const ustring&, const ustring&) {
    NotYet("GenerateNewFileName");
    return old_path;
}

int ConflictRename(const ustring&, const ustring&, const ustring&) {
    return NotYet("ConflictRename");
}

int WhiteSpaceConflictRename(const ustring&, const ustring&, const ustring&) {
    return NotYet("WhiteSpaceConflictRename");
}
