// One item of a session's recycle folder as its recycle table knows it: a
// first-level entry of the folder (a file, or a folder with the rows of the
// files that were in it).
#pragma once

#include <cstdint>

#include "base/ustring.h"

struct RecycledItem {
    // Its name in the recycle folder, as the table keeps it: "/" + name.
    ustring recycled_as;
    // The event path it was moved away from; "" for an item recycled before
    // the table kept that (it cannot be put back by path).
    ustring origin;
    // When it was recycled, in seconds since 1970-01-01 UTC.
    uint64_t time = 0;
    // The recorded size of the item itself (0 for a folder) and the recorded
    // files below it with the sum of their sizes (a folder's content).
    uint64_t size = 0;
    uint64_t files_below = 0;
    uint64_t size_below = 0;
};
