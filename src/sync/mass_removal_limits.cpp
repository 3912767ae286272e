/*
 * Builds the mass-removal limits from the daemon's settings and tests a batch of removals against
 * them.
 */
#include "sync/mass_removal_limits.h"

#include "base/settings.h"

MassRemovalLimits MassRemovalLimits::FromSettings() {
    MassRemovalLimits limits;
    limits.share_percent = Settings::getInstance().getMassRemovalShare();
    limits.count = Settings::getInstance().getMassRemovalCount();
    return limits;
}

bool IsMassRemoval(uint64_t removals, uint64_t session_files, const MassRemovalLimits& limits) {
    if (removals == 0) return false;
    if (session_files > 0 && removals >= session_files) return true;
    // In whole numbers: removals / files >= share / 100.
    const bool share_reached = removals * 100 >= static_cast<uint64_t>(limits.share_percent) * session_files;
    return share_reached && removals >= limits.count;
}
