/*
 * Draws random operations for one side from a snapshot of its tree, limited to paths strictly
 * inside top_. Next collects the files there (editor temporaries excluded) and the folders, and
 * draws a kind by fixed weights. It swaps in a creation or a mkdir when the tree lacks what that
 * kind needs, then fills in the path, target and size. Names come from short shared lists so that
 * the two sides collide on paths.
 */
#include "random_schedule.h"

#include <vector>

namespace tidewell::e2e {

namespace {

// Names that meet often (so that paths collide across the sides), with
// dots, spaces, a leading dot and bytes above 0x7f.
const char* const kFileNames[] = {"a.txt", "b.bin",  "Notes.md", "report.docx", "data.tar.gz", "x",
                                  ".hidden", "two words.txt", "\xc3\xa9t\xc3\xa9" ".txt", "Makefile", "c.txt", "log"};
const char* const kDirNames[] = {"d1", "d2", "Sub", "docs", "\xc3\x9c" "ber", "deep dir"};

// "/t/a" is inside "/t", but "/t" itself and "/tx" are not, because the next byte must be '/'.
bool Inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Counts slashes: "/t/d1/a.txt" has depth 3.
size_t Depth(const std::string& path) {
    size_t n = 0;
    for (char c : path) n += c == '/';
    return n;
}

// The temporaries of editor saves are not what a user edits.
bool Temporary(const std::string& path) {
    // A name of exactly ".tmp" does not count, since it needs more than four bytes.
    return path.back() == '~' || (path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0);
}

}  // namespace

RandomSchedule::RandomSchedule(uint64_t seed, std::string top) : rng_(seed), top_(std::move(top)) {}

size_t RandomSchedule::NextSide() { return Below(2); }

// Tiers by r: under 60 up to 4 KiB, under 85 from 4 KiB up, under 95 from 64 KiB up. The rest
// reach the large tier only when large_files_ is set, and otherwise fall back to the 64 KiB tier.
// The large tier is huge_size_ plus a little when that is set, else from 520 KiB.
uint64_t RandomSchedule::PickSize() {
    uint64_t r = Below(100);
    if (r < 60) return Below(4097);
    if (r < 85) return 4096 + Below(60 * 1024);
    if (r < 95 || !large_files_) return 64 * 1024 + Below(336 * 1024);
    if (huge_size_ != 0) return huge_size_ + Below(4096);
    return 520 * 1024 + Below(700 * 1024);
}

std::string RandomSchedule::PickName(bool dir) {
    if (dir) return kDirNames[Below(sizeof kDirNames / sizeof kDirNames[0])];
    return kFileNames[Below(sizeof kFileNames / sizeof kFileNames[0])];
}

Op RandomSchedule::Next(size_t side, const Tree& tree) {
    // dirs starts with top_, so there is always a folder to create in; a size of 1 means no
    // subfolder yet.
    std::vector<std::string> files, dirs{top_};
    for (const auto& [path, item] : tree) {
        if (!Inside(path, top_)) continue;
        if (item.kind == Kind::kDir) dirs.push_back(path);
        if (item.kind == Kind::kFile && !Temporary(path)) files.push_back(path);
    }
    auto pick = [&](const std::vector<std::string>& from) { return from[Below(from.size())]; };
    // With top_ "/t" (depth 1), "/t/d1/Sub" (depth 3) is admitted but nothing deeper, which bounds
    // how deep creations go.
    std::vector<std::string> shallow;
    for (const std::string& d : dirs)
        if (Depth(d) <= Depth(top_) + 2) shallow.push_back(d);

    Op op;
    op.side = side;
    // Weights per kind; those that need a file fall back to a creation
    // while the side has none.
    struct Weight {
        OpKind kind;
        unsigned weight;
    };
    static const Weight kWeights[] = {
        {OpKind::kCreate, 22},  {OpKind::kModify, 8},      {OpKind::kAppend, 8},         {OpKind::kInsert, 6},
        {OpKind::kTruncate, 3}, {OpKind::kRemove, 7},      {OpKind::kMkdir, 6},          {OpKind::kRmdir, 2},
        {OpKind::kRemoveTree, 2}, {OpKind::kRename, 10},   {OpKind::kCaseRename, 2},     {OpKind::kEditorSave, 4},
        {OpKind::kEditorSaveSeen, 2}, {OpKind::kCreateFiltered, 1}, {OpKind::kWait, 4},
    };
    unsigned total = 0;
    for (const Weight& w : kWeights) total += w.weight;
    // The weights sum to 87. A draw of 35 passes kCreate (22) and kModify (8), leaving 5, which is
    // below kAppend's 8.
    uint64_t r = Below(total);
    for (const Weight& w : kWeights) {
        if (r < w.weight) {
            op.kind = w.kind;
            break;
        }
        r -= w.weight;
    }
    bool needs_file = op.kind == OpKind::kModify || op.kind == OpKind::kAppend || op.kind == OpKind::kInsert ||
                      op.kind == OpKind::kTruncate || op.kind == OpKind::kRemove || op.kind == OpKind::kEditorSave ||
                      op.kind == OpKind::kEditorSaveSeen;
    // A kind that needs a file becomes a creation when the side has none, and a folder removal
    // becomes a mkdir when only top_ exists.
    if (needs_file && files.empty()) op.kind = OpKind::kCreate;
    bool needs_dir = op.kind == OpKind::kRmdir || op.kind == OpKind::kRemoveTree;
    if (needs_dir && dirs.size() == 1) op.kind = OpKind::kMkdir;

    switch (op.kind) {
        case OpKind::kCreate:
        case OpKind::kCreateFiltered:
            op.path = pick(shallow) + "/" + PickName(false);
            op.size = PickSize();
            break;
        case OpKind::kMkdir:
            op.path = pick(shallow) + "/" + PickName(true);
            break;
        case OpKind::kModify:
        case OpKind::kAppend:
            op.path = pick(files);
            op.size = op.kind == OpKind::kModify ? PickSize() : Below(8192);
            break;
        case OpKind::kTruncate:
            op.path = pick(files);
            // An empty file is truncated to 0.
            op.size = tree.at(op.path).size == 0 ? 0 : Below(tree.at(op.path).size);
            break;
        case OpKind::kInsert:
        case OpKind::kRemove:
        case OpKind::kEditorSave:
        case OpKind::kEditorSaveSeen:
            op.path = pick(files);
            break;
        case OpKind::kRmdir:
        case OpKind::kRemoveTree: {
            // top_ is skipped, so it is never removed; the fallback above keeps this list
            // non-empty.
            std::vector<std::string> below(dirs.begin() + 1, dirs.end());
            op.path = pick(below);
            break;
        }
        case OpKind::kRename: {
            // A file or a folder, within its folder or into another one.
            bool dir = dirs.size() > 1 && (files.empty() || Chance(30));
            if (dir) {
                std::vector<std::string> below(dirs.begin() + 1, dirs.end());
                op.path = pick(below);
            } else if (!files.empty()) {
                op.path = pick(files);
            } else {
                op.kind = OpKind::kMkdir;
                op.path = pick(shallow) + "/" + PickName(true);
                break;
            }
            std::vector<std::string> targets;
            // The moved folder and everything inside it are excluded, so nothing moves into
            // itself. top_ always qualifies, so targets is never empty.
            for (const std::string& d : shallow)
                if (d != op.path && !Inside(d, op.path)) targets.push_back(d);
            // The drawn name may already exist there, and Apply then refuses with "target exists".
            op.to = pick(targets) + "/" + PickName(dir);
            break;
        }
        case OpKind::kCaseRename: {
            std::vector<std::string> all = files;
            all.insert(all.end(), dirs.begin() + 1, dirs.end());
            if (all.empty()) {
                op.kind = OpKind::kMkdir;
                op.path = pick(shallow) + "/" + PickName(true);
            } else {
                op.path = pick(all);
            }
            break;
        }
        case OpKind::kWait:
            op.size = 100 + Below(1500);
            break;
        case OpKind::kAwait:  // never drawn: it waits on the other side
        case OpKind::kOverwrite:
        case OpKind::kRewriteInSecond:
        case OpKind::kSetExecutable:
        case OpKind::kPause:
        case OpKind::kResume:
        case OpKind::kWaitIdle:
            break;  // not weighted: the fixed schedules use them
    }
    return op;
}

}  // namespace tidewell::e2e
