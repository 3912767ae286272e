// The comparison of a rescan: a list of what is on disk against a list of
// what the file event database records, both below the same directory, turned
// into the events that bring the two in step.
//
// Both lists are walked together in their iteration order, which compares
// paths component by component ("/" below every other byte, so /a/x comes
// before /a.txt and a folder's contents sit next to it). At each step the
// greater path cannot appear in the other list any more:
//  - only on disk: an upload;
//  - only in the database: the missing-item rule (below);
//  - on both: an upload (and, merging, a forced download) when the kinds
//    differ; an upload of a file whose time, size or ACL hash differ, or
//    whose record cannot vouch for its content by time (the upload compares
//    the content); nothing otherwise.
// Missing-item rule: a removal that the selective-sync path filter keeps out
// is recorded as filtered instead; otherwise, merging, the server's copy is
// fetched back, and without merging the item is removed on the server. The
// rule is not applied at or below a folder that could not be listed: what it
// holds is unknown, and "not seen" must not become a removal.
#pragma once

#include <string_view>
#include <vector>

#include "base/ustring.h"

class FileList;

// What a comparison asks for; paths are event paths.
class CompareActions {
public:
    virtual ~CompareActions() = default;
    virtual void PushUpload(const ustring& path, bool is_dir) = 0;
    // A forced download of the server's copy.
    virtual void PushDownload(const ustring& path, bool is_dir) = 0;
    // A local removal, to be sent to the server.
    virtual void PushRemove(const ustring& path, bool is_dir) = 0;
    // 1 when the removal of `path` was recorded as filtered instead.
    virtual int TestFilteredDelete(const ustring& path, bool is_dir) = 0;
};

// <0, 0 or >0 as `a` comes after, with or before `b` in FileList iteration:
// the order of component sequences, each component by unsigned bytes.
// (Iteration goes in descending order of this comparison.)
int CompareListPaths(std::string_view a, std::string_view b);

// Whether `path` is `dir` or lies below it (whole components).
bool IsAtOrBelow(std::string_view path, std::string_view dir);

// `root` is the event path of the lists' directory; `unlisted` holds paths
// relative to it (list form, "/a/b") of folders whose contents are unknown.
// 0 when done, -1 when `abort_flag` (may be null) was set; what was pushed
// before stays pushed.
int CompareFileList(const ustring& root, const FileList& fs_list, const FileList& db_list, bool do_merge,
                    CompareActions& actions, int* abort_flag, const std::vector<ustring>& unlisted = {});
