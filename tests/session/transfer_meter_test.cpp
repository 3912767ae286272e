#include "session/transfer_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// At `at_ms`, `bytes` more moved (0: a reading with nothing new).
struct Step {
    int64_t at_ms;
    uint64_t bytes;
};

struct SpeedCase {
    const char* name;
    std::vector<Step> steps;
    int64_t read_at_ms;
    uint64_t speed;
};

TEST(TransferMeterTest, SpeedOverTheWindow) {
    const uint64_t MiB = 1024 * 1024;
    std::vector<Step> steady;
    for (int64_t t = 0; t <= 20000; t += 1000) steady.push_back({t, MiB});
    const std::vector<SpeedCase> cases = {
        {"no readings", {}, 5000, 0},
        // One reading is a count without a span: no rate yet.
        {"one burst", {{1000, 50 * MiB}}, 1500, 0},
        {"burst then baseline", {{1000, 0}, {2000, 4 * MiB}}, 3000, 2 * MiB},
        // 1 MiB each second: the last 10 s hold 11 points, 10 MiB of rise.
        {"steady rate", steady, 20000, MiB},
        // Stalled for 5 s after steady: the points left span 10 s and the
        // rise of the last 5 s of moving.
        {"stalled", steady, 25000, MiB / 2},
        {"window expired", steady, 20000 + TransferMeter::kWindowMs + 1, 0},
        // Readings with nothing moved for 8 s (a file being hashed), then
        // 4 MiB in the last second: the rate is that second's, not 4 MiB
        // spread over the 9 s.
        {"start after a quiet spell",
         {{0, 0}, {2000, 0}, {4000, 0}, {6000, 0}, {8000, 0}, {8500, 4 * MiB}},
         9000,
         4 * MiB},
        {"quiet throughout", {{0, 0}, {2000, 0}, {4000, 0}}, 5000, 0},
    };
    for (const SpeedCase& c : cases) {
        int64_t now = 0;
        TransferMeter meter([&now] { return now; });
        for (const Step& s : c.steps) {
            now = s.at_ms;
            meter.Moved(7, s.bytes);
        }
        now = c.read_at_ms;
        EXPECT_EQ(meter.Read(7).speed, c.speed) << c.name;
        EXPECT_EQ(meter.Read(8).speed, 0u) << c.name << ": another session";
    }
}

TEST(TransferMeterTest, ObservedProgressCountsOnlyWhatGrew) {
    int64_t now = 0;
    TransferMeter meter([&now] { return now; });
    const uintptr_t worker = 1;
    meter.Observe(worker, 3, "/a.bin", 1000);  // baseline: counted at once
    now = 1000;
    meter.Observe(worker, 3, "/a.bin", 3000);
    now = 2000;
    meter.Observe(worker, 3, "/a.bin", 5000);
    // 4000 bytes of rise over 2 s.
    EXPECT_EQ(meter.Read(3).speed, 2000u);
    // A new item starts from its own count, not from the old one's.
    now = 3000;
    meter.Observe(worker, 3, "/b.bin", 1000);
    EXPECT_EQ(meter.Read(3).speed, 5000u * 1000 / 3000);
    // After Idle the same item again counts whole.
    meter.Idle(worker);
    meter.Observe(worker, 3, "/b.bin", 1000);
    now = 4000;
    EXPECT_EQ(meter.Read(3).speed, 6000u * 1000 / 4000);
}

TEST(TransferMeterTest, CommitsCountFilesAndBytesPerSession) {
    int64_t now = 0;
    TransferMeter meter([&now] { return now; });
    meter.Committed(1, 100);
    meter.Committed(1, 0);
    meter.Committed(2, 5);
    EXPECT_EQ(meter.Read(1).files_synced, 2u);
    EXPECT_EQ(meter.Read(1).bytes_synced, 100u);
    EXPECT_EQ(meter.Read(2).files_synced, 1u);
    meter.Forget(1);
    EXPECT_EQ(meter.Read(1).files_synced, 0u);
    EXPECT_EQ(meter.Read(2).bytes_synced, 5u);
}

}  // namespace
