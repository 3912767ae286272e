// File contents for transfer tests: bytes that differ from one seed to the
// next and do not compress to nothing, and their MD4 as the protocol and
// the records write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "delta/md4.h"

namespace tidewell::testing {

inline std::string Md4Hex(const std::string& bytes) {
    uint8_t digest[Md4::DIGEST_SIZE];
    Md4::digest(bytes.data(), bytes.size(), digest);
    return Md4::toHex(digest).str();
}

inline std::string Content(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

}  // namespace tidewell::testing
