// Random trees survive encoding and decoding unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "stream_helpers.h"

namespace {

// Builds random PObject trees from a seeded generator, so a failing seed reproduces the same tree.
class TreeMaker {
public:
    explicit TreeMaker(uint32_t seed) : rng_(seed) {}

    PObject Make(int depth) {
        // Kinds 0 to 4 are null, integer, string, array and map. From depth 5 on, only null,
        // integer and string can be picked, which keeps every tree finite.
        int kind = Pick(0, depth >= 5 ? 2 : 4);
        PObject x;
        switch (kind) {
            case 0:
                break;  // null
            case 1:
                x = Integer();
                break;
            case 2:
                // About half the strings are at most 12 bytes long; the rest reach up to 400
                // bytes.
                x = ustring(Bytes(Pick(0, 1) ? Pick(0, 12) : Pick(0, 400)));
                break;
            case 3: {
                int n = Pick(0, 6);
                for (int i = 0; i < n; ++i) x.asArray().push_back(Make(depth + 1));
                // Calling asArray on an untouched value makes it an empty array, so n == 0 still
                // yields an array rather than null; asMap below does the same for maps.
                if (n == 0) x.asArray();
                break;
            }
            default: {
                int n = Pick(0, 6);
                x.asMap();
                for (int i = 0; i < n; ++i) {
                    std::string key = Bytes(Pick(0, 10));
                    if (!key.empty() && key[0] == '_') key[0] = 'u';  // an underscore is not sent
                    x[ustring(key)] = Make(depth + 1);
                }
                break;
            }
        }
        return x;
    }

private:
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    uint64_t Integer() {
        // Every width, and the edges between them.
        static const uint64_t edges[] = {0, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
        // One draw in four returns one of the edge values exactly.
        if (Pick(0, 3) == 0) return edges[Pick(0, 7)];
        int bits = Pick(1, 64);
        uint64_t v = (uint64_t{rng_()} << 32) | rng_();
        // Masking to a random number of bits spreads values over every width. The 64-bit case
        // stays apart because shifting 1 by 64 is undefined.
        return bits == 64 ? v : v & ((uint64_t{1} << bits) - 1);
    }

    // Any bytes but zero, which no string holds.
    std::string Bytes(int n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Pick(1, 255));
        return s;
    }

    std::mt19937 rng_;
};

TEST(PStreamRoundTrip, RandomTreesComeBackEqual) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        PObject tree = TreeMaker(seed).Make(0);
        // sent starts non-zero, so the check proves that Encode set it to 0.
        int sent = 1;
        std::string bytes = tidewell::testing::Encode(tree, &sent);
        ASSERT_EQ(sent, 0) << "seed " << seed;
        PObject back;
        ASSERT_EQ(tidewell::testing::Decode(bytes, back), 0) << "seed " << seed;
        ASSERT_TRUE(back == tree) << "seed " << seed << "\n" << tree.toString() << "\n" << back.toString();
    }
}

}  // namespace
