/*
 * Checks that filter_write turns a Filter record into sectioned text and that the text reads back.
 * Strings are quoted and escaped, and entries too long for one read make the write return -1. The
 * fixture initialises one Filter before each test and destroys it after. Tests fill its fields
 * with vt_string_assign and add, then write into their own temporary folder. Each test then
 * compares either the raw text, or record_text of a record read back from the file, with
 * record_text of the original. Tests that reuse the fixture's record destroy and re-initialise it
 * first, so each write starts from an empty record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "filter/filter.h"
#include "record_text.h"
#include "support/temp_dir.h"

using filter_testing::record_text;
using tidewell::testing::TempDir;

namespace {

// Joins n copies of s, used to spell long escaped expectations such as 255 copies of a four-byte
// hex escape; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class FilterWriteTest : public ::testing::Test {
protected:
    // A failed init is a fatal failure in SetUp, so the test body does not run on a record that
    // init refused.
    void SetUp() override { ASSERT_EQ(filter_init(&filter), 0); }
    void TearDown() override { filter_destroy(&filter); }

    // Any nonzero insert result is a fatal failure; entries are passed as temporary strings and
    // later read back out of the set, so the set must hold them itself.
    void add(value_type_string_set& ss, const std::string& s) { ASSERT_EQ(vt_string_set_insert(&ss, s.c_str()), 0); }

    // A fresh folder per test; dir.file only builds a path inside it, and the write creates the
    // file.
    TempDir dir;
    Filter filter;
};

// The expected text shows the layout: sections come in the order Version, Common, File, Directory,
// EA, and a section is written even with no keys. All four 64-bit limits are written even when 0,
// while empty strings and sets are left out. Set entries are separated by ", ", and here the seven
// extensions break to a new line after the fifth. A blank line ends the file.
TEST_F(FilterWriteTest, WritesTheFormatInOrder) {
    filter.version = {1, 0};
    // The backslash and the double quote in this value come out as backslash escapes, the other
    // punctuation as it is.
    vt_string_assign(&filter.common.black_char, "\\/:*?\"<>|");
    for (const char* e : {"a", "b", "c", "d", "e", "f", "g"}) add(filter.file.black_ext, e);
    // The '$' here appears as the hex escape "\x24" in the expected text, while the letters around
    // it stay plain.
    add(filter.file.black_name_selective_sync, "x$y");
    filter.file.max_size_selective_sync = 100;
    add(filter.ea.black_ea_name, "com.apple.quarantine");
    std::string path = dir.file("out.filter");
    ASSERT_EQ(filter_write(&filter, path.c_str()), 0);
    EXPECT_EQ(TempDir::read(path),
              "[Version]\nmajor = 1\nminor = 0\n"
              "[Common]\nblack_char = \"\\\\/:*?\\\"<>|\"\nmax_length = 0\nmax_path = 0\n"
              "[File]\nblack_ext = \"a\", \"b\", \"c\", \"d\", \"e\", \n\"f\", \"g\"\n"
              "black_name_selective_sync = \"x\\x24y\"\nmax_size = 0\nmax_size_selective_sync = 100\n"
              "[Directory]\n"
              "[EA]\nblack_ea_name = \"com.apple.quarantine\"\n\n");
}

// A round trip through every kind of field, with control bytes, DEL, quote, backslash, non-ASCII
// bytes, a duplicate set entry and a negative limit. The file must read back to the same
// record_text, and filter_copy must produce it as well.
TEST_F(FilterWriteTest, EverythingWrittenReadsBack) {
    filter.version = {1, 3};
    vt_string_assign(&filter.common.black_char, "\t\n\v\f\r\x01\x7f$@`\"\\");
    // Bytes above 0x7f go out as hex escapes, as EscapedStringsAreCutAt1023Bytes shows with 0x80,
    // and must come back as the same bytes.
    vt_string_assign(&filter.file.black_char, "caf\xc3\xa9");
    vt_string_assign(&filter.directory.black_char, "?");
    // Twelve generated prefixes are more than one written line holds, so the reader has to join a
    // set that continues over several lines.
    for (int i = 0; i < 12; ++i) add(filter.common.black_prefix, "p" + std::to_string(i));
    add(filter.common.black_dir_prefix, "/tmp");
    add(filter.common.black_name, "desktop.ini");
    add(filter.common.black_path_prefix_selective_sync, "/Photos/Raw");
    add(filter.file.black_ext, "tmp");
    add(filter.file.black_ext, "tmp");  // duplicates are kept
    add(filter.file.black_name, "thumbs.db");
    add(filter.file.black_prefix, "._");
    add(filter.file.black_ext_selective_sync, "iso");
    add(filter.file.black_name_selective_sync, "big.bin");
    add(filter.directory.black_name, "@eaDir");
    add(filter.directory.black_prefix, ".git");
    add(filter.ea.black_ea_name, "a");
    filter.common.max_length = 255;
    filter.common.max_path = 4096;
    // A limit above 2^32, so the full 64-bit value must be written and parsed.
    filter.file.max_size = 10737418240;
    // A negative limit must be written with its sign and read back as -1.
    filter.file.max_size_selective_sync = -1;
    // Entries whose escaped form fills most of a line are moved to lines of
    // their own.
    add(filter.file.black_name, std::string(200, '$'));
    add(filter.file.black_name, std::string(200, '@'));

    std::string path = dir.file("out.filter");
    ASSERT_EQ(filter_write(&filter, path.c_str()), 0);
    Filter back;
    // A local Filter is not set up by its declaration; filter_init has to come before filter_read
    // and filter_destroy.
    filter_init(&back);
    ASSERT_EQ(filter_read(&back, path.c_str()), 0);
    // record_text folds the version and every filled field into one string, so this one comparison
    // covers the whole record, including the order of set entries.
    EXPECT_EQ(record_text(back), record_text(filter));

    Filter copy;
    filter_init(&copy);
    // The copy must keep the duplicate "tmp" and the order of every set, just as the read-back
    // record does.
    ASSERT_EQ(filter_copy(&copy, &filter), 0);
    EXPECT_EQ(record_text(copy), record_text(filter));
    filter_destroy(&copy);
    filter_destroy(&back);
}

// Entries up to the longest a read accepts, plain and escaped, several to a
// set: each line stays within one read, so the file reads back whole.
TEST_F(FilterWriteTest, LongEntriesReadBack) {
    filter.version = {1, 0};
    // 512 plain bytes is the longest string a read accepts; StringOf512BytesIsAccepted passes it,
    // and 513 bytes is refused.
    vt_string_assign(&filter.common.black_char, std::string(512, 'c').c_str());
    vt_string_assign(&filter.file.black_char, std::string(250, '\x01').c_str());  // 1000 bytes escaped
    // Seven 512-byte names: two of them would make one line longer than 1023 bytes, so the writer
    // has to give each its own line.
    for (int i = 0; i < 7; ++i) add(filter.common.black_name, std::string(512, static_cast<char>('a' + i)));
    add(filter.directory.black_name, "x");
    add(filter.directory.black_name, std::string(200, '`') + std::string(200, 'y'));
    // 250 '$' bytes become 1000 bytes of "\x24" escapes, just under the line limit.
    add(filter.directory.black_name, std::string(250, '$'));
    add(filter.directory.black_name, std::string(255, '@'));  // 1020 bytes escaped: a line of its own
    add(filter.ea.black_ea_name, "a");
    add(filter.ea.black_ea_name, std::string(510, '\\'));  // doubled: 1020 bytes

    std::string path = dir.file("out.filter");
    ASSERT_EQ(filter_write(&filter, path.c_str()), 0);
    std::string text = TempDir::read(path);
    // Walks the text line by line, start going to just past each line feed; a missing line feed
    // (npos) would mean the last line was left unterminated.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        // Each line may hold at most 1023 bytes before its line feed, so that a line and its line
        // feed together fit the 1024 bytes of one read.
        EXPECT_LE(end - start, 1023u) << "line at byte " << start;
    }
    Filter back;
    filter_init(&back);
    ASSERT_EQ(filter_read(&back, path.c_str()), 0);
    EXPECT_EQ(record_text(back), record_text(filter));
    filter_destroy(&back);
}

// 64-bit numbers are written as the decimal number they hold, negative ones
// too, so that they read back to the same value.
TEST_F(FilterWriteTest, NumbersReadBackAtTheirLimits) {
    // INT64_MIN is the one value whose negation overflows, so it checks that negative numbers are
    // printed without negating them first.
    filter.common.max_length = INT64_MIN;
    filter.common.max_path = INT64_MAX;
    filter.file.max_size = -1;
    filter.file.max_size_selective_sync = 10737418240;
    std::string path = dir.file("out.filter");
    ASSERT_EQ(filter_write(&filter, path.c_str()), 0);
    std::string text = TempDir::read(path);
    // The line feeds on both sides make each match a whole line and also fix the order of the two
    // keys.
    EXPECT_NE(text.find("\nmax_length = -9223372036854775808\nmax_path = 9223372036854775807\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nmax_size = -1\nmax_size_selective_sync = 10737418240\n"), std::string::npos) << text;
    Filter back;
    filter_init(&back);
    ASSERT_EQ(filter_read(&back, path.c_str()), 0);
    EXPECT_EQ(record_text(back), record_text(filter));
    filter_destroy(&back);
}

// At most 1023 bytes of escaped text are written per string, never half an
// escape; a string cut short cannot read back, and the writer says so.
TEST_F(FilterWriteTest, EscapedStringsAreCutAt1023Bytes) {
    // Worked cuts against 1023 bytes: 400 0x80 bytes give 255 four-byte escapes (1020), since a
    // 256th would make 1024. 335 + 172×4 = 1023 fits exactly, but 336 + 172×4 = 1024, so one
    // escape is dropped (336 + 684 = 1020). 510 doubled backslashes (1020) plus the two-byte quote
    // escape make 1022. With 511 backslashes, 1022 + 2 = 1024, so the quote's escape is dropped
    // whole rather than split.
    struct {
        std::string value;
        std::string written;  // between the quotes
    } cases[] = {
        {std::string(400, '\x80'), repeat("\\x80", 255)},
        {std::string(335, 'a') + std::string(172, '\x80'), std::string(335, 'a') + repeat("\\x80", 172)},
        {std::string(336, 'a') + std::string(172, '\x80'), std::string(336, 'a') + repeat("\\x80", 171)},
        {std::string(510, '\\') + "\"", repeat("\\\\", 510) + "\\\""},
        {std::string(511, '\\') + "\"", repeat("\\\\", 511)},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty record, so the file holds only this case's entry; the
        // fixture's TearDown destroys the last one.
        filter_destroy(&filter);
        filter_init(&filter);
        add(filter.ea.black_ea_name, c.value);
        std::string path = dir.file("out.filter");
        // The write returns -1 even though the file is still written, since the cut string would
        // not read back as stored.
        EXPECT_EQ(filter_write(&filter, path.c_str()), -1);
        std::string text = TempDir::read(path);
        // The closing quote and line feed right after the expected text show that the cut falls on
        // a whole escape.
        EXPECT_NE(text.find("\nblack_ea_name = \"" + c.written + "\"\n"), std::string::npos)
            << c.written.size() << " bytes";
    }
}

TEST_F(FilterWriteTest, ReportsWhatCannotReadBack) {
    // 400 bytes that escape to 1600: more than one read takes.
    add(filter.file.black_name, std::string(400, '\x80'));
    std::string path = dir.file("out.filter");
    EXPECT_EQ(filter_write(&filter, path.c_str()), -1);

    filter_destroy(&filter);
    filter_init(&filter);
    // 300 bytes of 0xff escape to 1200 bytes; unlike the case above, this one is a plain string
    // field and not a set.
    vt_string_assign(&filter.common.black_char, std::string(300, '\xff').c_str());
    EXPECT_EQ(filter_write(&filter, path.c_str()), -1);

    filter_destroy(&filter);
    filter_init(&filter);
    // 513 plain bytes need no escapes and fit in one line, yet the writer still refuses them,
    // because a read accepts at most 512.
    vt_string_assign(&filter.file.black_char, std::string(513, 'a').c_str());
    EXPECT_EQ(filter_write(&filter, path.c_str()), -1);

    // A path under a folder that does not exist cannot be created, which is also reported as -1.
    EXPECT_EQ(filter_write(&filter, (dir.file("no-such-dir") + "/f").c_str()), -1);
}

}  // namespace
