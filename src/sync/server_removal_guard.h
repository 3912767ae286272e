// Holds back the removals of one pulled page when they would remove too many
// of the session's files (mass_removal_limits.h), so that nothing is deleted
// here until the user confirms; the page's other changes go on as usual.
//
// Held removals are written to the session's database before the page's sync
// id may be stored, so a restart neither loses them nor carries them out.
// While a session holds server removals, every later server removal joins
// them: a loss the server spreads over several pages is held as one.
#pragma once

#include <vector>

#include "session/registry.h"
#include "sync/mass_removal_limits.h"
#include "value/pobject.h"

// Sets `pass` to the change records of `changes` that go on as events (every
// record, unless removals are held). Returns how many removals were held
// now, or -1 when they could not be recorded (then nothing may be stored
// for the page). Tells the UI ("mass_removal") when the session starts
// holding.
int HoldServerRemovals(Registry::Entry& entry, const std::vector<PObject>& changes, const MassRemovalLimits& limits,
                       std::vector<const PObject*>& pass);
