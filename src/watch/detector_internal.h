// What the files of the local change detector share: its log component and
// the few checks on the session folder that every part of it makes.
#pragma once

#include <cstdint>
#include <string>

#include "base/ustring.h"

struct stat;

namespace detector_detail {

inline constexpr char kLog[] = "detector_debug";

inline unsigned long long U64(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The working directory's name compared as the folder's owner may have
// typed it: letter case does not make it another folder.
bool IsWorkingName(const std::string& name);

// A directory, not followed through a link, and where it is.
bool DirectoryAt(const ustring& path, struct stat* out = nullptr);

}  // namespace detector_detail
