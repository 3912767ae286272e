/*
 * Walks a disk listing and a database listing of the same folder side by side, one path at a time,
 * and turns each difference into an upload, download, removal or filtered-delete request on a
 * CompareActions sink. CompareFileList drives the walk with CompareListPaths as the ordering and
 * hands every step to a Comparison, which holds the event-path prefix, the merge mode, the sink
 * and the folders that could not be listed. The abort flag is checked before every step, and
 * whatever was pushed before an abort stays pushed.
 */
#include "worker/compare_file_list.h"

#include "base/abort_flag.h"
#include "base/logger.h"
#include "event/file_list.h"

namespace {

const char kComponent[] = "worker_debug";

// Logs the stop once; every caller returns -1 straight away.
bool Aborted(int* abort_flag) {
    if (!AbortRequested(abort_flag)) return false;
    TW_INFO(kComponent, "CompareFileList: user stopped\n");
    return true;
}

class Comparison {
public:
    // A root of "/" becomes an empty prefix so that entry "/a" maps to "/a" and not "//a"; root
    // "/docs" maps it to "/docs/a".
    Comparison(const ustring& root, bool do_merge, CompareActions& actions, const std::vector<ustring>& unlisted)
        : prefix(root == "/" ? ustring() : root), do_merge(do_merge), actions(actions), unlisted(unlisted) {}

    void OnlyLocal(const FileList::Entry& f) { actions.PushUpload(prefix + f.path, f.is_dir()); }

    void OnlyInDatabase(const FileList::Entry& d) {
        const ustring path = prefix + d.path;
        for (const ustring& dir : unlisted) {
            // Both sides are in list form, so with "/a/b" unlisted, "/a/b/c" is left alone but
            // "/a/bc" is not.
            if (IsAtOrBelow(d.path.view(), dir.view())) {
                TW_WARNING(kComponent, "CompareFileList: '%s' lies in a folder that could not be listed, left alone\n",
                           path.c_str());
                return;
            }
        }
        // Only a return of exactly 1 stops here; any other value falls through to download or
        // removal.
        if (actions.TestFilteredDelete(path, d.is_dir()) == 1) return;
        if (do_merge) {
            actions.PushDownload(path, d.is_dir());
        } else {
            actions.PushRemove(path, d.is_dir());
        }
    }

    void OnBoth(const FileList::Entry& f, const FileList::Entry& d) {
        // The kinds differ: the local kind is uploaded and, when merging, the server's kind is
        // fetched as well.
        if (f.is_dir() != d.is_dir()) {
            actions.PushUpload(prefix + f.path, f.is_dir());
            if (do_merge) actions.PushDownload(prefix + d.path, d.is_dir());
        } else if (f.is_dir() || (f.attr == d.attr && !d.attr.needs_hash)) {
            TW_DEBUG(kComponent, "CompareFileList: skipping: %s\n", f.path.c_str());
        } else if (f.attr == d.attr) {
            // Its time cannot tell a rewrite of the same size: the upload
            // compares the content.
            TW_DEBUG(kComponent, "CompareFileList: '%s' is compared by content\n", f.path.c_str());
            actions.PushUpload(prefix + f.path, false);
        } else {
            TW_DEBUG(kComponent, "CompareFileList: '%s' is locally modified ...\n", f.path.c_str());
            actions.PushUpload(prefix + f.path, false);
        }
    }

private:
    const ustring prefix;
    const bool do_merge;
    CompareActions& actions;
    const std::vector<ustring>& unlisted;
};

}  // namespace

// Example: "/a/x" against "/a.txt" differs at index 2, '/' against '.', so the first returns -1; a
// plain byte comparison would put it after, since '/' is 0x2F and '.' is 0x2E.
int CompareListPaths(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca == cb) continue;
        // A component that ends here is a prefix of the other one: less.
        if (ca == '/') return -1;
        if (cb == '/') return 1;
        return ca < cb ? -1 : 1;
    }
    // One path is a prefix of the other, so the shorter comes first: "/a" before "/a/b".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool IsAtOrBelow(std::string_view path, std::string_view dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    // "/a/b" lies below "/a", "/ab" does not; a dir of "/" matches every path that starts with
    // '/'.
    return path.size() == dir.size() || path[dir.size()] == '/' || (dir.size() == 1 && dir[0] == '/');
}

int CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge,
                    CompareActions& actions, int* abort_flag, const std::vector<ustring>& unlisted) {
    Comparison cmp(root, do_merge, actions, unlisted);
    auto f = fs_list.rbegin();
    const auto f_end = fs_list.rend();
    auto d = db_list.rbegin();
    const auto d_end = db_list.rend();

    while (f != f_end && d != d_end) {
        if (Aborted(abort_flag)) return -1;
        const int order = CompareListPaths(f->path.view(), d->path.view());
        // The greater path is taken as absent from the other list, which holds only while both
        // reversed sequences run from greatest to smallest path under CompareListPaths.
        if (order > 0) {
            cmp.OnlyLocal(*f);
            ++f;
        } else if (order < 0) {
            cmp.OnlyInDatabase(*d);
            ++d;
        } else {
            cmp.OnBoth(*f, *d);
            ++f;
            ++d;
        }
    }
    // The database list is used up, so every remaining disk entry is local only.
    for (; f != f_end; ++f) {
        if (Aborted(abort_flag)) return -1;
        TW_DEBUG(kComponent, "fs_iter: %s\n", f->path.c_str());
        cmp.OnlyLocal(*f);
    }
    // The disk list is used up, so every remaining database entry goes through the missing-item
    // rule.
    for (; d != d_end; ++d) {
        if (Aborted(abort_flag)) return -1;
        TW_DEBUG(kComponent, "db_iter: %s\n", d->path.c_str());
        cmp.OnlyInDatabase(*d);
    }
    return 0;
}
