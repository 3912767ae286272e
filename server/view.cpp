/*
 * One synced folder tree: a ViewIndex keeps rows, version history, content records and resume
 * tokens, and a content store keeps blobs as files named by id, with a shelf of patches beside
 * them. Uploads are judged by DecideLocked and applied by CommitLocked inside one index
 * transaction under mutex_. Blob files are installed before that lock and unlinked after it, so
 * file I/O mostly stays outside the lock. Blobs that a commit or removal frees while a download
 * has them pinned are held in doomed_ and unlinked on the last Unpin. Resume tokens are counted
 * lazily, pruned by age, evicted least-recently-used when full, and guarded by a busy set with a
 * condition variable.
 */
#include "server/view.h"

#include <errno.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/logger.h"
#include "server/server_errors.h"
#include "server/server_paths.h"

namespace tw_server {

namespace {

const char* const kComponent = "server";
// IssueToken runs PruneTokens at most once per this many seconds.
constexpr int64_t kPruneEverySeconds = 60;

// Wall-clock seconds. They serve as default mtimes and as token creation and use times.
int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Folds only ASCII A-Z, so bytes of 128 and above compare exactly. For example, "JPG" equals
// "jpg", but non-ASCII letters in other cases differ.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The extension of a name: the text after its last "." when that is not
// the first character; none otherwise.
bool ExtensionOf(std::string_view name, std::string_view& ext) {
    // For example, "a.tar.gz" gives "gz" and ".bashrc" gives none. "a." gives an empty extension,
    // which still counts as present.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    ext = name.substr(dot + 1);
    return true;
}

// A transaction that rolls back unless committed.
class Transaction {
public:
    // open_ is false when Begin fails; the destructor then rolls nothing back, and callers test
    // open() before going on.
    explicit Transaction(ViewIndex& index) : index_(index), open_(index.Begin() == 0) {}
    ~Transaction() {
        if (open_) index_.Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool open() const { return open_; }
    int Commit() {
        // Cleared first so the destructor never rolls back a second time. A failed commit is
        // rolled back here instead.
        open_ = false;
        if (index_.Commit() == 0) return 0;
        index_.Rollback();
        return -1;
    }

private:
    ViewIndex& index_;
    bool open_;
};

Status IndexFailure(const ViewIndex& index) {
    // Callers return this right after the failing index call, so last_error describes that call.
    return Status::Failure("index: " + index.last_error());
}

// Only the content fields go into the history; path, is_dir and max_id are not carried.
Version AsVersion(const Entry& e) {
    Version v;
    v.sync_id = e.sync_id;
    v.file_id = e.file_id;
    v.size = e.size;
    v.hash = e.hash;
    v.mtime = e.mtime;
    v.exec_bit = e.exec_bit;
    return v;
}

}  // namespace

bool IsContentHash(const std::string& hash) {
    // Exactly 32 lowercase hex digits; uppercase is refused.
    if (hash.size() != 32) return false;
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool PullCondition::Matches(const Entry& entry, const std::string& relative) const {
    // Conditions are tested against the path relative to the pulled folder, and the name is its
    // last part.
    std::string_view name = NameOf(relative);
    switch (kind) {
        case None:
            return true;
        case Extension: {
            if (entry.is_dir) return false;
            // "*" matches every file, including those with no extension, but never a folder.
            if (text == "*") return true;
            std::string_view ext;
            return ExtensionOf(name, ext) && EqualsIgnoringCase(ext, text);
        }
        case Prefix: {
            std::string_view path(relative);
            // A case-insensitive prefix that ends at a path boundary. For example, "docs" matches
            // "docs" and "docs/a" but not "docsx".
            if (path.size() < text.size() || !EqualsIgnoringCase(path.substr(0, text.size()), text)) return false;
            return path.size() == text.size() || path[text.size()] == '/';
        }
        case Name:
            return !entry.is_dir && EqualsIgnoringCase(name, text);
        case Size:
            // Both bounds are inclusive, and folders never match.
            return !entry.is_dir && entry.size >= min_size && entry.size <= max_size;
    }
    return false;
}

// Patches live in DIR/patches and are prepared in DIR/tmp, both inside the view's store folder.
View::View(uint64_t id, std::string dir, const ViewConfig& config)
    : id_(id),
      config_(config),
      store_(std::move(dir), config.durable),
      patches_(store_.dir() + "/patches", store_.dir() + "/tmp", config.kept_patches, config.kept_patch_bytes) {}

int View::Open(std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (store_.Open(error) != 0 || patches_.Open(error) != 0) return -1;
    if (index_.Open(store_.dir() + "/index.sqlite", config_.durable, false, error) != 0) return -1;

    // A crash between installing a blob and committing its row leaves an
    // orphan; parts and payloads of vanished tokens are orphans too.
    std::set<uint64_t> known;
    if (index_.ContentIds(known) != 0) {
        error = "cannot list the contents of " + store_.dir() + ": " + index_.last_error();
        return -1;
    }
    store_.RemoveOrphans(known);
    uint64_t highest = 0;
    if (index_.HighestContentId(highest) != 0) {
        error = "cannot read the contents of " + store_.dir() + ": " + index_.last_error();
        return -1;
    }
    // New blob ids start above every id the index names. If the highest is 41, the next is 42, so
    // a blob installed before its commit never reuses a named id.
    next_blob_id_.store(highest + 1);
    std::error_code ec;
    for (const char* sub : {"/uploads", "/payloads"}) {
        for (const auto& file : std::filesystem::directory_iterator(store_.dir() + sub, ec)) {
            TokenRecord record;
            // Files in uploads/ and payloads/ are named by their token. A file whose token row is
            // gone is removed.
            if (index_.GetToken(file.path().filename().string(), record) != 1) {
                std::filesystem::remove_all(file.path(), ec);
            }
        }
    }
    // With 0, the first IssueToken prunes (now - 0 >= 60) unless PruneTokens has run since.
    last_prune_ = 0;
    return 0;
}

Status View::Lookup(const std::string& path, Entry& entry, bool& live) {
    std::lock_guard<std::mutex> guard(mutex_);
    int rc = index_.Get(path, entry);
    if (rc < 0) return IndexFailure(index_);
    // `entry` is filled even for a tombstone; live tells callers to ignore it.
    live = rc == 1 && !entry.is_removed;
    return Status::Ok();
}

Status View::Decide(const UploadIntent& intent, UploadDecision& decision) {
    std::lock_guard<std::mutex> guard(mutex_);
    // One read transaction for all the look-ups instead of one each.
    if (index_.BeginRead() != 0) return IndexFailure(index_);
    Status status = DecideLocked(intent, decision);
    // This only closes the read transaction, so its result does not change the decision.
    index_.Commit();
    return status;
}

// A live row and a base equal to its sync id gives Update, refused when file and folder differ.
// Identical content gives Same, so a retried upload succeeds. With no base, the path is a
// conflict; otherwise the base changed. For example, current 7 with base 5 and another hash gives
// "base 5, current 7". With no live row, any base refers to a version that is gone. A create fails
// only when an ancestor is a live file; missing or removed ancestors are made by CommitLocked.
Status View::DecideLocked(const UploadIntent& intent, UploadDecision& decision) {
    Entry current;
    int rc = index_.Get(intent.path, current);
    if (rc < 0) return IndexFailure(index_);
    if (rc == 1 && !current.is_removed) {
        decision.current = current;
        bool same = current.is_dir == intent.is_dir &&
                    (intent.is_dir || (current.size == intent.size && current.hash == intent.hash));
        if (intent.base_sync_id != 0 && intent.base_sync_id == current.sync_id) {
            if (current.is_dir != intent.is_dir) {
                return Status::Error(SPROTO_ERR_CONFLICT, "the base version is of the other kind");
            }
            decision.kind = UploadKind::Update;
            return Status::Ok();
        }
        if (same) {
            decision.kind = UploadKind::Same;
            return Status::Ok();
        }
        if (intent.base_sync_id == 0) {
            return Status::Error(SPROTO_ERR_CONFLICT,
                                 "the path holds another " + std::string(current.is_dir ? "folder" : "file"));
        }
        return Status::Error(SPROTO_ERR_UPLOAD_BASE_CHANGED, "base " + std::to_string(intent.base_sync_id) +
                                                                 ", current " + std::to_string(current.sync_id));
    }
    if (intent.base_sync_id != 0) {
        return Status::Error(SPROTO_ERR_UPLOAD_NOBASE,
                             "the base version " + std::to_string(intent.base_sync_id) + " no longer exists");
    }
    for (const std::string& ancestor : AncestorsOf(intent.path)) {
        Entry above;
        rc = index_.Get(ancestor, above);
        if (rc < 0) return IndexFailure(index_);
        if (rc == 1 && !above.is_removed && !above.is_dir) {
            return Status::Error(SPROTO_ERR_CONFLICT, "the file " + ancestor + " is in the way");
        }
    }
    decision.kind = UploadKind::Create;
    return Status::Ok();
}

Status View::FindContent(const std::string& hash, uint64_t size, uint64_t& file_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    file_id = 0;
    // file_id stays 0 when no blob has this hash and size.
    if (index_.FindContent(hash, size, file_id) < 0) return IndexFailure(index_);
    return Status::Ok();
}

Status View::Commit(const UploadIntent& intent, NewContent content, UploadResult& result) {
    // A new blob goes into the store before the lock is taken: the rename
    // and the flush of its folder are the slow part, and nothing names the
    // blob before the commit below (a crash in between leaves an orphan,
    // removed at the next start).
    uint64_t installed = 0;
    // Only a file without an existing blob id installs its temp file. A folder, or content that
    // names a held blob, leaves temp set, and it is unlinked at the end.
    if (!intent.is_dir && content.file_id == 0 && !content.temp.empty()) {
        uint64_t id = next_blob_id_.fetch_add(1);
        int err = store_.Install(content.temp, id);
        if (err != 0) {
            unlink(content.temp.c_str());
            if (!content.signature.empty()) unlink(content.signature.c_str());
            // ENOSPC and EDQUOT become the protocol's disk-full error; any other errno is a server
            // failure.
            if (err == ENOSPC || err == EDQUOT) return Status::Error(SPROTO_ERR_DISKFULL, "the disk is full");
            return Status::Failure(std::string("cannot store the content: ") + strerror(err));
        }
        installed = id;
        content.temp.clear();
        // Beside its blob before the index names it, like the blob; without
        // it the signature is made again on first need.
        if (!content.signature.empty() && rename(content.signature.c_str(), store_.SignaturePath(id).c_str()) == 0) {
            content.signature.clear();
        }
    }
    // A signature that did not end up beside a blob is discarded.
    if (!content.signature.empty()) unlink(content.signature.c_str());
    std::vector<uint64_t> unlink_after;
    Status status;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status = CommitLocked(intent, content, installed, result, unlink_after);
        for (uint64_t id : unlink_after) {
            // Freed blobs still pinned by a download are deferred to doomed_ and unlinked on their
            // last Unpin; the rest are unlinked below, outside the lock.
            if (pins_.count(id)) doomed_.insert(id);
        }
        unlink_after.erase(std::remove_if(unlink_after.begin(), unlink_after.end(),
                                          [this](uint64_t id) { return pins_.count(id) != 0; }),
                           unlink_after.end());
    }
    // Not named by the index (refused, or the content was held already).
    if (installed != 0) unlink_after.push_back(installed);
    if (!content.temp.empty()) unlink(content.temp.c_str());
    UnlinkBlobs(unlink_after);
    // Waiters are woken on every success, including a Same result.
    if (status.ok()) changes_.Notify();
    return status;
}

Status View::CommitLocked(const UploadIntent& intent, const NewContent& content, uint64_t& installed,
                          UploadResult& result, std::vector<uint64_t>& unlink_after) {
    // The rules and their application in one transaction.
    Transaction txn(index_);
    if (!txn.open()) return IndexFailure(index_);
    UploadDecision decision;
    // Decided again inside the write transaction, because another commit may have run since the
    // caller's Decide.
    Status status = DecideLocked(intent, decision);
    if (!status.ok()) return status;
    const Entry& current = decision.current;
    result.changed = false;
    if (decision.kind == UploadKind::Same) {
        result.entry = current;
        return Status::Ok();
    }

    const bool update = decision.kind == UploadKind::Update;
    const uint64_t now = static_cast<uint64_t>(Now());
    Entry next;
    next.path = intent.path;
    next.is_dir = intent.is_dir;
    // A given value wins. Otherwise an update keeps the current mtime and exec bit, and a create
    // takes now and 0.
    next.mtime = intent.has_mtime ? intent.mtime : (update ? current.mtime : now);
    next.exec_bit = intent.has_exec_bit ? intent.exec_bit : (update ? current.exec_bit : 0);
    if (!intent.is_dir) {
        next.size = intent.size;
        next.hash = intent.hash;
    }
    // An update that changes nothing returns the current row without taking a new sync id.
    if (update && next.mtime == current.mtime && next.exec_bit == current.exec_bit &&
        (intent.is_dir || (current.size == next.size && current.hash == next.hash))) {
        result.entry = current;
        return Status::Ok();
    }

    uint64_t named = 0;  // the installed blob, once the new row names it
    if (!intent.is_dir) {
        if (content.file_id != 0) {
            std::string hash;
            uint64_t size = 0;
            int rc = index_.GetContent(content.file_id, hash, size);
            if (rc < 0) return IndexFailure(index_);
            // A caller-named blob must exist with exactly the intended hash and size.
            if (rc == 0 || hash != intent.hash || size != intent.size) {
                return Status::Error(SPROTO_ERR_UPLOAD, "the content " + std::to_string(content.file_id) +
                                                            " is not held with this size and hash");
            }
            next.file_id = content.file_id;
        } else {
            int rc = index_.FindContent(intent.hash, intent.size, next.file_id);
            if (rc < 0) return IndexFailure(index_);
            // Small bodies are kept as bytes in the content row under a fresh id;
            // MaterializeLocked writes their file on first download.
            if (rc == 0 && content.in_memory) {
                next.file_id = next_blob_id_.fetch_add(1);
                if (index_.AddContentWithId(next.file_id, intent.hash, intent.size, &content.bytes) != 0) {
                    return IndexFailure(index_);
                }
            } else if (rc == 0) {
                if (installed == 0) return Status::Failure("an upload without content");
                if (index_.AddContentWithId(installed, intent.hash, intent.size) != 0) return IndexFailure(index_);
                next.file_id = named = installed;
            }
        }
    }

    std::vector<std::string> ancestors = AncestorsOf(intent.path);
    // On a create, missing or removed ancestors become new folder rows, each with its own sync id.
    // An update's ancestors already exist.
    if (!update) {
        for (const std::string& ancestor : ancestors) {
            Entry above;
            int rc = index_.Get(ancestor, above);
            if (rc < 0) return IndexFailure(index_);
            if (rc == 1 && !above.is_removed) continue;
            Entry folder;
            folder.path = ancestor;
            folder.is_dir = true;
            folder.mtime = now;
            if (index_.NextSyncId(folder.sync_id) != 0) return IndexFailure(index_);
            folder.max_id = folder.sync_id;
            if (index_.Put(folder) != 0) return IndexFailure(index_);
        }
    }
    // Numbered after any new folders, so the item's id is the highest in this change.
    if (index_.NextSyncId(next.sync_id) != 0) return IndexFailure(index_);
    next.max_id = next.sync_id;

    std::vector<uint64_t> dropped;
    // A replaced file version goes into the history, which is trimmed to keep_versions. The blobs
    // of trimmed versions become candidates for deletion.
    if (update && !current.is_dir) {
        if (index_.PushVersion(current.path, AsVersion(current)) != 0 ||
            index_.TrimVersions(current.path, config_.keep_versions, dropped) != 0) {
            return IndexFailure(index_);
        }
    }
    if (index_.Put(next) != 0) return IndexFailure(index_);
    for (const std::string& ancestor : ancestors) {
        // Each ancestor's max_id is raised to this id, so a folder's max_id covers its newest
        // descendant; Remove relies on this.
        if (index_.RaiseMaxId(ancestor, next.sync_id) != 0) return IndexFailure(index_);
    }
    std::vector<uint64_t> collected;
    if (CollectLocked(dropped, collected) != 0) return IndexFailure(index_);
    if (txn.Commit() != 0) return IndexFailure(index_);

    // The installed blob is now named by the index, so Commit must not unlink it.
    if (named != 0) installed = 0;
    unlink_after.insert(unlink_after.end(), collected.begin(), collected.end());
    result.entry = next;
    result.changed = true;
    return Status::Ok();
}

// Removes the content record of each candidate that nothing references any more, and queues its id
// for unlinking after the commit. Duplicates and id 0 are ignored. It returns -1 on an index
// failure, leaving the caller's transaction to roll back.
int View::CollectLocked(const std::vector<uint64_t>& candidates, std::vector<uint64_t>& unlink_after) {
    std::set<uint64_t> unique(candidates.begin(), candidates.end());
    unique.erase(0);
    for (uint64_t id : unique) {
        int rc = index_.ContentReferenced(id);
        if (rc < 0) return -1;
        if (rc == 1) continue;
        if (index_.DeleteContent(id) != 0) return -1;
        unlink_after.push_back(id);
    }
    return 0;
}

bool View::MaterializeLocked(uint64_t file_id) {
    std::string path = store_.BlobPath(file_id);
    // An existing file means the blob is already on disk.
    if (access(path.c_str(), F_OK) == 0) return true;
    std::string data;
    // No file and no bytes in the index leaves nothing to make.
    if (index_.GetContentData(file_id, data) != 1) return false;
    // Made aside and renamed, so that no reader meets half a file. Not
    // flushed: the index holds the bytes, and the start-up cleanup keeps
    // the files of every blob it names.
    std::string temp = store_.TempPath();
    FILE* fp = fopen(temp.c_str(), "wb");
    // Empty content skips fwrite and makes an empty file.
    bool ok = fp != nullptr && (data.empty() || fwrite(data.data(), 1, data.size(), fp) == data.size());
    if (fp != nullptr && fclose(fp) != 0) ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
    TW_ERROR(kComponent, "cannot make %s\n", path.c_str());
    return false;
}

// Runs outside the lock. The patch shelf drops its entries for each blob before the blob's file is
// removed.
void View::UnlinkBlobs(const std::vector<uint64_t>& file_ids) {
    for (uint64_t id : file_ids) {
        patches_.ForgetBlob(id);
        store_.RemoveBlob(id);
    }
}

Status View::Remove(const std::string& path, uint64_t base_sync_id, uint64_t base_max_id) {
    std::vector<uint64_t> unlink_after;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry current;
        int rc = index_.Get(path, current);
        if (rc < 0) return IndexFailure(index_);
        if (rc == 0 || current.is_removed) return Status::Error(SPROTO_ERR_REMOVE_NOFILE, "nothing at the path");
        // The client must name the current version, or the removal is refused.
        if (base_sync_id != current.sync_id) {
            return Status::Error(SPROTO_ERR_REMOVE_MODIFIED, "base " + std::to_string(base_sync_id) + ", current " +
                                                                 std::to_string(current.sync_id));
        }
        if (current.is_dir) {
            // A folder is refused when anything below it is newer than the max_id the client saw.
            // For example, if the client saw max_id 30 and a file was later added below with id
            // 31, the removal is refused.
            rc = index_.HasLiveBelowAbove(path, base_max_id);
            if (rc < 0) return IndexFailure(index_);
            if (rc == 1) {
                return Status::Error(SPROTO_ERR_REMOVE_MODIFIED,
                                     "the folder holds items newer than " + std::to_string(base_max_id));
            }
        }

        Transaction txn(index_);
        if (!txn.open()) return IndexFailure(index_);
        std::vector<Entry> victims;
        if (current.is_dir && index_.LiveBelow(path, victims) != 0) return IndexFailure(index_);
        std::reverse(victims.begin(), victims.end());  // deepest first: a path sorts after its folder
        // The folder or file itself comes last, so its tombstone gets the highest sync id.
        victims.push_back(current);

        std::vector<uint64_t> candidates;
        uint64_t last = 0;
        for (const Entry& victim : victims) {
            Entry tombstone;
            tombstone.path = victim.path;
            tombstone.is_dir = victim.is_dir;
            tombstone.is_removed = true;
            tombstone.mtime = victim.mtime;
            if (index_.NextSyncId(tombstone.sync_id) != 0) return IndexFailure(index_);
            tombstone.max_id = tombstone.sync_id;
            last = tombstone.sync_id;
            if (index_.Put(tombstone) != 0) return IndexFailure(index_);
            if (!victim.is_dir) {
                candidates.push_back(victim.file_id);
                // The blobs of a removed file's current version and of all its kept versions
                // become candidates.
                if (index_.DropVersions(victim.path, candidates) != 0) return IndexFailure(index_);
            }
        }
        for (const std::string& ancestor : AncestorsOf(path)) {
            // `last` is the removed path's own tombstone id, the highest given here.
            if (index_.RaiseMaxId(ancestor, last) != 0) return IndexFailure(index_);
        }
        if (CollectLocked(candidates, unlink_after) != 0) return IndexFailure(index_);
        if (txn.Commit() != 0) return IndexFailure(index_);
        for (uint64_t id : unlink_after) {
            if (pins_.count(id)) doomed_.insert(id);
        }
        unlink_after.erase(std::remove_if(unlink_after.begin(), unlink_after.end(),
                                          [this](uint64_t id) { return pins_.count(id) != 0; }),
                           unlink_after.end());
    }
    UnlinkBlobs(unlink_after);
    changes_.Notify();
    return Status::Ok();
}

Status View::Pull(const std::string& folder, bool recursive, uint64_t from, const PullCondition& condition,
                  uint32_t page_size, std::vector<Entry>& out, uint64_t& next) {
    std::lock_guard<std::mutex> guard(mutex_);
    out.clear();
    next = from;
    // The root "/" always exists; any other folder must be a live folder row.
    if (folder != "/") {
        Entry at;
        int rc = index_.Get(folder, at);
        if (rc < 0) return IndexFailure(index_);
        if (rc == 0 || at.is_removed || !at.is_dir) {
            return Status::Error(SPROTO_ERR_VIEW_INVALID_PATH, "no folder " + folder + " in the view");
        }
    }
    // Tombstones too, even from 0: a client may hold items while it asks from
    // 0 (a new session's first records come by its filter pulls before its
    // own first pull), and an item removed meanwhile would stay with it for
    // good if its removal were left out. A client that never had the item
    // drops the removal.
    int rc = index_.ScanChanges(folder, recursive, from, false, [&](const Entry& e) {
        // Entries are returned with paths relative to the pulled folder.
        std::string relative = RelativeTo(e.path, folder);
        if (!condition.Matches(e, relative)) return true;
        out.push_back(e);
        out.back().path = relative;
        next = e.sync_id;
        // Only matches count toward the page, and `next` follows the last match, so the next call
        // resumes after it.
        return out.size() < page_size;
    });
    if (rc != 0) return IndexFailure(index_);
    // A client ahead of the numbering (this root restored from an earlier
    // copy, or replaced) learns where the numbering stands: nothing it
    // holds past that is known here.
    if (out.empty()) {
        uint64_t last = 0;
        if (index_.LastSyncId(last) != 0) return IndexFailure(index_);
        // For example, a client asking from 500 when the index stops at 320 gets next 320.
        if (last < from) next = last;
    }
    return Status::Ok();
}

Status View::PlanDownload(const std::string& path, uint64_t base_sync_id, DownloadPlan& plan) {
    std::lock_guard<std::mutex> guard(mutex_);
    plan = DownloadPlan{};
    int rc = index_.Get(path, plan.entry);
    if (rc < 0) return IndexFailure(index_);
    if (rc == 0 || plan.entry.is_removed) return Status::Error(SPROTO_ERR_DOWNLOAD_NOFILE, "nothing at the path");
    if (plan.entry.is_dir) return Status::Ok();
    // refer means the client already holds this content: either its base is the current version,
    // or its base version has the same hash and size.
    if (base_sync_id != 0 && base_sync_id == plan.entry.sync_id) {
        plan.refer = true;
    } else if (base_sync_id != 0) {
        Version base;
        rc = index_.GetVersion(path, base_sync_id, base);
        if (rc < 0) return IndexFailure(index_);
        if (rc == 1 && base.hash == plan.entry.hash && base.size == plan.entry.size) {
            plan.refer = true;
        } else if (rc == 1 && base.size > 0) {
            // A base version with content becomes the source for a delta; an empty one does not.
            plan.base_file_id = base.file_id;
        }
    }
    if (!plan.refer) {
        if (!MaterializeLocked(plan.entry.file_id)) return Status::Failure("cannot make the file of a blob");
        // A base that cannot be made on disk falls back to a full download.
        if (plan.base_file_id != 0 && !MaterializeLocked(plan.base_file_id)) plan.base_file_id = 0;
        // These pins keep the blobs on disk until the caller unpins each of them.
        ++pins_[plan.entry.file_id];
        if (plan.base_file_id != 0) ++pins_[plan.base_file_id];
    }
    return Status::Ok();
}

bool View::Pin(uint64_t file_id, const std::string* expected) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string hash;
    uint64_t size = 0;
    if (index_.GetContent(file_id, hash, size) != 1) return false;
    // With `expected`, the blob is pinned only while it still has that hash.
    if (expected != nullptr && *expected != hash) return false;
    if (!MaterializeLocked(file_id)) return false;
    ++pins_[file_id];
    return true;
}

