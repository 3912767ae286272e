// Bringing set-aside items back: their events go into the session's event
// queue again, as if they had just arrived, and the workers try them once
// more. What an attempt brings (success, the same failure, another one) is
// the worker's to record in the list.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "session/registry.h"

class EventManager;

// The set-aside items of `entry` at or below `prefix` ("/" for all), each
// held for `hold` seconds against being taken again by the schedule: how
// many went back.
size_t ReleaseSetAside(const Registry::Entry& entry, EventManager& events, const ustring& prefix, uint64_t hold);

// The set-aside items of `entry` whose next try has come (`now` in unix
// seconds): how many went back.
size_t ReleaseDueSetAside(const Registry::Entry& entry, EventManager& events, uint64_t now, uint64_t hold);
