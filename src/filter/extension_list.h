// What the white list and the forced-hash list have in common: a set of
// file extensions read from a filter file, and how a file name is looked up
// in it. The two lists answer with opposite conventions, so each names its
// own in its methods: the white list's ZeroIfAllowed (0 yes, -1 no) and
// the forced-hash list's OneIfForced (1 yes, 0 no, -1 no name).
#pragma once

#include <mutex>

#include "base/ustring.h"
#include "filter/value_type.h"

// How a file name stands to a list of extensions.
enum class ExtensionMatch {
    kListed,     // its extension is listed (ignoring ASCII case), or an entry is "*"
    kNotListed,  // neither; also every name against an empty list
    kNoName,     // a null or empty name
};

// The extension is the text after the last "." of `filename` at position 1
// or later (filter_match::file_extension); a name without one is listed
// only by "*".
ExtensionMatch match_extension(const value_type_string_set& extensions, const char* filename);

// The functions of one list's record (white_list.h, force_hash_check_list.h).
template <class Record>
struct ExtensionListOps {
    int (*init)(Record*);
    int (*read)(Record*, const char*);
    void (*destroy)(Record*);
    const value_type_string_set& (*extensions)(const Record&);
};

// A thread-safe holder of one session's list of extensions, replaced whole
// by Load and looked up by Match from any thread.
template <class Record>
class ExtensionList {
public:
    explicit ExtensionList(const ExtensionListOps<Record>& ops) : ops(ops) { ops.init(&list); }
    ~ExtensionList() { ops.destroy(&list); }
    ExtensionList(const ExtensionList&) = delete;
    ExtensionList& operator=(const ExtensionList&) = delete;

    // Replaces the list by the contents of `file`: 0, or -1 (the list is then
    // empty: it lists nothing).
    int Load(const ustring& file) {
        std::lock_guard<std::mutex> guard(lock);
        ops.destroy(&list);
        if (ops.init(&list) != 0) {
            ops.destroy(&list);
            return -1;
        }
        return ops.read(&list, file.c_str());
    }
    // Empties the list.
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        ops.destroy(&list);
        ops.init(&list);
    }
    // `name` is a file name (the last component of an event path).
    ExtensionMatch Match(const ustring& name) const {
        std::lock_guard<std::mutex> guard(lock);
        return match_extension(ops.extensions(list), name.c_str_utf8());
    }

private:
    const ExtensionListOps<Record>& ops;
    mutable std::mutex lock;  // guards list
    Record list;
};
