/*
 * Keeps one record per token. NewToken numbers tokens per side and stores their first path and
 * origin, and TokensIn finds the well-formed tokens in a byte string. AddPath and Destroy change
 * only records that already exist, and Survivors counts the records not marked destroyed.
 */
#include "ledger.h"

#include <cstdio>

namespace tidewell::e2e {

namespace {

constexpr char kOpen[] = "<tok ";

}  // namespace

std::string Ledger::NewToken(const std::string& side, const std::string& path, const std::string& what) {
    char text[48];
    // The per-side counter starts at 0 and is raised before use, so side "A" gets "<tok
    // A-000001>", then "<tok A-000002>".
    std::snprintf(text, sizeof text, "<tok %s-%06u>", side.c_str(), ++counters_[side]);
    TokenRecord& r = records_[text];
    r.paths.insert(path);
    r.origin = what + " " + path + " on " + side;
    return text;
}

std::vector<std::string> Ledger::TokensIn(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t at = bytes.find(kOpen); at != std::string::npos; at = bytes.find(kOpen, at + 1)) {
        size_t end = bytes.find('>', at);
        // A side name, "-", six digits: anything else is a token cut short
        // (or bytes that only look like the start of one).
        if (end == std::string::npos || end - at > 24) continue;
        std::string token = bytes.substr(at, end - at + 1);
        size_t dash = token.find('-');
        // The six digits are checked by length. In "<tok A-000001>" (14 bytes, dash at 6), 14 - 6
        // - 2 = 6, where the 2 covers the dash and the '>'.
        if (dash == std::string::npos || token.size() - dash - 2 != 6) continue;
        bool digits = true;
        for (size_t i = dash + 1; i + 1 < token.size(); ++i) digits = digits && token[i] >= '0' && token[i] <= '9';
        if (digits) out.push_back(token);
    }
    return out;
}

void Ledger::AddPath(const std::string& token, const std::string& path) {
    auto it = records_.find(token);
    if (it != records_.end()) it->second.paths.insert(path);
}

void Ledger::Destroy(const std::string& token) {
    auto it = records_.find(token);
    if (it != records_.end()) it->second.destroyed = true;
}

size_t Ledger::Survivors() const {
    size_t n = 0;
    for (const auto& [token, r] : records_) n += r.destroyed ? 0 : 1;
    return n;
}

}  // namespace tidewell::e2e
