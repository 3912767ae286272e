// The process log redirected into a file of the test's own for the life of
// the object, read back by `text`.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/logger.h"
#include "support/temp_dir.h"

namespace tidewell::testing {

class LogCapture {
public:
    // `levels`: lines of a level file ("component = level"), if any.
    explicit LogCapture(const std::string& levels = "") {
        const std::string level_file = levels.empty() ? "" : dir_.write("levels", levels);
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir_.file("log").c_str(), level_file.c_str(), 50), 0);
    }
    ~LogCapture() { Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return TempDir::read(dir_.file("log")); }
    size_t count(const std::string& needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
};

}  // namespace tidewell::testing
