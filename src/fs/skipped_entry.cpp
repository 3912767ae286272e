/*
 * Produces the text a log line uses for an entry left out of synchronisation: a name for its kind,
 * and its path escaped byte by byte. EscapedPath walks the bytes, doubles each backslash, copies
 * each valid UTF-8 sequence whole as measured by Utf8SequenceLength, and writes any other byte as
 * \xNN, so the output is valid UTF-8 and every original byte can be read back from it.
 */
#include "fs/skipped_entry.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view s) {
    // Reads bytes as unsigned so comparisons with 0x80 and above hold where char is signed. b(0)
    // is read before any size check: the caller passes a non-empty view.
    const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    // The second byte's range is narrowed for four lead bytes: E0 needs A0..BF (no overlong
    // three-byte form), ED needs 80..9F (no surrogate), F0 needs 90..BF (no overlong four-byte
    // form), F4 needs 80..8F (at most U+10FFFF). Leads C0, C1 and F5..FF reach the else and are
    // never valid.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size check comes before b(1) is read, so a sequence cut off at the end of the view gives
    // 0: a lone E2 followed by one continuation byte is shorter than 3, and only the lead byte
    // gets escaped on this round.
    if (s.size() < length || b(1) < low || b(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return length;
}

}  // namespace

// FT_ERR and any value outside the listed cases give "unknown kind".
const char* EntryKindName(FILE_TYPE type) {
    switch (type) {
        case FT_FILE:
            return "file";
        case FT_DIR:
            return "folder";
        case FT_SLINK:
            return "symbolic link";
        case FT_HLINK:
            return "hard link";
        case FT_DEV:
            return "device";
        case FT_FIFO:
            return "FIFO";
        case FT_SOCK:
            return "socket";
        case FT_ERR:
            break;
    }
    return "unknown kind";
}

std::string EscapedPath(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // The backslash is handled before UTF-8 because, being ASCII, it would otherwise pass
        // through unchanged, and a name holding the text \x41 could not be told from an escaped
        // byte.
        if (bytes[0] == '\\') {
            out += "\\\\";
            bytes.remove_prefix(1);
            continue;
        }
        const size_t length = Utf8SequenceLength(bytes);
        if (length == 0) {
            char hex[5];
            // hex holds the four characters and the terminator; the cast keeps a byte from 0x80 up
            // from printing as a negative number, so 0xFF becomes \xff.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[0]));
            out += hex;
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}