void View::Unpin(uint64_t file_id) {
    bool unlink_now = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = pins_.find(file_id);
        // Unpinning an id that is not pinned does nothing.
        if (it == pins_.end()) return;
        if (--it->second > 0) return;
        pins_.erase(it);
        // At zero pins, a blob freed meanwhile is unlinked now, outside the lock.
        unlink_now = doomed_.erase(file_id) != 0;
    }
    if (unlink_now) UnlinkBlobs({file_id});
}

Status View::IssueToken(std::string& token) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return Status::Failure("no random bytes for a token");
    static const char kHex[] = "0123456789abcdef";
    // The token is the view id, a dash and 32 hex digits from 16 random bytes, for example "3-"
    // followed by those digits.
    token = std::to_string(id_) + "-";
    for (unsigned char b : random) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    int64_t now = Now();
    bool prune = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        prune = now - last_prune_ >= kPruneEverySeconds;
    }
    // Pruning runs after the lock is released, because PruneTokens takes the same non-recursive
    // mutex.
    if (prune) PruneTokens(kTokenMaxAge);

    std::lock_guard<std::mutex> guard(mutex_);
    // -1 means the count is unknown, after a prune or at start, so it is read from the index.
    if (token_count_ < 0) {
        uint64_t count = 0;
        if (index_.TokenCount(count) != 0) return IndexFailure(index_);
        token_count_ = static_cast<int64_t>(count);
    }
    // Every resumable transfer takes a token and nothing gives one back, so
    // a full table is the normal state of a busy view: the tokens that have
    // gone unused the longest make room (a client that comes back with one
    // hears that it is unknown and starts over). Refused only while every
    // token is in use by a request.
    if (static_cast<uint64_t>(token_count_) >= config_.max_tokens) {
        // Evicts the excess, plus one for the new token, plus 1% of the limit as headroom. With a
        // limit of 100000 and a count of 100000, that is 0 + 1 + 1000 = 1001 tokens.
        EvictTokensLocked(static_cast<size_t>(static_cast<uint64_t>(token_count_) - config_.max_tokens + 1 +
                                              config_.max_tokens / 100));
        if (static_cast<uint64_t>(token_count_) >= config_.max_tokens)
            return Status::Error(SPROTO_ERR_RESUME, "too many resume tokens in use");
    }
    TokenRecord record;
    record.token = token;
    record.created = record.used = now;
    if (index_.PutToken(record) != 0) return IndexFailure(index_);
    ++token_count_;
    return Status::Ok();
}

