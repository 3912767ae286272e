// The fixed parts of the names that entries moved aside are given (the
// worker makes them, tools read them back): the reasons a name can carry,
// the highest counter after the plain name, and the longest name a file
// system takes. worker/conflict_name.h says how a name is put together.
#pragma once

#include <cstddef>

namespace conflict {

// The reasons the daemon gives.
inline constexpr const char kConflict[] = "Conflict";
inline constexpr const char kTailCharacterConflict[] = "TailCharacterConflict";
inline constexpr const char kWhiteSpaceConflict[] = "WhiteSpaceConflict";

// The highest counter tried after the plain name.
inline constexpr int kMaxCounter = 100;

// The longest name (one path component, in bytes) that the file systems
// the daemon runs on accept.
inline constexpr size_t kMaxNameBytes = 255;

}  // namespace conflict
