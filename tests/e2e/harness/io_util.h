// Small file helpers of the end-to-end harness.
#pragma once

#include <string>

namespace tidewell::e2e {

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes the whole file, replacing it in place (same inode); false on error.
bool WriteFile(const std::string& path, const std::string& bytes);
// Appends; false on error.
bool AppendFile(const std::string& path, const std::string& bytes);

}  // namespace tidewell::e2e
