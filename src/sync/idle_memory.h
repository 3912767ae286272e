// What an idle daemon gives back: once every session is up to date, the
// memory that syncing took (the sessions' database caches, the event trees'
// freed nodes) goes back to the system instead of staying resident until
// the next change.
#pragma once

// Releases the cache pages of every registered session's file event
// database, then returns the heap's free memory to the system.
void ReleaseIdleMemory();
