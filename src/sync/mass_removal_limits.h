// The mass-removal guard's decision: whether a batch of removals is large
// enough, against the session's recorded files, that the user must confirm
// it before anything is deleted. A tool that deletes many files by mistake,
// an unmounted drive that reads as "everything removed" and a server that
// lost files all look like this, and syncing them would spread the loss to
// every side.
#pragma once

#include <cstdint>

struct MassRemovalLimits {
    // Removals that take at least this share (percent) of the session's
    // files and at least `count` files are held. Both must be reached, so
    // that a small session's ordinary clean-up is not stopped; 0 makes a
    // test always pass.
    unsigned share_percent = 50;
    uint64_t count = 1000;

    // The limits of the daemon's settings ("mass_removal_share",
    // "mass_removal_count").
    static MassRemovalLimits FromSettings();
};

// True when removing `removals` files of a session that records
// `session_files` files must wait for the user: both the share and the count
// are reached, or every file of a non-empty session would go, whatever the
// limits (an unmounted drive reads so). No removal is never held.
// The share is "at least", not "more than": the server sends changes in
// pages of 1000, and the first page of a loss of 1500 of 2000 files is
// exactly half.
bool IsMassRemoval(uint64_t removals, uint64_t session_files, const MassRemovalLimits& limits);
