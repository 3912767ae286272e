// What the status report says of a session: one state and, unless all is
// well, the reason. "uptodate" is said only when nothing is pending and
// nothing that the session needs fails: its connection admits channels, its
// folder is there and its disk has room. The plain "status" member of the
// report keeps its own, narrower meaning (paused, or pending count zero or
// not); this is the judgement a user reads.
#pragma once

#include <cstdint>
#include <string>

#include "route/channel_pool.h"

struct SessionFacts {
    bool paused = false;
    uint64_t pending = 0;
    uint64_t connection_id = 0;
    AdmissionRecord admission;  // of the session's connection
    bool folder_present = true;  // a folder at the session's local path
    // An empty folder at the path, taken for a drive that is not mounted
    // (the detector waits for the real one).
    bool folder_unmounted = false;
    std::string folder;
    bool disk_full = false;  // the folder's file system has no room left
    uint64_t set_aside = 0;  // items set aside
    // Some of its folders have no watch for lack of room (the kernel's
    // watch limit) and are found by rescans every `rescan_seconds`.
    bool watch_limited = false;
    uint64_t watched = 0;
    unsigned rescan_seconds = 0;
    // A file the last downloads found no room for (partial bodies go, so
    // the disk itself may show room between attempts); "" when none.
    std::string no_room_for;
};

struct SessionJudgement {
    // "paused", "error" (its folder or disk), "offline" (its connection),
    // "syncing" or "uptodate".
    std::string state;
    std::string reason;  // "" when there is nothing to say
};

SessionJudgement JudgeSession(const SessionFacts& facts);

// A connection's failing admission in words: what went wrong, then the
// code and its text ("authentication refused (error -6: Authentication
// failure)").
std::string AdmissionFailureText(int code);

// Free bytes below which a folder's disk counts as full: less than one
// file body piece and a database page or two fit.
inline constexpr uint64_t kDiskFullBytes = uint64_t{1} << 20;
