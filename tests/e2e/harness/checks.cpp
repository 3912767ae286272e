#include "checks.h"

#include <regex>
#include <set>

#include "io_util.h"

namespace tidewell::e2e {

TokenIndex IndexTokens(const std::string& root, const Tree& tree) {
    TokenIndex index;
    for (const auto& [path, item] : tree) {
        if (item.kind != Kind::kFile) continue;
        for (const std::string& token : Ledger::TokensIn(ReadFile(root + path))) index[token].push_back(path);
    }
    return index;
}

std::string PathBeforeConflicts(const std::string& path) {
    static const std::regex kSuffix(
        "_[^/_]*_[A-Z][a-z]{2}-[0-9]{2}-[0-9]{6}-[0-9]{4}_(Conflict|TailCharacterConflict|WhiteSpaceConflict)"
        "(_[0-9]+)?");
    return std::regex_replace(path, kSuffix, "");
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
            std::set<std::string> allowed;
            for (const std::string& p : record.paths) allowed.insert(PathBeforeConflicts(p));
            bool placed = false;
            std::string where;
            for (const std::string& path : found) {
                placed = placed || allowed.count(PathBeforeConflicts(path)) != 0;
                where += " " + path;
            }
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
        if (path == "/#CorvRecycle" || path.rfind("/#CorvRecycle/", 0) == 0) continue;
        problems.push_back("stray: " + name + " has " + Describe(kWorkingDirectoryPath + path, item) +
                           " in its working directory");
    }
    return problems;
}

}  // namespace tidewell::e2e
