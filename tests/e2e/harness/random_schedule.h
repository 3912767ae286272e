// Random operations from a seed, chosen from what a side's folder holds at
// the moment (so that they mostly apply), below one top folder of the sync
// folder. The same seed gives the same choices for the same folder states.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "ops.h"
#include "tree.h"

namespace tidewell::e2e {

class RandomSchedule {
public:
    // `top`: the folder (an event path, say "/r7") the operations stay in.
    RandomSchedule(uint64_t seed, std::string top);

    // Which side acts next.
    size_t NextSide();
    // One operation for `side`, given that side's folder (`tree`: the whole
    // sync folder, as ScanFolder gives it).
    Op Next(size_t side, const Tree& tree);
    // A number in [0, n).
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool Chance(unsigned percent) { return Below(100) < percent; }

    // Files of the larger sizes (beyond the 512 KiB of a plain upload); off
    // where a run must stay short.
    void set_large_files(bool on) { large_files_ = on; }
    // Makes the largest size class this many bytes (plus a little) instead
    // of about a megabyte, for longer runs over big files; 0: off.
    void set_huge_size(uint64_t bytes) { huge_size_ = bytes; }

private:
    uint64_t PickSize();
    std::string PickName(bool dir);

    std::mt19937_64 rng_;
    std::string top_;
    bool large_files_ = true;
    uint64_t huge_size_ = 0;
};

}  // namespace tidewell::e2e
