// The shelf of uploaded patches on its own: its bounds, the order in which
// it makes room, what goes with a blob, and lending.
#include "server/kept_patches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tw_server {
namespace {

// Make creates only the tmp directory; the patches directory is left to the shelf, and Files
// counts what the shelf keeps in it.
class Shelf : public ::testing::Test {
protected:
    KeptPatches Make(uint64_t count, uint64_t bytes) {
        std::filesystem::create_directories(dir_.file("tmp"));
        return KeptPatches(dir_.file("patches"), dir_.file("tmp"), count, bytes);
    }
    // Every call writes a fresh input file "in-N" filled with size 'p' bytes; made_ keeps the
    // names apart.
    std::string Patch(size_t size) { return dir_.write("in-" + std::to_string(++made_), std::string(size, 'p')); }
    // Has probes by lending, so each probe also counts as a use and changes which patch is least
    // recently used.
    bool Has(KeptPatches& shelf, uint64_t base, uint64_t target) {
        uint64_t size = 0;
        return shelf.Lend(base, target, dir_.file("lent"), size);
    }
    size_t Files() {
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir_.file("patches"))) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    tidewell::testing::TempDir dir_;
    int made_ = 0;
};

// Trace of "count, the first lent again": the bound is 2, so 1->2 and 2->3 are kept; lending 1->2
// makes 2->3 the least recently used, so keeping 3->4 drops 2->3.
TEST_F(Shelf, BoundsMakeRoomLeastRecentlyUsedFirst) {
    struct Case {
        const char* name;
        uint64_t max_count, max_bytes;
        std::vector<size_t> sizes;  // kept as 1->2, 2->3, ... in order
        bool touch_first;           // the first one is lent before the last is kept
        std::vector<bool> kept;     // which are on the shelf at the end
    };
    const Case cases[] = {
        {"count", 2, 1 << 20, {100, 100, 100}, false, {false, true, true}},
        {"count, the first lent again", 2, 1 << 20, {100, 100, 100}, true, {true, false, true}},
        {"bytes", 10, 250, {100, 100, 100}, false, {false, true, true}},
        {"one above the byte bound", 10, 250, {100, 300, 100}, false, {true, false, true}},
        {"none kept", 0, 1 << 20, {100, 100}, false, {false, false}},
        {"no bytes", 10, 0, {100, 100}, false, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptPatches shelf = Make(c.max_count, c.max_bytes);
        std::string error;
        ASSERT_EQ(shelf.Open(error), 0) << error;
        uint64_t total = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // The lend happens right before the last patch is kept, so it decides what that Keep
            // evicts.
            if (c.touch_first && i + 1 == c.sizes.size()) {
                EXPECT_TRUE(Has(shelf, 1, 2));
            }
            // Patch i leads from blob i+1 to blob i+2, so the pairs are 1->2, 2->3, 3->4.
            shelf.Keep(i + 1, i + 2, Patch(c.sizes[i]));
        }
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(Has(shelf, i + 1, i + 2), c.kept[i]) << "patch " << i;
            if (c.kept[i]) total += c.sizes[i];
        }
        EXPECT_EQ(shelf.bytes(), total);
        EXPECT_LE(shelf.count(), c.max_count);
        // Files on disk must equal the shelf's count, so evicting a patch also removes its file.
        EXPECT_EQ(Files(), shelf.count());
    }
}

TEST_F(Shelf, APatchGoesWithEitherBlobAndALentCopyOutlivesIt) {
    KeptPatches shelf = Make(10, 1 << 20);
    std::string error;
    ASSERT_EQ(shelf.Open(error), 0) << error;
    ASSERT_TRUE(shelf.Keep(1, 2, Patch(10)));
    ASSERT_TRUE(shelf.Keep(2, 3, Patch(20)));
    ASSERT_TRUE(shelf.Keep(4, 5, Patch(30)));
    uint64_t size = 0;
    const std::string lent = dir_.file("payload");
    ASSERT_TRUE(shelf.Lend(2, 3, lent, size));
    EXPECT_EQ(size, 20u);
    EXPECT_FALSE(Has(shelf, 3, 2)) << "a patch leads one way only";

    // Forgetting blob 2 drops 1->2, where it is the target, and 2->3, where it is the base, but
    // leaves 4->5.
    shelf.ForgetBlob(2);
    EXPECT_FALSE(Has(shelf, 1, 2));
    EXPECT_FALSE(Has(shelf, 2, 3));
    EXPECT_TRUE(Has(shelf, 4, 5));
    EXPECT_EQ(shelf.count(), 1u);
    EXPECT_EQ(shelf.bytes(), 30u);
    EXPECT_EQ(Files(), 1u);
    // The copy lent out before the ForgetBlob call keeps its 20 bytes after the shelf has dropped
    // the patch.
    EXPECT_EQ(tidewell::testing::TempDir::read(lent), std::string(20, 'p'));

    // A newer patch for the same pair replaces the older one; a start
    // empties the shelf.
    ASSERT_TRUE(shelf.Keep(4, 5, Patch(7)));
    ASSERT_TRUE(shelf.Lend(4, 5, lent, size));
    EXPECT_EQ(size, 7u);
    // The shelf's byte total is 7, not 37: the replaced patch no longer counts.
    EXPECT_EQ(shelf.bytes(), 7u);
    // Opening the shelf again empties it, on disk as well.
    ASSERT_EQ(shelf.Open(error), 0);
    EXPECT_FALSE(Has(shelf, 4, 5));
    EXPECT_EQ(Files(), 0u);
}

}  // namespace
}  // namespace tw_server
