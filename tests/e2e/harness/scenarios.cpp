/*
 * Builds the fixed scenario lists as plain data: each scenario is a top folder name plus a list of
 * phases, and each phase is a list of Ops built through Make and its short forms. Nothing runs
 * here. The header says phases are settled and checked one after another, so an op in a later
 * phase meets the synced results of the earlier ones. In the concurrent lists, A and B ops on the
 * same path share one phase, so both changes are made before anything settles.
 */
#include "scenarios.h"

namespace tidewell::e2e {

namespace {

// Side indices: 0 is A and 1 is B, the same order in which ScheduleRun hands the two folders and
// names to the Operator.
constexpr size_t A = 0, B = 1;

// Fills every Op field the scenarios use apart from at_ms. size defaults to 0 and to to empty, so
// ops that take neither (a mkdir, an await, a pause) leave them at those values.
Op Make(OpKind kind, size_t side, std::string path, uint64_t size = 0, std::string to = "") {
    Op op;
    op.kind = kind;
    op.side = side;
    op.path = std::move(path);
    op.size = size;
    op.to = std::move(to);
    return op;
}
// Short forms for the four kinds that need only a side and a path, plus a size for Create and a
// target for Rename; every other kind is spelled out with Make.
Op Create(size_t s, std::string p, uint64_t size) { return Make(OpKind::kCreate, s, std::move(p), size); }
Op Mkdir(size_t s, std::string p) { return Make(OpKind::kMkdir, s, std::move(p)); }
Op Rename(size_t s, std::string p, std::string to) { return Make(OpKind::kRename, s, std::move(p), 0, std::move(to)); }
Op Await(size_t s, std::string p) { return Make(OpKind::kAwait, s, std::move(p)); }

}  // namespace

std::vector<Scenario> SequentialScenarios() {
    std::vector<Scenario> all;
    // Sizes around the delta block (2048), the plain upload limit (524288),
    // and a file of several resumable parts; then an edit of each kind from
    // the other side.
    all.push_back({"/sizes",
                   {{Mkdir(A, "/sizes"), Create(A, "/sizes/empty", 0), Create(A, "/sizes/one", 1),
                     Create(A, "/sizes/b2047", 2047), Create(A, "/sizes/b2048", 2048), Create(A, "/sizes/b2049", 2049),
                     Create(A, "/sizes/k512", 524288), Create(A, "/sizes/k512+1", 524289),
                     Create(A, "/sizes/m2", 2 * 1024 * 1024 + 77), Mkdir(A, "/sizes/n1"), Mkdir(A, "/sizes/n1/n2"),
                     Create(A, "/sizes/n1/n2/\xc3\xa9t\xc3\xa9" " t.txt", 300), Create(A, "/sizes/.dot", 10)},
                    {Make(OpKind::kModify, B, "/sizes/b2049", 100000), Make(OpKind::kAppend, B, "/sizes/one", 5000),
                     Make(OpKind::kInsert, B, "/sizes/k512"), Make(OpKind::kInsert, B, "/sizes/m2"),
                     Make(OpKind::kTruncate, B, "/sizes/b2048", 10), Make(OpKind::kTruncate, B, "/sizes/b2047", 0),
                     Make(OpKind::kAppend, B, "/sizes/empty", 3)},
                    {Make(OpKind::kAppend, A, "/sizes/k512+1", 70000), Make(OpKind::kModify, A, "/sizes/one", 1)}}});
    // Phase two renames a file in place and moves f3 across folders on A. Phase three comes after
    // those have synced: B renames d1 to d3 and moves d2 into d3, so the moved f3 travels with its
    // new parent.
    all.push_back({"/moves",
                   {{Mkdir(A, "/moves"), Mkdir(A, "/moves/d1"), Mkdir(A, "/moves/d2"), Mkdir(A, "/moves/d1/sub"),
                     Create(A, "/moves/d1/f1", 100), Create(A, "/moves/d1/sub/f2", 3000),
                     Create(A, "/moves/d2/f3", 70000)},
                    {Rename(A, "/moves/d1/f1", "/moves/d1/f1 renamed"), Rename(A, "/moves/d2/f3", "/moves/d1/sub/f3")},
                    {Rename(B, "/moves/d1", "/moves/d3"), Rename(B, "/moves/d2", "/moves/d3/d2")}}});
    // Folders renamed away on one side while the other is still taking in
    // (and its detector still reporting) the downloads into them: the
    // first change has arrived there, the others are on their way. Each
    // file's removal and each download over a file must not leave a change
    // of its own behind that keeps the removed folder on that side.
    {
        // The fill phase holds 24 files in d1, every fourth with a partner in d1/sub and every
        // sixth with one in d2.
        std::vector<Op> fill{Mkdir(A, "/echo-moves/d1"), Mkdir(A, "/echo-moves/d1/sub"), Mkdir(A, "/echo-moves/d2")};
        std::vector<Op> edit{Create(A, "/echo-moves/d1/first", 10)};
        for (int i = 0; i < 24; ++i) {
            // Two-digit, zero-padded index: i = 7 gives to_string(107) = "107", and substr(1)
            // leaves "07", so the names run from f00 to f23.
            const std::string n = std::to_string(100 + i).substr(1);
            // Sizes cycle with i % 3 through 100, 3000 and 5900 bytes; for example, i = 4 gives
            // 100 + 2900 × 1 = 3000.
            fill.push_back(Create(A, "/echo-moves/d1/f" + n, 100 + 2900 * (i % 3)));
            edit.push_back(Make(OpKind::kAppend, A, "/echo-moves/d1/f" + n, 10));
            // Taken for i = 0, 4, 8, 12, 16 and 20: six files in sub, each later edited by an
            // insert.
            if (i % 4 == 0) {
                fill.push_back(Create(A, "/echo-moves/d1/sub/g" + n, 5000));
                edit.push_back(Make(OpKind::kInsert, A, "/echo-moves/d1/sub/g" + n));
            }
            // Taken for i = 0, 6, 12 and 18: four files in d2, which the edit phase never touches.
            if (i % 6 == 0) fill.push_back(Create(A, "/echo-moves/d2/h" + n, 300));
        }
        // The await names d1/first, the first op of the edit phase, so the 24 appends and 6
        // inserts queued after it are what is still in flight toward B when A renames.
        edit.push_back(Await(B, "/echo-moves/d1/first"));
        edit.push_back(Rename(A, "/echo-moves/d1", "/echo-moves/d3"));
        edit.push_back(Rename(A, "/echo-moves/d2", "/echo-moves/d3/d2"));
        // Phase one only makes the top folder, so every create of the fill phase lands in a folder
        // that has already been settled.
        all.push_back({"/echo-moves", {{Mkdir(A, "/echo-moves")}, fill, edit}});
    }
    // Phase two mixes B's removals of a file, a whole tree and an empty folder with A making a new
    // empty folder. Phase three removes that folder on A and brings c back under its old name with
    // 7 bytes instead of 5.
    all.push_back({"/removals",
                   {{Mkdir(A, "/removals"), Mkdir(A, "/removals/t"), Mkdir(A, "/removals/t/u"),
                     Create(A, "/removals/t/a", 10), Create(A, "/removals/t/u/b", 20000), Create(A, "/removals/c", 5),
                     Mkdir(A, "/removals/empty")},
                    {Make(OpKind::kRemove, B, "/removals/c"), Make(OpKind::kRemoveTree, B, "/removals/t"),
                     Make(OpKind::kRmdir, B, "/removals/empty"), Mkdir(A, "/removals/new empty")},
                    {Make(OpKind::kRmdir, A, "/removals/new empty"), Create(A, "/removals/c", 7)}}});
    // Case-only renames by B of a file and of a folder holding a child, both made by A in the
    // first phase.
    all.push_back({"/case",
                   {{Mkdir(A, "/case"), Create(A, "/case/readme.txt", 400), Mkdir(A, "/case/Folder"),
                     Create(A, "/case/Folder/in", 50)},
                    {Make(OpKind::kCaseRename, B, "/case/readme.txt"), Make(OpKind::kCaseRename, B, "/case/Folder")}}});
    // doc.txt gets an editor save from each side in turn; doc2.txt gets the kEditorSaveSeen
    // variant from A, the side that created it.
    all.push_back({"/editor",
                   {{Mkdir(A, "/editor"), Create(A, "/editor/doc.txt", 5000), Create(A, "/editor/doc2.txt", 90000)},
                    {Make(OpKind::kEditorSave, B, "/editor/doc.txt"), Make(OpKind::kEditorSaveSeen, A, "/editor/doc2.txt")},
                    {Make(OpKind::kEditorSave, A, "/editor/doc.txt")}}});
    // Each side makes one entry through kCreateFiltered, and A also makes one plain file beside
    // them, so a filtered entry and a synced one share the folder.
    all.push_back({"/filtered",
                   {{Mkdir(A, "/filtered"), Make(OpKind::kCreateFiltered, A, "/filtered/scratch", 100),
                     Create(A, "/filtered/kept", 100)},
                    {Make(OpKind::kCreateFiltered, B, "/filtered/other", 10)}}});
    return all;
}

std::vector<Scenario> RewriteScenarios() {
    // Builds a kRewriteInSecond op; at_ms is the point within the second, and the values 20, 450
    // and 850 used below are the start, middle and end the header lists.
    auto rewrite = [](size_t side, std::string path, uint64_t size, unsigned at_ms) {
        Op op = Make(OpKind::kRewriteInSecond, side, std::move(path), size);
        op.at_ms = at_ms;
        return op;
    };
    // 4 << 20 = 4194304 bytes (4 MiB), well past the 524288-byte plain upload limit the sequential
    // sizes probe.
    constexpr uint64_t kBig = 4 << 20;
    // Phases may be empty. Each is still settled and checked, so two empty phases before a final
    // create give the world two more settles with nothing new applied.
    std::vector<Scenario> all;
    // A new file written and rewritten during its first upload; then the
    // synced files rewritten so on the other side.
    all.push_back({"/same-second",
                   {{Mkdir(A, "/same-second")},
                    {rewrite(A, "/same-second/start", 4, 20), rewrite(A, "/same-second/middle", 4, 450),
                     rewrite(A, "/same-second/end", 4, 850), rewrite(A, "/same-second/big-start", kBig, 20),
                     rewrite(A, "/same-second/big-middle", kBig, 450), rewrite(A, "/same-second/big-end", kBig, 850)},
                    {rewrite(B, "/same-second/start", 4, 20), rewrite(B, "/same-second/middle", 4, 450),
                     rewrite(B, "/same-second/end", 4, 850), rewrite(B, "/same-second/big-middle", kBig, 450)},
                    {},
                    {},
                    {Create(B, "/same-second/after", 100)}}});
    // B, paused, edits in place with the same size while A sets the execute
    // bit; B goes on once A's change is on the server, then A removes it.
    all.push_back({"/exec-vs-edit",
                   {{Mkdir(A, "/exec-vs-edit"), Create(A, "/exec-vs-edit/s.sh", 3000)},
                    {},
                    {},
                    {Make(OpKind::kPause, B, ""), Make(OpKind::kOverwrite, B, "/exec-vs-edit/s.sh"),
                     Make(OpKind::kSetExecutable, A, "/exec-vs-edit/s.sh"), Make(OpKind::kWaitIdle, A, ""),
                     Make(OpKind::kResume, B, "")},
                    {Make(OpKind::kRemove, A, "/exec-vs-edit/s.sh")},
                    {Create(B, "/exec-vs-edit/after", 100)}}});
    return all;
}

std::vector<Scenario> ConcurrentScenarios() {
    std::vector<Scenario> all;
    // Three pairs, each on one path. First, append against insert on a small file. Second, a
    // modify to 650000 bytes against a 10-byte append, on a file already past the plain upload
    // limit (600000 > 524288). Third, editor saves from both sides.
    all.push_back({"/both-edit",
                   {{Mkdir(A, "/both-edit"), Create(A, "/both-edit/f.txt", 4000), Create(A, "/both-edit/g.bin", 600000),
                     Create(A, "/both-edit/h", 100)},
                    {Make(OpKind::kAppend, A, "/both-edit/f.txt", 100), Make(OpKind::kInsert, B, "/both-edit/f.txt"),
                     Make(OpKind::kModify, A, "/both-edit/g.bin", 650000), Make(OpKind::kAppend, B, "/both-edit/g.bin", 10),
                     Make(OpKind::kEditorSave, A, "/both-edit/h"), Make(OpKind::kEditorSave, B, "/both-edit/h")}}});
    // Crossed pairs: A removes f while B appends to it, and A appends to g while B removes it, so
    // each side plays each role once.
    all.push_back({"/remove-vs-edit",
                   {{Mkdir(A, "/remove-vs-edit"), Create(A, "/remove-vs-edit/f", 3000), Create(A, "/remove-vs-edit/g", 3000)},
                    {Make(OpKind::kRemove, A, "/remove-vs-edit/f"), Make(OpKind::kAppend, B, "/remove-vs-edit/f", 50),
                     Make(OpKind::kAppend, A, "/remove-vs-edit/g", 50), Make(OpKind::kRemove, B, "/remove-vs-edit/g")}}});
    // A removes d with its whole subtree while B adds one file into d/x and one into d itself,
    // both below the removed folder.
    all.push_back({"/tree-vs-add",
                   {{Mkdir(A, "/tree-vs-add"), Mkdir(A, "/tree-vs-add/d"), Mkdir(A, "/tree-vs-add/d/x"),
                     Create(A, "/tree-vs-add/d/x/a", 100), Create(A, "/tree-vs-add/d/b", 100)},
                    {Make(OpKind::kRemoveTree, A, "/tree-vs-add/d"), Create(B, "/tree-vs-add/d/x/new", 200),
                     Create(B, "/tree-vs-add/d/new2", 300)}}});
    // f turns from file into folder on A while B appends to the old file; g turns from folder into
    // file on B while A adds inside g/inner.
    all.push_back({"/type-jump",
                   {{Mkdir(A, "/type-jump"), Create(A, "/type-jump/f", 1000), Mkdir(A, "/type-jump/g"),
                     Mkdir(A, "/type-jump/g/inner"), Create(A, "/type-jump/g/inner/i", 10)},
                    {Make(OpKind::kRemove, A, "/type-jump/f"), Mkdir(A, "/type-jump/f"), Create(A, "/type-jump/f/child", 10),
                     Make(OpKind::kAppend, B, "/type-jump/f", 10), Make(OpKind::kRemoveTree, B, "/type-jump/g"),
                     Create(B, "/type-jump/g", 20), Create(A, "/type-jump/g/inner/added", 30)}}});
    // Both sides make the top folder, the same file name with different sizes (100 and 200), and
    // the same folder name with a different child each, so none of it starts out synced.
    all.push_back({"/same-new",
                   {{Mkdir(A, "/same-new"), Mkdir(B, "/same-new")},
                    {Create(A, "/same-new/n.txt", 100), Create(B, "/same-new/n.txt", 200), Mkdir(A, "/same-new/dir"),
                     Mkdir(B, "/same-new/dir"), Create(A, "/same-new/dir/from-a", 10), Create(B, "/same-new/dir/from-b", 10)}}});
    // r.txt is renamed on A and appended on B; q.txt is renamed on both sides to two different
    // names.
    all.push_back({"/rename-vs-edit",
                   {{Mkdir(A, "/rename-vs-edit"), Create(A, "/rename-vs-edit/r.txt", 2000),
                     Create(A, "/rename-vs-edit/q.txt", 2000)},
                    {Rename(A, "/rename-vs-edit/r.txt", "/rename-vs-edit/r2.txt"),
                     Make(OpKind::kAppend, B, "/rename-vs-edit/r.txt", 10),
                     Rename(A, "/rename-vs-edit/q.txt", "/rename-vs-edit/qa.txt"),
                     Rename(B, "/rename-vs-edit/q.txt", "/rename-vs-edit/qb.txt")}}});
    // A case-only rename on one side while the other edits the file, or
    // adds to the folder, under the old name.
    all.push_back({"/case-vs-edit",
                   {{Mkdir(A, "/case-vs-edit"), Create(A, "/case-vs-edit/readme.txt", 3000),
                     Mkdir(A, "/case-vs-edit/Folder"), Create(A, "/case-vs-edit/Folder/in", 100)},
                    {Make(OpKind::kCaseRename, A, "/case-vs-edit/readme.txt"),
                     Make(OpKind::kAppend, B, "/case-vs-edit/readme.txt", 40),
                     Make(OpKind::kCaseRename, A, "/case-vs-edit/Folder"),
                     Create(B, "/case-vs-edit/Folder/new", 200), Make(OpKind::kInsert, B, "/case-vs-edit/Folder/in")}}});
    // A folder moved into another on one side while the other adds to it
    // and edits in it.
    all.push_back({"/move-vs-add",
                   {{Mkdir(A, "/move-vs-add"), Mkdir(A, "/move-vs-add/d"), Mkdir(A, "/move-vs-add/e"),
                     Create(A, "/move-vs-add/d/a", 5000)},
                    {Rename(A, "/move-vs-add/d", "/move-vs-add/e/d2"), Create(B, "/move-vs-add/d/b", 100),
                     Make(OpKind::kAppend, B, "/move-vs-add/d/a", 30)}}});
    // Editor saves on both sides at once, and an editor save against a
    // removal.
    all.push_back({"/save-vs-save",
                   {{Mkdir(A, "/save-vs-save"), Create(A, "/save-vs-save/s.txt", 8000),
                     Create(A, "/save-vs-save/t.txt", 8000)},
                    {Make(OpKind::kEditorSaveSeen, A, "/save-vs-save/s.txt"),
                     Make(OpKind::kEditorSave, B, "/save-vs-save/s.txt"),
                     Make(OpKind::kEditorSave, A, "/save-vs-save/t.txt"), Make(OpKind::kRemove, B, "/save-vs-save/t.txt")}}});
    // Editor saves racing the download of the other side's change: one as
    // the download starts, one while a large body arrives, one about when
    // it replaces the local file.
    all.push_back({"/save-vs-download",
                   {{Mkdir(A, "/save-vs-download"), Create(A, "/save-vs-download/big", 3 * 1024 * 1024),
                     Create(A, "/save-vs-download/mid", 600000), Create(A, "/save-vs-download/small", 20000)},
                    {Make(OpKind::kModify, A, "/save-vs-download/big", 3 * 1024 * 1024 + 11),
                     Make(OpKind::kModify, A, "/save-vs-download/mid", 600001),
                     Make(OpKind::kModify, A, "/save-vs-download/small", 20001),
                     Make(OpKind::kEditorSave, B, "/save-vs-download/small"), Make(OpKind::kWait, A, "", 400),
                     Make(OpKind::kEditorSave, B, "/save-vs-download/big"), Make(OpKind::kWait, A, "", 300),
                     Make(OpKind::kEditorSaveSeen, B, "/save-vs-download/mid")}}});
    // Both sides edit files whose names leave no room for a conflict
    // suffix: the copy's stem is cut (between two characters), the
    // extension kept.
    {
        // A three-byte sequence, so every count of it below is a byte count divided by three.
        const std::string euro = "\xe2\x82\xac";
        std::string euros82, euros85;
        // The first 82 copies go into euros82 and the last 3 into euros85. The next statement
        // prefixes euros82, leaving 85 copies (255 bytes) against 82 copies (246 bytes).
        for (int i = 0; i < 85; ++i) (i < 82 ? euros82 : euros85) += euro;
        euros85 = euros82 + euros85;
        // Byte lengths: 230, 243, 255 and 255 for the ASCII names, then 250 (246 + 4) and 255.
        // Four of the names keep a .txt extension and two have none.
        const std::vector<std::string> names = {std::string(226, 'l') + ".txt", std::string(239, 'm') + ".txt",
                                                std::string(251, 'n') + ".txt", std::string(255, 'p'),
                                                euros82 + ".txt", euros85};
        std::vector<Op> make{Mkdir(A, "/long-names")}, edit;
        // A creates each name in the first phase, and both sides append to it in the second, 20
        // bytes from A and 30 from B, so the two contents differ.
        for (const std::string& n : names) {
            make.push_back(Create(A, "/long-names/" + n, 500));
            edit.push_back(Make(OpKind::kAppend, A, "/long-names/" + n, 20));
            edit.push_back(Make(OpKind::kAppend, B, "/long-names/" + n, 30));
        }
        all.push_back({"/long-names", {make, edit}});
    }
    return all;
}

}  // namespace tidewell::e2e
