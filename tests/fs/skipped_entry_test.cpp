/*
 * Checks two helpers used when entries are left out. EscapedPath keeps well-formed UTF-8 sequences
 * as they are and writes any other byte, and the backslash itself, as a backslash escape.
 * IsSkippedKind and EntryKindName together let only regular files and folders pass and give each
 * FILE_TYPE a readable name. Both tests are table-driven, so a new case is one more row.
 */
#include "fs/skipped_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SkippedEntryTest, PathsKeepValidUtf8AndShowOtherBytesAsHex) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"/docs/report.txt", "/docs/report.txt"},
        {"/caf\xc3\xa9/\xe2\x82\xac.txt", "/caf\xc3\xa9/\xe2\x82\xac.txt"},       // two- and three-byte characters
        {"/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80"},                               // four bytes
        {"/latin1-caf\xe9.txt", "/latin1-caf\\xe9.txt"},                          // a lone Latin-1 byte
        {"/cut\xe2\x82", "/cut\\xe2\\x82"},                                       // a sequence cut short
        {"/over\xc0\xaf", "/over\\xc0\\xaf"},                                     // an overlong "/"
        {"/surrogate\xed\xa0\x80", "/surrogate\\xed\\xa0\\x80"},                  // not a character
        {"/back\\slash", "/back\\\\slash"},                                       // "\" itself is doubled
    };
    // The expected text is streamed as the failure message, so a mismatch names its row. The out
    // strings hold their escapes as C++ escapes, so "\\xe9" is four characters of expected output.
    for (const Case& c : cases) EXPECT_EQ(EscapedPath(c.in), c.out) << c.out;
}

TEST(SkippedEntryTest, EveryKindButFilesAndFoldersIsSkippedAndNamed) {
    struct Case {
        FILE_TYPE type;
        bool skipped;
        const char* name;
    } cases[] = {
        {FT_FILE, false, "file"},          {FT_DIR, false, "folder"}, {FT_SLINK, true, "symbolic link"},
        {FT_FIFO, true, "FIFO"},           {FT_SOCK, true, "socket"}, {FT_DEV, true, "device"},
        {FT_HLINK, true, "hard link"},     {FT_ERR, true, "unknown kind"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSkippedKind(c.type), c.skipped) << c.name;
        // The name is checked for every row, skipped or not, including FT_ERR, which gets the
        // fallback name.
        EXPECT_STREQ(EntryKindName(c.type), c.name);
    }
}

}  // namespace
