// What a user does to a sync folder, one operation at a time, and the
// ledger kept of it: every version written carries a fresh token, every
// rename adds the new paths to the tokens it carries, and a removal, an
// overwrite or a truncation marks the tokens it destroys (those no longer
// anywhere in that folder) as destroyed on purpose.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledger.h"

namespace tidewell::e2e {

enum class OpKind {
    kCreate,         // a new file of `size` bytes
    kModify,         // overwritten whole with `size` new bytes
    kAppend,         // `size` bytes added at the end
    kInsert,         // a few bytes put into the middle (an edit a delta can carry)
    kTruncate,       // cut to `size` bytes
    kRemove,         // a file
    kMkdir,
    kRmdir,          // an empty folder
    kRemoveTree,     // a folder with everything in it
    kRename,         // a file or folder to `to` (which must not exist)
    kCaseRename,     // the same, changing only the case of the name
    kEditorSave,     // the edit written to a filtered temporary, renamed over
    kEditorSaveSeen, // the same with a temporary that is not filtered
    kCreateFiltered, // a file the system filter keeps local (path + ".tmp")
    kWait,           // a pause of `size` milliseconds
    kAwait,          // waits until `path` exists on the side (at most three minutes; refused then)
    kOverwrite,      // new bytes over the whole file in place, the same size (no truncation)
    kRewriteInSecond,  // written (created when missing), then written again with new bytes of the
                       // same size within the same second, the first write `at_ms` into a second:
                       // files up to 1 MiB are truncated and written (as a shell's `>`), larger
                       // ones overwritten in place
    kSetExecutable,  // the execute bits set (each follows its read bit)
    // Not file operations (the schedule run carries them out): the side's
    // session paused or resumed, or a wait until the side is idle and has
    // what the server has.
    kPause,
    kResume,
    kWaitIdle,
};

struct Op {
    OpKind kind = OpKind::kCreate;
    size_t side = 0;  // 0: A, 1: B
    std::string path;
    std::string to;
    uint64_t size = 0;
    unsigned at_ms = 0;  // kRewriteInSecond: where in a second it starts
};

std::string DescribeOp(const Op& op);

class Operator {
public:
    // `folders`: the sync folder of each side, in side order.
    Operator(Ledger& ledger, std::vector<std::string> folders, std::vector<std::string> side_names, uint64_t seed);

    // Applies one operation: false with `why` when it cannot (no such file,
    // the target exists, a folder that is not empty); the ledger then keeps
    // what did happen.
    bool Apply(const Op& op, std::string& why);

    // The case-swapped form of the last component of `path` (the first
    // letter whose case can change), or "" when it has none.
    static std::string CaseSwapped(const std::string& path);

private:
    std::string Filler(size_t n);
    std::string Version(const Op& op, const char* what, uint64_t size);
    // Marks those of `tokens` that are nowhere in the side's folder any
    // more as destroyed.
    void DestroyUnlessKept(size_t side, const std::vector<std::string>& tokens);
    std::vector<std::string> TokensBelow(const std::string& full);

    Ledger& ledger_;
    std::vector<std::string> folders_;
    std::vector<std::string> names_;
    std::mt19937_64 rng_;
};

}  // namespace tidewell::e2e
