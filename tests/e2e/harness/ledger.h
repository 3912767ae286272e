// The record of every version a schedule wrote. Each version carries a
// unique token in its bytes ("<tok A-000001>"). The ledger knows, per
// token, every path it has lived at (where it was written and where renames
// took it) and whether a schedule destroyed it on purpose (a removal, an
// overwrite, a truncation): a token that was not destroyed must survive the
// synchronisation, at one of its paths or a conflict name made from one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tidewell::e2e {

struct TokenRecord {
    std::set<std::string> paths;  // every path the token was written or moved to
    bool destroyed = false;
    std::string origin;  // what wrote it, for a failure message
};

class Ledger {
public:
    // A fresh token for a version written on `side` ("A", "B").
    std::string NewToken(const std::string& side, const std::string& path, const std::string& what);
    // The tokens already in `bytes`, in order (tokens cut short do not count).
    static std::vector<std::string> TokensIn(const std::string& bytes);

    void AddPath(const std::string& token, const std::string& path);
    void Destroy(const std::string& token);

    const std::map<std::string, TokenRecord>& records() const { return records_; }
    size_t Survivors() const;

private:
    std::map<std::string, TokenRecord> records_;
    std::map<std::string, unsigned> counters_;
};

}  // namespace tidewell::e2e
