// The status screen: a "get_status" reply as text for people, the folders
// and servers taken from the setup.
#pragma once

#include <cstdint>
#include <string>

#include "setup_state.h"
#include "value/pobject.h"

namespace ctl {

// Sessions, connections and transfers, one block each ("none" for an empty
// list), a progress bar per transfer; then the set-aside items with their
// reasons, when there are any.
std::string StatusScreen(const PObject& status, SavedSetup& setup);

// "[#######.............]  35%  3.5 MiB of 10.0 MiB"; without a total, the
// bytes done only.
std::string ProgressBar(uint64_t done, uint64_t total, int width = 24);

// A session's transfer figures in one line: "syncing 12 files, 1.2 GiB
// left, 38.5 MiB/s, about 32 s left; 3 files (10.0 MiB) synced since the
// daemon started". Parts without a figure are left out; empty when there
// is nothing to say (or the daemon gives no figures).
std::string TransferSummary(const PObject& session);

// 45 -> "45 s", 600 -> "10 min", 9000 -> "2 h 30 min".
std::string RoughDuration(uint64_t seconds);

// 1536 -> "1.5 KiB".
std::string HumanBytes(uint64_t bytes);

}  // namespace ctl