void View::EvictTokensLocked(size_t wanted) {
    std::vector<TokenRecord> oldest;
    // Busy tokens are skipped, so a few more are read than are wanted.
    if (index_.LeastRecentlyUsedTokens(wanted + busy_tokens_.size(), oldest) != 0) return;
    size_t removed = 0;
    for (const TokenRecord& record : oldest) {
        if (removed == wanted) break;
        if (busy_tokens_.count(record.token)) continue;
        // An index failure stops eviction early; the count still matches the deletions made so
        // far.
        if (index_.DeleteToken(record.token) != 0) break;
        // The token's partial upload and payload files go with its row.
        unlink(store_.UploadPath(record.token).c_str());
        unlink(store_.PayloadPath(record.token).c_str());
        ++removed;
        --token_count_;
    }
    TW_INFO(kComponent, "view %llu: %zu least recently used resume tokens removed to make room\n",
            static_cast<unsigned long long>(id_), removed);
}

Status View::GetToken(const std::string& token, TokenRecord& record, bool& found) {
    std::lock_guard<std::mutex> guard(mutex_);
    int rc = index_.GetToken(token, record);
    if (rc < 0) return IndexFailure(index_);
    found = rc == 1;
    if (found) {
        // Marks the token as used, so least-recently-used eviction and age pruning spare it.
        record.used = Now();
        if (index_.PutToken(record) != 0) return IndexFailure(index_);
    }
    return Status::Ok();
}

