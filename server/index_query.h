// One use of a prepared statement of the view index: bind the parameters,
// step, read the columns; when the Query goes out of scope the statement is
// reset and its bindings cleared, ready for the next use (the index caches
// its statements for the connection's lifetime).
//
// A Query over a null statement (one that failed to prepare) is false; the
// caller checks it before binding.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "store/sqlite_util.h"

namespace tw_server {

class Query {
public:
    explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Query() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    explicit operator bool() const { return stmt_ != nullptr; }

    // Parameters, numbered from 1. Paths and other byte strings are BLOBs
    // (compared byte by byte); hashes, tokens and payloads are TEXT.
    Query& Blob(int index, const std::string& bytes) {
        sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& Text(int index, const std::string& text) {
        tw_store::bind_text(stmt_, index, text);
        return *this;
    }
    Query& U64(int index, uint64_t value) {
        tw_store::bind_u64(stmt_, index, value);
        return *this;
    }
    Query& I64(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Query& Int(int index, int value) {
        sqlite3_bind_int(stmt_, index, value);
        return *this;
    }
    Query& Bool(int index, bool value) { return Int(index, value ? 1 : 0); }

    // sqlite3_step's result: SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }

    // Columns of the current row, numbered from 0.
    std::string BytesAt(int col) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    uint64_t U64At(int col) const { return tw_store::column_u64(stmt_, col); }
    int64_t I64At(int col) const { return sqlite3_column_int64(stmt_, col); }
    int IntAt(int col) const { return sqlite3_column_int(stmt_, col); }
    bool BoolAt(int col) const { return sqlite3_column_int(stmt_, col) != 0; }

private:
    sqlite3_stmt* stmt_;
};

}  // namespace tw_server
