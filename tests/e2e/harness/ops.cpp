/*
 * Carries out one schedule operation on a side's sync folder and keeps the ledger in step. New
 * content goes through Version, which takes a fresh token from the ledger and pads it with random
 * filler. An operation that can drop content first reads the tokens of the file or tree it touches
 * and then makes the change. DestroyUnlessKept then rescans the whole side folder and marks
 * destroyed only the tokens found nowhere. Renames collect the tokens under the source before
 * moving it and add the new paths once the move succeeds.
 */
#include "ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "io_util.h"
#include "tree.h"

namespace tidewell::e2e {

namespace {

const char* KindText(OpKind k) {
    switch (k) {
        case OpKind::kCreate: return "create";
        case OpKind::kModify: return "modify";
        case OpKind::kAppend: return "append";
        case OpKind::kInsert: return "insert";
        case OpKind::kTruncate: return "truncate";
        case OpKind::kRemove: return "remove";
        case OpKind::kMkdir: return "mkdir";
        case OpKind::kRmdir: return "rmdir";
        case OpKind::kRemoveTree: return "remove-tree";
        case OpKind::kRename: return "rename";
        case OpKind::kCaseRename: return "case-rename";
        case OpKind::kEditorSave: return "editor-save";
        case OpKind::kEditorSaveSeen: return "editor-save-seen";
        case OpKind::kCreateFiltered: return "create-filtered";
        case OpKind::kWait: return "wait";
        case OpKind::kAwait: return "await";
        case OpKind::kOverwrite: return "overwrite";
        case OpKind::kRewriteInSecond: return "rewrite-in-second";
        case OpKind::kSetExecutable: return "set-executable";
        case OpKind::kPause: return "pause";
        case OpKind::kResume: return "resume";
        case OpKind::kWaitIdle: return "wait-idle";
    }
    return "?";
}

// lstat rather than stat, so a symlink counts as neither file nor folder, though Exists still
// reports it.
bool IsFile(const std::string& full) {
    struct stat st {};
    return lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& full) {
    struct stat st {};
    return lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& full) {
    struct stat st {};
    return lstat(full.c_str(), &st) == 0;
}

// "/d1/a.txt" gives "/d1", while "/a.txt" and a path without a slash give "". In both cases root +
// Parent(...) is the root itself.
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "" : path.substr(0, slash);
}

// About the middle of `bytes`, moved past a token that spans it.
size_t MiddleOutsideTokens(const std::string& bytes) {
    // Example: a 20-byte file holding "<tok A-000001>\n" and 5 filler bytes gives at = 10. The
    // token closes at 13, at or past 10, so the point becomes 14, just after the '>'. With 30
    // filler bytes at = 22, the token closed before it, and 22 is kept.
    size_t at = bytes.size() / 2;
    size_t open = bytes.rfind("<tok ", at);
    if (open == std::string::npos) return at;
    size_t close = bytes.find('>', open);
    return close != std::string::npos && close >= at ? close + 1 : at;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// `bytes` written over the start of an existing file, without truncating it.
bool WriteInPlace(const std::string& full, const std::string& bytes) {
    int fd = open(full.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // The write starts at offset 0 and has no O_TRUNC, so in a longer file the bytes past
        // bytes.size() stay as they were.
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close may change errno, so the write's error is saved and put back for the caller's Errno.
    int err = errno;
    close(fd);
    errno = err;
    return done == bytes.size();
}

// Waits for the wall clock to reach `at_ms` into a second (the next such
// moment at least 100 ms away, so that the caller's writes fall in it).
void WaitForMoment(unsigned at_ms) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto in_second = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
    // Example: 850 ms into a second with at_ms 200 gives -650 ms, raised by a second to 350 ms. At
    // 150 ms in, the wait is 50 ms, below 100, so it becomes 1050 ms.
    auto wait = milliseconds(at_ms) - in_second;
    if (wait < milliseconds(100)) wait += seconds(1);
    std::this_thread::sleep_for(wait);
}

}  // namespace

std::string DescribeOp(const Op& op) {
    std::string text = std::string(op.side == 0 ? "A " : "B ") + KindText(op.kind);
    if (!op.path.empty()) text += " " + op.path;
    if (!op.to.empty()) text += " -> " + op.to;
    if (op.kind == OpKind::kCreate || op.kind == OpKind::kModify || op.kind == OpKind::kAppend ||
        op.kind == OpKind::kTruncate || op.kind == OpKind::kWait || op.kind == OpKind::kOverwrite)
        text += " (" + std::to_string(op.size) + ")";
    if (op.kind == OpKind::kRewriteInSecond)
        text += " (" + std::to_string(op.size) + ", at " + std::to_string(op.at_ms) + " ms)";
    return text;
}

Operator::Operator(Ledger& ledger, std::vector<std::string> folders, std::vector<std::string> side_names,
                   uint64_t seed)
    : ledger_(ledger), folders_(std::move(folders)), names_(std::move(side_names)), rng_(seed) {}

std::string Operator::Filler(size_t n) {
    // Random bytes without '<', so that no token can appear by chance.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = rng_();
        for (size_t j = 0; j < 8 && i + j < n; ++j) {
            char c = static_cast<char>(r >> (8 * j));
            out[i + j] = c == '<' ? '.' : c;
        }
    }
    return out;
}

