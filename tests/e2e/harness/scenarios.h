// Fixed schedules: each a few phases of operations below its own top
// folder, so that many of them run side by side in one world, phase by
// phase, with the world settled and checked after each phase.
#pragma once

#include <string>
#include <vector>

#include "ops.h"

namespace tidewell::e2e {

struct Scenario {
    std::string name;
    std::vector<std::vector<Op>> phases;
};

// One side at a time: sizes, edits of every kind, renames and moves of
// files and folders (also while the other side still takes in what was
// made in them), removals, empty folders, case-only renames, editor saves
// and a filtered name.
std::vector<Scenario> SequentialScenarios();

// Both sides at once on the same entries: edits of one file, a removal
// against an edit, a removed folder against an addition inside it, a change
// of kind, the same new name, a rename against an edit, two renames, a
// case-only rename against an edit, a folder moved while the other side
// adds to it, editor saves on both sides and against a removal, and edits
// on both sides of files whose names (230 to 255 bytes, ASCII and three-byte
// UTF-8) leave no room for a conflict suffix.
std::vector<Scenario> ConcurrentScenarios();

// Changes that size and time cannot tell: files rewritten with the same
// size within one second (at its start, middle and end; small and 4 MiB;
// new and already synced), and an execute bit set on one side against a
// same-size edit in place on the other while that side is paused, then a
// removal on the first side. Each ends with a new file from the other side.
std::vector<Scenario> RewriteScenarios();

}  // namespace tidewell::e2e
