/*
 * Compares the state that the clients, the server and the daemons' records reach once they are
 * quiet, and turns each mismatch into one line of text. IndexTokens maps each token to the files
 * that hold it. CheckNothingLost matches those files against the ledger's recorded paths through
 * IsCopyOf, which splits both paths into components and compares each one after
 * PathBeforeConflicts strips the conflict suffixes; a stem that was cut short also counts.
 * CheckConvergence and CheckRecords compare two trees in both directions, and
 * CheckWorkingDirectory scans the folder's working directory.
 */
#include "checks.h"

#include <regex>
#include <set>

#include "io_util.h"

namespace tidewell::e2e {

// Only file entries are read. The tree's paths are appended straight to `root`, so they must carry
// their leading "/". A token held by several files lists each of their paths.
TokenIndex IndexTokens(const std::string& root, const Tree& tree) {
    TokenIndex index;
    for (const auto& [path, item] : tree) {
        if (item.kind != Kind::kFile) continue;
        for (const std::string& token : Ledger::TokensIn(ReadFile(root + path))) index[token].push_back(path);
    }
    return index;
}

std::string PathBeforeConflicts(const std::string& path) {
    // Matches "_", then a computer name without "/" or "_" (it may be empty), then "_", a stamp
    // such as "Dec-11-155122-2026", a reason and an optional "_N". regex_replace drops every match
    // anywhere in the path, so stacked suffixes and suffixes in folder names all go. A stamp with
    // a one-digit day does not match, and the name stays as it is.
    static const std::regex kSuffix(
        "_[^/_]*_[A-Z][a-z]{2}-[0-9]{2}-[0-9]{6}-[0-9]{4}_(Conflict|TailCharacterConflict|WhiteSpaceConflict)"
        "(_[0-9]+)?");
    return std::regex_replace(path, kSuffix, "");
}

namespace {

// Splits on every "/" and keeps the empty parts: "/d/a" gives "", "d", "a"; a trailing "/" adds a
// final ""; and "" gives one "".
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The extension a conflict name keeps: from the last "." on; none when the
// name has no "." or ends with one.
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot + 1 == name.size() ? "" : name.substr(dot);
}

bool ComponentCopyOf(const std::string& found, const std::string& recorded) {
    const std::string before = PathBeforeConflicts(found);
    const std::string original = PathBeforeConflicts(recorded);
    if (before == original) return true;
    if (before == found) return false;  // not a conflict name at all
    // A name too long to take the suffix lost the end of its stem.
    const std::string ext = Extension(original);
    if (before.size() < ext.size() || before.compare(before.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string stem = before.substr(0, before.size() - ext.size());
    // Requires a strictly shorter prefix of the recorded stem. Recorded 240 "x" plus ".txt"
    // against found 200 "x" plus a suffix plus ".txt": the found name strips to 200 "x" plus
    // ".txt", its stem is 200 < 240 and a prefix, so it is a copy. Bytes are compared, so the cut
    // must keep the same bytes.
    return stem.size() < original.size() - ext.size() && original.compare(0, stem.size(), stem) == 0;
}

}  // namespace

// Each component is judged on its own, so a file inside a folder that was itself renamed aside
// still counts as a copy. A path of a different depth never does.
bool IsCopyOf(const std::string& found, const std::string& recorded) {
    const std::vector<std::string> f = Components(found), r = Components(recorded);
    if (f.size() != r.size()) return false;
    for (size_t i = 0; i < f.size(); ++i)
        if (!ComponentCopyOf(f[i], r[i])) return false;
    return true;
}

std::vector<std::string> CheckConvergence(const std::map<std::string, Tree>& folders, const Tree& server) {
    std::vector<std::string> problems;
    for (const auto& [name, tree] : folders) {
        for (const auto& [path, item] : tree) {
            auto it = server.find(path);
            if (it == server.end())
                problems.push_back("convergence: " + name + " has " + Describe(path, item) + ", the server has not");
            else if (!(it->second == item))
                problems.push_back("convergence: " + name + " has " + Describe(path, item) + ", the server " +
                                   Describe(path, it->second));
        }
        // This second pass finds what the server has and this folder lacks. Folders are compared
        // only with the server, so when two folders both differ from it, each one gets its own
        // lines.
        for (const auto& [path, item] : server)
            if (!tree.count(path))
                problems.push_back("convergence: the server has " + Describe(path, item) + ", " + name + " has not");
    }
    return problems;
}

std::vector<std::string> CheckNothingLost(const Ledger& ledger, const std::map<std::string, TokenIndex>& folders) {
    std::vector<std::string> problems;
    for (const auto& [token, record] : ledger.records()) {
        for (const auto& [name, index] : folders) {
            auto it = index.find(token);
            std::vector<std::string> found = it == index.end() ? std::vector<std::string>{} : it->second;
            // A token written into a conflict copy may move on under yet
            // another conflict name: both sides compare without them.
            bool placed = false;
            std::string where;
            for (const std::string& path : found) {
                // A token counts as placed when any path that holds it is a copy of any path the
                // ledger recorded for it. The loop goes on after a match so that every path is
                // collected for the message.
                for (const std::string& p : record.paths) placed = placed || IsCopyOf(path, p);
                where += " " + path;
            }
            // Destroyed tokens are never reported, wherever they turn up. Otherwise there is one
            // line per token per folder.
            if (record.destroyed || placed) continue;
            std::string paths;
            for (const std::string& p : record.paths) paths += " " + p;
            problems.push_back("lost: " + token + " (" + record.origin + "; its paths:" + paths + ") " +
                               (found.empty() ? "is nowhere in " + name : "is in " + name + " only at" + where));
        }
    }
    return problems;
}

std::vector<std::string> CheckRecords(const std::string& name, const Tree& folder, const Tree& records) {
    std::vector<std::string> problems;
    for (const auto& [path, item] : folder) {
        auto it = records.find(path);
        if (it == records.end())
            problems.push_back("records: " + name + " has " + Describe(path, item) + " without a record");
        else if (!(it->second == item))
            problems.push_back("records: " + name + " has " + Describe(path, item) + ", its record says " +
                               Describe(path, it->second));
    }
    for (const auto& [path, item] : records)
        if (!folder.count(path))
            problems.push_back("records: " + name + " records " + Describe(path, item) + ", which is not there");
    return problems;
}

std::vector<std::string> CheckWorkingDirectory(const std::string& name, const std::string& folder) {
    std::vector<std::string> problems;
    std::string wd = folder + "/" + kWorkingDirectoryName;
    for (const auto& [path, item] : ScanAll(wd)) {
        // rfind at position 0 is a prefix test, so the bin and everything inside it are skipped,
        // while a sibling such as "/#CorvRecycleX" is not.
        if (path == "/#CorvRecycle" || path.rfind("/#CorvRecycle/", 0) == 0) continue;
        problems.push_back("stray: " + name + " has " + Describe(kWorkingDirectoryPath + path, item) +
                           " in its working directory");
    }
    return problems;
}

}  // namespace tidewell::e2e