std::string Operator::Version(const Op& op, const char* what, uint64_t size) {
    std::string token = ledger_.NewToken(names_[op.side], op.path, what);
    std::string bytes = token + "\n";
    // When `size` is at most the token line (15 bytes for a one-letter side name), the version is
    // that line alone, longer than `size`. kInsert and editor saves pass 0 to get exactly this.
    if (size > bytes.size()) bytes += Filler(size - bytes.size());
    return bytes;
}

std::vector<std::string> Operator::TokensBelow(const std::string& full) {
    std::vector<std::string> tokens;
    if (IsFile(full)) return Ledger::TokensIn(ReadFile(full));
    for (const auto& [rel, item] : ScanAll(full))
        if (item.kind == Kind::kFile)
            for (const std::string& t : Ledger::TokensIn(ReadFile(full + rel))) tokens.push_back(t);
    return tokens;
}

void Operator::DestroyUnlessKept(size_t side, const std::vector<std::string>& tokens) {
    if (tokens.empty()) return;
    std::set<std::string> kept;
    std::vector<std::string> ignored;
    const std::string& root = folders_[side];
    // Every file now in the side's folder counts, whoever put it there. A token is destroyed only
    // when no file of that folder carries it any more.
    for (const auto& [path, item] : ScanFolder(root, nullptr, ignored, false))
        if (item.kind == Kind::kFile)
            for (const std::string& t : Ledger::TokensIn(ReadFile(root + path))) kept.insert(t);
    for (const std::string& t : tokens)
        if (!kept.count(t)) ledger_.Destroy(t);
}

