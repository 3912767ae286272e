// The sessions and connections a command may name: those the running daemon
// reports in "get_status", and (for removals) those of the setup. A command
// about an id that is neither fails with a clear message instead of
// reporting a change the daemon never made.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "setup_state.h"

namespace ctl {

struct DaemonIds {
    std::set<uint64_t> sessions;
    std::set<uint64_t> connections;
};

// Asks the daemon of `config`: 0, or 1 after telling why it could not.
int ReadDaemonIds(const std::string& config, DaemonIds& ids);

enum class IdKind { kSession, kConnection };

// Whether `id` names a session (connection) of the daemon or, with
// `setup`, of the setup: 0, 1 after telling that it does not or why the
// daemon could not be asked.
int RequireKnownId(const std::string& config, IdKind kind, uint64_t id, const SavedSetup* setup);

}  // namespace ctl