Status View::PutToken(const TokenRecord& record) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index_.PutToken(record) != 0) return IndexFailure(index_);
    return Status::Ok();
}

bool View::TryBusy(const std::string& token, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to `wait` for another request to release the token, then marks it busy. It returns
    // false on timeout, and the caller must Unbusy after a true result.
    if (!token_released_.wait_for(lock, wait, [&] { return busy_tokens_.count(token) == 0; })) return false;
    busy_tokens_.insert(token);
    return true;
}

void View::Unbusy(const std::string& token) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        busy_tokens_.erase(token);
    }
    token_released_.notify_all();
}

bool View::WaitIdle(const std::string& token, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits the same way but leaves the token free.
    return token_released_.wait_for(lock, wait, [&] { return busy_tokens_.count(token) == 0; });
}

void View::PruneTokens(int64_t max_age) {
    std::lock_guard<std::mutex> guard(mutex_);
    int64_t now = Now();
    last_prune_ = now;
    std::vector<TokenRecord> old;
    // A token is old when it was last used more than max_age seconds ago.
    if (index_.TokensUsedBefore(now - max_age, old) != 0) return;
    for (const TokenRecord& record : old) {
        // Busy tokens survive the prune.
        if (busy_tokens_.count(record.token)) continue;
        unlink(store_.UploadPath(record.token).c_str());
        unlink(store_.PayloadPath(record.token).c_str());
        index_.DeleteToken(record.token);
    }
    // Deletions are not counted here, so the next IssueToken recounts from the index.
    token_count_ = -1;
    if (!old.empty())
        TW_INFO(kComponent, "view %llu: %zu old resume tokens removed\n", static_cast<unsigned long long>(id_),
                old.size());
}

Status View::IntegrityCheck(std::string& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index_.IntegrityCheck(result) != 0) return IndexFailure(index_);
    return Status::Ok();
}

}  // namespace tw_server