std::string Operator::CaseSwapped(const std::string& path) {
    // With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole string is scanned. Only
    // the first ASCII letter flips, and bytes at or above 0x80 are passed over. "/d1/Notes.md"
    // gives "/d1/notes.md", and "/d1/123" gives "".
    size_t start = path.rfind('/') + 1;
    std::string out = path;
    for (size_t i = start; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (std::isalpha(c) && c < 0x80) {
            out[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
            return out;
        }
    }
    return "";
}

bool Operator::Apply(const Op& op, std::string& why) {
    const std::string& root = folders_[op.side];
    std::string full = root + op.path;
    switch (op.kind) {
        case OpKind::kWait:
            std::this_thread::sleep_for(std::chrono::milliseconds(op.size));
            return true;
        case OpKind::kAwait: {
            // Polled briefly, so that what follows lands while the daemon is
            // still busy with what brought the path.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            // Checked every 5 ms against a steady-clock deadline, so wall-clock changes neither
            // shorten nor stretch the three minutes.
            while (!Exists(full)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    why = "did not arrive within three minutes";
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        }
        case OpKind::kPause:
        case OpKind::kResume:
        case OpKind::kWaitIdle:
            why = "not a file operation";
            return false;
        case OpKind::kOverwrite: {
            struct stat st {};
            if (!IsFile(full) || lstat(full.c_str(), &st) != 0) {
                why = "no such file";
                return false;
            }
            std::vector<std::string> before = Ledger::TokensIn(ReadFile(full));
            // The new version has the same size, so every old byte is replaced without truncation.
            // A file shorter than the token line grows to that line's length.
            if (!WriteInPlace(full, Version(op, "overwrite", static_cast<uint64_t>(st.st_size)))) {
                why = Errno("write");
                return false;
            }
            // All old tokens were overwritten, so each is destroyed unless another file of the
            // folder still carries it.
            DestroyUnlessKept(op.side, before);
            return true;
        }
        case OpKind::kSetExecutable: {
            struct stat st {};
            if (!IsFile(full) || lstat(full.c_str(), &st) != 0) {
                why = "no such file";
                return false;
            }
            const mode_t mode = st.st_mode & 07777;
            // Each read bit shifted right by two lands on the execute bit of the same class. For
            // 0644, 0644 & 0444 = 0444, shifted gives 0111, so the mode becomes 0755; 0600 becomes
            // 0700.
            if (chmod(full.c_str(), mode | ((mode & 0444) >> 2)) != 0) {
                why = Errno("chmod");
                return false;
            }
            return true;
        }
        case OpKind::kRewriteInSecond: {
            const bool existed = IsFile(full);
            // A missing file may be created, but only when nothing else sits at the path and its
            // parent folder exists.
            if (!existed && (Exists(full) || !IsDir(root + Parent(op.path)))) {
                why = Exists(full) ? "not a file" : "no parent folder";
                return false;
            }
            // Above 1 MiB (1048576 bytes) the writes go in place without truncation, except that a
            // new file's first write goes through WriteFile. At or below 1 MiB each write
            // truncates and rewrites.
            const bool in_place = op.size > (1u << 20);
            // The second write comes 300 ms after the first, or just before
            // the second ends.
            const unsigned gap = op.at_ms + 300 < 970 ? 300 : 970 - op.at_ms;
            std::vector<std::string> before = existed ? Ledger::TokensIn(ReadFile(full)) : std::vector<std::string>{};
            WaitForMoment(op.at_ms);
            const std::string first = Version(op, existed ? "rewrite" : "create", op.size);
            if (!(existed && in_place ? WriteInPlace(full, first) : WriteFile(full, first))) {
                why = Errno("write");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(gap));
            const std::string second = Version(op, "rewrite in the same second", op.size);
            if (!(in_place ? WriteInPlace(full, second) : WriteFile(full, second))) {
                why = Errno("write");
                return false;
            }
            // The first version's token joins the candidates, since the second write replaced it.
            // Tokens that an in-place write leaves in an older, longer tail are still found by the
            // rescan and stay alive.
            for (const std::string& t : Ledger::TokensIn(first)) before.push_back(t);
            DestroyUnlessKept(op.side, before);
            // (A machine too slow for the gap makes it a rewrite in the next
            // second: still a change that must arrive.)
            return true;
        }
        case OpKind::kCreate:
        case OpKind::kCreateFiltered: {
            std::string target = op.kind == OpKind::kCreate ? full : full + ".tmp";
            if (Exists(target)) {
                why = "exists";
                return false;
            }
            if (!IsDir(root + Parent(op.path))) {
                why = "no parent folder";
                return false;
            }
            // A filtered file never leaves its folder: its bytes carry no token.
            std::string bytes = op.kind == OpKind::kCreate ? Version(op, "create", op.size) : Filler(op.size);
            if (!WriteFile(target, bytes)) {
                why = Errno("write");
                return false;
            }
            return true;
        }
        case OpKind::kModify: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            std::vector<std::string> before = Ledger::TokensIn(ReadFile(full));
            // WriteFile truncates and rewrites, so the old tokens are gone unless they are found
            // elsewhere in the folder.
            if (!WriteFile(full, Version(op, "modify", op.size))) {
                why = Errno("write");
                return false;
            }
            DestroyUnlessKept(op.side, before);
            return true;
        }
        case OpKind::kAppend: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            if (!AppendFile(full, Version(op, "append", op.size))) {
                why = Errno("append");
                return false;
            }
            return true;
        }
        case OpKind::kInsert: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            std::string bytes = ReadFile(full);
            // Only the token line goes in (size 0), at a point that splits no existing token.
            // Every old token survives, so nothing is destroyed.
            bytes.insert(MiddleOutsideTokens(bytes), Version(op, "insert", 0));
            if (!WriteFile(full, bytes)) {
                why = Errno("write");
                return false;
            }
            return true;
        }
        case OpKind::kTruncate: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            std::vector<std::string> before = Ledger::TokensIn(ReadFile(full));
            // A token that spans the cut loses its '>' and is no longer found. "<tok A-000001>"
            // cut to 10 bytes leaves "<tok A-000", so that token is destroyed unless it is present
            // elsewhere.
            if (truncate(full.c_str(), static_cast<off_t>(op.size)) != 0) {
                why = Errno("truncate");
                return false;
            }
            DestroyUnlessKept(op.side, before);
            return true;
        }
        case OpKind::kRemove: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            std::vector<std::string> before = Ledger::TokensIn(ReadFile(full));
            if (unlink(full.c_str()) != 0) {
                why = Errno("unlink");
                return false;
            }
            DestroyUnlessKept(op.side, before);
            return true;
        }
        case OpKind::kMkdir:
            // Folders carry no tokens, so mkdir and rmdir leave the ledger alone; rmdir of a
            // folder that is not empty fails with errno.
            if (mkdir(full.c_str(), 0755) != 0) {
                why = Errno("mkdir");
                return false;
            }
            return true;
        case OpKind::kRmdir:
            if (rmdir(full.c_str()) != 0) {
                why = Errno("rmdir");
                return false;
            }
            return true;
        case OpKind::kRemoveTree: {
            if (!IsDir(full)) {
                why = "no such folder";
                return false;
            }
            std::vector<std::string> before = TokensBelow(full);
            std::error_code ec;
            std::filesystem::remove_all(full, ec);
            if (ec) {
                why = "remove_all: " + ec.message();
                return false;
            }
            DestroyUnlessKept(op.side, before);
            return true;
        }
        case OpKind::kRename:
        case OpKind::kCaseRename: {
            std::string to = op.kind == OpKind::kRename ? op.to : CaseSwapped(op.path);
            if (to.empty() || !Exists(full)) {
                why = to.empty() ? "no letter to swap" : "no such entry";
                return false;
            }
            std::string full_to = root + to;
            if (Exists(full_to) || !IsDir(root + Parent(to))) {
                why = Exists(full_to) ? "target exists" : "target folder missing";
                return false;
            }
            // The tokens go wherever the entry goes.
            std::vector<std::pair<std::string, std::string>> moves;
            // The tokens are read before the rename, because the source path is gone afterwards.
            // For a folder, each token is paired with `to` plus its file's path relative to the
            // folder.
            if (IsFile(full)) {
                for (const std::string& t : Ledger::TokensIn(ReadFile(full))) moves.emplace_back(t, to);
            } else {
                for (const auto& [rel, item] : ScanAll(full))
                    if (item.kind == Kind::kFile)
                        for (const std::string& t : Ledger::TokensIn(ReadFile(full + rel)))
                            moves.emplace_back(t, to + rel);
            }
            if (rename(full.c_str(), full_to.c_str()) != 0) {
                why = Errno("rename");
                return false;
            }
            // The old paths stay in each record's set, so the token may survive at either its old
            // or its new path.
            for (const auto& [token, path] : moves) ledger_.AddPath(token, path);
            return true;
        }
        case OpKind::kEditorSave:
        case OpKind::kEditorSaveSeen: {
            if (!IsFile(full)) {
                why = "no such file";
                return false;
            }
            std::string temp = op.path + (op.kind == OpKind::kEditorSave ? ".tmp" : "~");
            std::string bytes = ReadFile(full);
            Op edit = op;
            edit.path = temp;
            // The new token is recorded at the temporary's path, and AddPath adds the real path it
            // ends at. TokensIn of a fresh version finds that token first.
            std::string version = Version(edit, "editor save", 0);
            ledger_.AddPath(Ledger::TokensIn(version)[0], op.path);
            // The whole old content is copied into the temporary, so the old tokens live on in the
            // renamed file and none is destroyed.
            bytes.insert(MiddleOutsideTokens(bytes), version);
            if (!WriteFile(root + temp, bytes)) {
                why = Errno("write");
                return false;
            }
            // rename replaces the file with a new inode, unlike WriteFile, which keeps the old
            // one.
            if (rename((root + temp).c_str(), full.c_str()) != 0) {
                why = Errno("rename");
                return false;
            }
            return true;
        }
    }
    why = "unknown operation";
    return false;
}

}  // namespace tidewell::e2e
