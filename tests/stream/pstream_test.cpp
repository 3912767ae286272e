/*
 * Pins down PStream's wire format and receive behaviour using hand-built byte strings. Each value
 * starts with a one-byte tag. Integers carry a length byte and that many big-endian bytes, strings
 * carry a two-byte length, and binaries carry an eight-byte length followed by the file body.
 * Encode and Decode run a message through a stream in memory, and fixtures add a temporary
 * directory for bodies, a socket pair for timing and a log file for decoder errors. Cases cover
 * malformed input, limits, resuming a body at an offset, the body observer and deadlines on a live
 * channel.
 */
#include "stream/pstream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/logger.h"
#include "stream_helpers.h"
#include "support/temp_dir.h"

namespace {

using tidewell::testing::Decode;
using tidewell::testing::Encode;
using tidewell::testing::SocketPair;
using tidewell::testing::TempDir;
using tidewell::testing::WriteAll;

// Turns a list of byte values into a string, so zero bytes and bytes above 127 can be written
// literally.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

PObject Int(uint64_t v) {
    return PObject(v);
}

// The braced initialiser fills offset, length and path in that order.
PObject Binary(uint64_t offset, uint64_t length, const std::string& path) {
    PObject x;
    x = PObject::binary_type{offset, length, ustring(path)};
    return x;
}

// Counts only the regular files directly in dir, which is how a test tells whether a receive left
// a file behind.
size_t CountFiles(const std::filesystem::path& dir) {
    size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

// Each case gives the exact bytes a value encodes to. A map is tag 0x42, then key and value pairs,
// then the end tag 0x40. Integers use the fewest bytes among 1, 2, 4 and 8 that hold them, so 1025
// is 0x04 0x01, 65536 takes four bytes and 2^32 takes eight. A key's leading underscore is not
// sent.
TEST(PStreamEncoding, ExamplesOnTheWire) {
    PObject port;
    port["daemon_port"] = 1025;
    PObject empty_array;
    empty_array.asArray();
    PObject empty_map;
    empty_map.asMap();
    PObject underscore;
    underscore["name"] = "n";
    underscore["_action"] = "a";
    PObject nested;
    nested.asArray().push_back(PObject());
    nested.asArray().push_back(Int(7));

    struct Case {
        const char* name;
        PObject value;
        std::string bytes;
    } cases[] = {
        {"map", port, B({0x42, 0x10, 0x00, 0x0B}) + "daemon_port" + B({0x01, 0x02, 0x04, 0x01, 0x40})},
        {"null", PObject(), B({0x00, 0x00})},
        {"empty array", empty_array, B({0x41, 0x40})},
        {"empty map", empty_map, B({0x42, 0x40})},
        {"empty string", PObject(""), B({0x10, 0x00, 0x00})},
        {"string", PObject("hi"), B({0x10, 0x00, 0x02, 'h', 'i'})},
        {"0", Int(0), B({0x01, 0x01, 0x00})},
        {"255", Int(255), B({0x01, 0x01, 0xFF})},
        {"256", Int(256), B({0x01, 0x02, 0x01, 0x00})},
        {"65536", Int(65536), B({0x01, 0x04, 0x00, 0x01, 0x00, 0x00})},
        {"2^32", Int(uint64_t{1} << 32), B({0x01, 0x08, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"underscore key first", underscore,
         B({0x42, 0x10, 0x00, 0x06}) + "action" + B({0x10, 0x00, 0x01, 'a', 0x10, 0x00, 0x04}) + "name" +
             B({0x10, 0x00, 0x01, 'n', 0x40})},
        {"array", nested, B({0x41, 0x00, 0x00, 0x01, 0x01, 0x07, 0x40})},
        {"empty binary", Binary(0, 0, ""), B({0x30, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        int ret = 1;
        EXPECT_EQ(Encode(c.value, &ret), c.bytes) << c.name;
        EXPECT_EQ(ret, 0) << c.name;
    }
}

// Decoding does not put the underscore back, so a round trip turns _action into action.
TEST(PStreamEncoding, UnderscoreIsDroppedAndNotRestored) {
    PObject x;
    x["_action"] = "stop";
    x["name"] = "n";
    PObject back;
    ASSERT_EQ(Decode(Encode(x), back), 0);
    EXPECT_EQ(back.toString().str(), "{\"action\": \"stop\", \"name\": \"n\"}");
}

// A string of 65535 bytes, the most a two-byte length holds, goes out with its three header bytes.
// One byte more fails with ERR_SYS. Everything written before the failure stays written, including
// the key just ahead of the long string. An overlong key stops the map right after its tag.
TEST(PStreamEncoding, StringsAboveTheLimitAreRefusedBeforeAnyByte) {
    PObject longest(ustring(std::string(65535, 'x')));
    int ret = 1;
    EXPECT_EQ(Encode(longest, &ret).size(), 3u + 65535u);
    EXPECT_EQ(ret, 0);

    PObject msg;
    msg["ok"] = 1;
    msg["text"] = ustring(std::string(65536, 'x'));
    std::string bytes = Encode(msg, &ret);
    EXPECT_EQ(ret, PStream::ERR_SYS);
    // The map and the member before went out; not one byte of the string.
    EXPECT_EQ(bytes, B({0x42, 0x10, 0x00, 0x02}) + "ok" + B({0x01, 0x01, 0x01, 0x10, 0x00, 0x04}) + "text");

    PObject long_key;
    long_key[ustring(std::string(70000, 'k'))] = 1;
    EXPECT_EQ(Encode(long_key, &ret), B({0x42}));
    EXPECT_EQ(ret, PStream::ERR_SYS);
}

// Integers of 0 to 8 bytes decode (0x01 0x02 0x03 gives 66051), and a 9-byte one is refused. A
// stray end tag, an unknown tag, a non-string key or a null with a length give ERR_STREAM. Input
// that simply runs out gives ERR_IO.
TEST(PStreamDecoding, ValuesAndMalformedInput) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        const char* text;  // toString of the value received, when it succeeds
    } cases[] = {
        {"3-byte integer", B({0x01, 0x03, 0x01, 0x02, 0x03}), 0, "66051"},
        {"0-byte integer", B({0x01, 0x00}), 0, "0"},
        {"8-byte integer", B({0x01, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, "18446744073709551615"},
        {"integer of 9 bytes", B({0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), PStream::ERR_STREAM, nullptr},
        {"nested", B({0x42, 0x10, 0x00, 0x01, 'a', 0x41, 0x00, 0x00, 0x41, 0x40, 0x40, 0x40}), 0,
         "{\"a\": [null, []]}"},
        {"null with length 1", B({0x00, 0x01}), PStream::ERR_STREAM, nullptr},
        {"end tag alone", B({0x40}), PStream::ERR_STREAM, nullptr},
        {"unknown tag", B({0x20, 0x00}), PStream::ERR_STREAM, nullptr},
        {"key that is no string", B({0x42, 0x01, 0x01, 0x05, 0x00, 0x00, 0x40}), PStream::ERR_STREAM, nullptr},
        {"cut inside a string", B({0x10, 0x00, 0x05, 'a', 'b'}), PStream::ERR_IO, nullptr},
        {"unterminated array", B({0x41, 0x00, 0x00}), PStream::ERR_IO, nullptr},
        {"nothing at all", "", PStream::ERR_IO, nullptr},
    };
    for (const Case& c : cases) {
        PObject x;
        EXPECT_EQ(Decode(c.bytes, x), c.result) << c.name;
        if (c.text) {
            EXPECT_EQ(x.toString().str(), c.text) << c.name;
        }
    }
}

// The third map's key arrives as an integer tag. The log names that reason and the dotted path of
// the map keys the decoder was inside, here outer.inner.
TEST(PStreamDecoding, ErrorStackNamesTheMemberThatBroke) {
    TempDir dir;
    std::string log = dir.file("log");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), "", 2), 0);
    PObject x;
    std::string bytes =
        B({0x42, 0x10, 0x00, 0x05}) + "outer" + B({0x42, 0x10, 0x00, 0x05}) + "inner" + B({0x42, 0x01, 0x01, 0x01});
    EXPECT_EQ(Decode(bytes, x), PStream::ERR_STREAM);
    Logger::Destroy();
    std::string text = TempDir::read(log);
    EXPECT_NE(text.find("PStream: expect string, but get tag 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Error stack: outer.inner"), std::string::npos) << text;
    // The value is kept as far as it came.
    EXPECT_TRUE(x["outer"]["inner"].isMap());
}

// A string ends at its first zero byte once it is a ustring, so a text
// holding one would arrive as its first part: another, valid path.
TEST(PStreamDecoding, AZeroByteInAStringOrKeyFailsTheMessage) {
    // The length is given explicitly because the literal holds a zero byte. Byte 3 is that zero,
    // and the log reports it.
    const std::string path = std::string("/ok\0/../x", 9);
    struct Case {
        const char* name;
        std::string bytes;
        const char* said;   // the refusal in the log
        const char* stack;  // the member path it names
    } cases[] = {
        {"in a path", B({0x42, 0x10, 0x00, 0x04}) + "path" + B({0x10, 0x00, 0x09}) + path + B({0x40}),
         "a string of 9 bytes holds a zero byte at byte 3", "Error stack: path\n"},
        {"first byte", B({0x10, 0x00, 0x02, 0, 'a'}), "a string of 2 bytes holds a zero byte at byte 0",
         "Error stack: \n"},
        {"last byte, deep inside",
         B({0x42, 0x10, 0x00, 0x01, 'a', 0x41, 0x10, 0x00, 0x01, 'x', 0x10, 0x00, 0x03, 'x', 'y', 0, 0x40, 0x40}),
         "a string of 3 bytes holds a zero byte at byte 2", "Error stack: a\n"},
        {"in a key", B({0x42, 0x10, 0x00, 0x03, 'k', 0, 'y', 0x01, 0x01, 0x01, 0x40}),
         "a string of 3 bytes holds a zero byte at byte 1", "Error stack: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string log = dir.file("log");
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), "", 2), 0);
        PObject x;
        EXPECT_EQ(Decode(c.bytes, x), PStream::ERR_STREAM);
        Logger::Destroy();
        std::string text = TempDir::read(log);
        const size_t said = text.find(c.said);
        EXPECT_NE(said, std::string::npos) << text;
        // The refusal is logged once: no further mention of a zero byte may follow the first.
        EXPECT_EQ(text.find("zero byte", said + strlen(c.said)), std::string::npos) << "said once:\n" << text;
        EXPECT_NE(text.find(c.stack), std::string::npos) << text;
        // Nothing of the refused text was taken as a value.
        EXPECT_EQ(x.toString().str().find("ok"), std::string::npos) << x.toString().c_str();
        EXPECT_EQ(x.toString().str().find("xy"), std::string::npos) << x.toString().c_str();
    }
}

TEST(PStreamDecoding, NestingIsLimitedTo64Levels) {
    // nested(n) is n array tags followed by n end tags, so n is the nesting depth.
    auto nested = [](int levels) { return std::string(levels, '\x41') + std::string(levels, '\x40'); };
    PObject x;
    ASSERT_EQ(Decode(nested(64), x), 0);
    const PObject* p = &x;
    int depth = 0;
    // Walking down element 0 counts the levels that arrived: 64 decode in full, and 65 are
    // refused.
    while (p->isArray()) {
        ++depth;
        p = &(*static_cast<const PObject*>(p))[size_t{0}];
    }
    EXPECT_EQ(depth, 64);

    PObject y;
    EXPECT_EQ(Decode(nested(65), y), PStream::ERR_STREAM);
    // A deep hostile message ends long before the stack does.
    PObject z;
    EXPECT_EQ(Decode(std::string(1000000, '\x42'), z), PStream::ERR_STREAM);
}

TEST(PStreamDecoding, MoreThanTenMillionValuesEndTheReceive) {
    // An array of 10,000,000 nulls is 10,000,001 values in all.
    std::string bytes = B({0x41});
    bytes.reserve(20000002);
    for (int i = 0; i < 10000000; ++i) bytes += B({0x00, 0x00});
    bytes += B({0x40});
    PObject x;
    EXPECT_EQ(Decode(bytes, x), PStream::ERR_STREAM);
    // 9,999,999 nulls, and the element that was to be the last one.
    EXPECT_EQ(x.asArray().size(), 10000000u);
}

// Each limit is tried one step over. Three levels are sent against a depth of 2. Six values (the
// array plus five nulls) are sent against 5. Eleven text bytes are sent against 10, counted across
// keys and strings together: key01 is five bytes and value1 is six.
TEST(PStreamDecoding, TighterLimitsOfOneStream) {
    PStream::Limits limits;
    limits.max_depth = 2;
    limits.max_values = 5;
    limits.max_text_bytes = 10;
    struct Case {
        const char* name;
        std::string bytes;
        int result;
    } cases[] = {
        {"within every limit", B({0x42, 0x10, 0x00, 0x01, 'k', 0x41, 0x10, 0x00, 0x04}) + "abcd" + B({0x40, 0x40}), 0},
        {"three levels", B({0x41, 0x41, 0x41, 0x40, 0x40, 0x40}), PStream::ERR_STREAM},
        {"six values", B({0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}),
         PStream::ERR_STREAM},
        {"eleven bytes of text in one string", B({0x10, 0x00, 0x0B}) + "abcdefghijk", PStream::ERR_STREAM},
        {"eleven bytes of text in a key and a string",
         B({0x42, 0x10, 0x00, 0x05}) + "key01" + B({0x10, 0x00, 0x06}) + "value1" + B({0x40}), PStream::ERR_STREAM},
    };
    // One stream serves every case, so the loop below checks that a refused message leaves no
    // counts behind for the next one.
    PStream stream;
    stream.SetLimits(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PObject x;
        EXPECT_EQ(Decode(c.bytes, x, stream), c.result);
    }
    // Each message starts afresh: five values again, and again.
    for (int i = 0; i < 3; ++i) {
        PObject x;
        EXPECT_EQ(Decode(B({0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}), x, stream), 0);
    }
}

// Decoding into a value that already holds data extends it. Arrays get the new elements appended,
// and maps have members replaced or merged key by key, down into nested maps. A value of another
// type is replaced outright.
TEST(PStreamDecoding, ReceivingIntoAnExistingValueAppendsAndMerges) {
    PObject list;
    list.asArray().push_back(Int(1));
    list.asArray().push_back(Int(2));
    PObject more;
    more.asArray().push_back(Int(3));
    ASSERT_EQ(Decode(Encode(more), list), 0);
    EXPECT_EQ(list.toString().str(), "[1, 2, 3]");

    PObject map;
    map["keep"] = "old";
    map["over"] = "old";
    map["sub"]["a"] = 1;
    PObject update;
    update["over"] = "new";
    update["sub"]["b"] = 2;
    ASSERT_EQ(Decode(Encode(update), map), 0);
    EXPECT_EQ(map.toString().str(), "{\"keep\": \"old\", \"over\": \"new\", \"sub\": {\"a\": 1, \"b\": 2}}");

    PObject text("was a string");
    ASSERT_EQ(Decode(Encode(more), text), 0);  // another type is replaced
    EXPECT_EQ(text.toString().str(), "[3]");
}

class PStreamBinary : public ::testing::Test {
protected:
    TempDir dir;
};

// The body is the ten bytes at offset 5 of src, sent behind a plain eight-byte length; the offset
// itself is not on the wire. The target has no path, so the receive creates a file under the
// default location. It records both offset and length as 10, the number of bytes now stored.
TEST_F(PStreamBinary, SendsAFileRangeAndReceivesIntoTheDefaultLocation) {
    std::string src = dir.write("src", "0123456789abcdefghij");
    std::filesystem::create_directory(dir.path() / "in");
    PObject msg;
    msg["file"] = Binary(5, 10, src);
    std::string bytes = Encode(msg);
    EXPECT_EQ(bytes,
              B({0x42, 0x10, 0x00, 0x04}) + "file" + B({0x30, 0, 0, 0, 0, 0, 0, 0, 10}) + "56789abcde" + B({0x40}));

    PStream stream;
    stream.SetDefaultRecvLocation(ustring(dir.file("in")));
    PObject got;
    ASSERT_EQ(Decode(bytes, got, stream), 0);
    const PObject::binary_type& b = got["file"].asBinary();
    EXPECT_EQ(b.offset, 10u);
    EXPECT_EQ(b.length, 10u);
    EXPECT_EQ(b.path.substr(0, dir.file("in/").size()).str(), dir.file("in/"));
    EXPECT_EQ(TempDir::read(b.path.str()), "56789abcde");
}

// A body is sent only from a regular file: a FIFO in its place fails the
// send at once instead of blocking it, and a link is not followed either
// way (a received body never lands through one).
TEST_F(PStreamBinary, BodiesComeOnlyFromRegularFilesAndNeverGoThroughALink) {
    std::string target = dir.write("target", "0123456789");
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& from : {fifo, link}) {
        SCOPED_TRACE(from);
        PObject msg;
        msg["file"] = Binary(0, 10, from);
        int ret = 0;
        Encode(msg, &ret);
        EXPECT_EQ(ret, PStream::ERR_SYS);
    }
    std::string bytes = B({0x30, 0, 0, 0, 0, 0, 0, 0, 4}) + "data";
    PObject into = Binary(0, 0, link);
    // Any negative result will do here; what matters is that the file behind the link keeps its
    // content.
    EXPECT_LT(Decode(bytes, into), 0);
    EXPECT_EQ(TempDir::read(target), "0123456789");
}

// The received binary has neither a target path nor a default location, so it is refused with
// ERR_STREAM. No file appears in the current directory, and the temporary one still holds only
// src.
TEST_F(PStreamBinary, BinaryWithNowhereToGoIsRefusedAndLeavesNoFile) {
    std::string src = dir.write("src", "payload");
    std::string bytes = Encode(Binary(0, 7, src));
    auto before = CountFiles(std::filesystem::current_path());
    PObject got;
    EXPECT_EQ(Decode(bytes, got), PStream::ERR_STREAM);
    EXPECT_TRUE(got.asBinary().path.empty());
    EXPECT_EQ(CountFiles(std::filesystem::current_path()), before);
    EXPECT_EQ(CountFiles(dir.path()), 1u);
}

// For a file shorter than its length, the header promising five bytes goes out with the three
// found, then ERR_STREAM. A missing file gets only the header and ERR_SYS.
TEST_F(PStreamBinary, ShortFileFailsAfterItsBytes) {
    std::string src = dir.write("src", "abc");
    int ret = 0;
    std::string bytes = Encode(Binary(0, 5, src), &ret);
    EXPECT_EQ(ret, PStream::ERR_STREAM);
    EXPECT_EQ(bytes, B({0x30, 0, 0, 0, 0, 0, 0, 0, 5}) + "abc");

    EXPECT_EQ(Encode(Binary(0, 5, dir.file("missing")), &ret), B({0x30, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(ret, PStream::ERR_SYS);
}

// The target's offset says where writing starts. The file is cut back to that offset and the ten
// new bytes are appended, so offset 40 leaves 50 bytes, offset 100 leaves 110, and offset 0 leaves
// 10. Afterwards offset and length both hold the new file size.
TEST_F(PStreamBinary, ReceivingIntoANamedFileResumesAtItsOffset) {
    std::string ten = B({0x30, 0, 0, 0, 0, 0, 0, 0, 10}) + "KLMNOPQRST";
    std::string hundred(100, '.');
    struct Case {
        uint64_t offset, length;
        size_t size;
        std::string head;  // what stays of the old file
    } cases[] = {
        {40, 100, 50, hundred.substr(0, 40)},  // cut back to the offset, then appended
        {100, 100, 110, hundred},              // appended
        {0, 100, 10, ""},                      // rewritten
    };
    for (const Case& c : cases) {
        std::string path = dir.write("named", hundred);
        PObject x = Binary(c.offset, c.length, path);
        ASSERT_EQ(Decode(ten, x), 0) << c.offset;
        EXPECT_EQ(x.asBinary().offset, c.size);
        EXPECT_EQ(x.asBinary().length, c.size);
        EXPECT_EQ(TempDir::read(path), c.head + "KLMNOPQRST");
    }
}

TEST_F(PStreamBinary, BrokenTransferRecordsWhatIsStoredAndCanBeResumed) {
    std::string data(300000, '\0');
    // Varied bytes make a misplaced or repeated piece show up in the final comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string src = dir.write("src", data);
    std::string full = Encode(Binary(0, data.size(), src));
    std::string path = dir.file("dst");
    PObject x = Binary(0, 0, path);

    // The sender goes away after 123457 bytes of the body.
    EXPECT_EQ(Decode(full.substr(0, 9 + 123457), x), PStream::ERR_IO);
    EXPECT_EQ(x.asBinary().offset, 123457u);
    EXPECT_EQ(x.asBinary().length, 123457u);
    EXPECT_EQ(TempDir::read(path), data.substr(0, 123457));

    // The rest, asked for from where it broke.
    std::string rest = Encode(Binary(123457, data.size() - 123457, src));
    ASSERT_EQ(Decode(rest, x), 0);
    EXPECT_EQ(x.asBinary().length, data.size());
    EXPECT_TRUE(TempDir::read(path) == data);
}

// What an observer of received bodies is shown: each body's file and
// offset, the bytes that reached the file in order, and whether it all
// arrived.
TEST_F(PStreamBinary, AnObserverSeesEveryStoredByteOfEachBody) {
    struct Seen : BodyObserver {
        std::vector<std::string> log;
        std::string bytes;
        void BodyBegins(const ustring& path, uint64_t offset, uint64_t length) override {
            log.push_back("begin " + path.str() + " " + std::to_string(offset) + " " + std::to_string(length));
        }
        void BodyBytes(const uint8_t* data, size_t length) override {
            bytes.append(reinterpret_cast<const char*>(data), length);
        }
        void BodyEnds(bool complete) override { log.push_back(complete ? "complete" : "cut"); }
    };
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 253);
    const std::string src = dir.write("src", data), small = dir.write("small", "xyz");
    PObject msg;
    msg["a"] = Binary(0, data.size(), src);
    msg["b"] = Binary(0, 3, small);
    const std::string path_a = dir.file("a"), path_b = dir.file("b");

    Seen seen;
    PStream stream;
    stream.SetBodyObserver(&seen);
    PObject got;
    got["a"] = Binary(0, 0, path_a);
    got["b"] = Binary(0, 0, path_b);
    ASSERT_EQ(Decode(Encode(msg), got, stream), 0);
    EXPECT_EQ(seen.log, (std::vector<std::string>{"begin " + path_a + " 0 300000", "complete",
                                                  "begin " + path_b + " 0 3", "complete"}));
    EXPECT_TRUE(seen.bytes == data + "xyz");

    // Cut, then continued from where it broke.
    seen = Seen{};
    PObject x = Binary(0, 0, path_a);
    const std::string full = Encode(Binary(0, data.size(), src));
    EXPECT_EQ(Decode(full.substr(0, 9 + 100001), x, stream), PStream::ERR_IO);
    ASSERT_EQ(Decode(Encode(Binary(100001, data.size() - 100001, src)), x, stream), 0);
    EXPECT_EQ(seen.log, (std::vector<std::string>{"begin " + path_a + " 0 300000", "cut",
                                                  "begin " + path_a + " 100001 199999", "complete"}));
    EXPECT_TRUE(seen.bytes == data);

    // Taken off: nothing more is shown.
    stream.SetBodyObserver(nullptr);
    seen = Seen{};
    x = Binary(0, 0, path_a);
    ASSERT_EQ(Decode(full, x, stream), 0);
    EXPECT_TRUE(seen.log.empty());
}

// The peer writes one piece of the body, then polls GetStatus from its own thread for up to five
// seconds until that piece shows as sent. Only then does it send the rest. The status names the
// body by its dotted member path and is reset to empty and zero once Recv returns.
TEST_F(PStreamBinary, StatusIsVisibleFromAnotherThreadDuringATransfer) {
    std::string head = B({0x42, 0x10, 0x00, 0x04}) + "data" + B({0x42, 0x10, 0x00, 0x04}) + "blob" +
                       B({0x30, 0, 0, 0, 0, 0, 0x03, 0x0D, 0x40});  // 200000 bytes
    SocketPair pair;
    PStream stream;
    std::atomic<bool> seen{false};
    ustring item;
    uint64_t sent = 0, size = 0;
    std::thread peer([&] {
        // One piece of the body, then a pause until the receiver shows it.
        WriteAll(pair.fd[1], head + std::string(PStream::kPieceSize, 'x'));
        for (int i = 0; i < 500 && !seen; ++i) {
            stream.GetStatus(item, sent, size);
            if (sent == PStream::kPieceSize) seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        WriteAll(pair.fd[1], std::string(200000 - PStream::kPieceSize, 'y') + B({0x40, 0x40}));
    });
    Channel ch;
    ch.Open(pair.Release(0), true);
    PObject x;
    x["data"]["blob"] = Binary(0, 0, dir.file("blob"));
    EXPECT_EQ(stream.Recv(ch, x), 0);
    peer.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(item.str(), "data.blob");
    EXPECT_EQ(size, 200000u);
    EXPECT_EQ(x["data"]["blob"].asBinary().length, 200000u);
    stream.GetStatus(item, sent, size);  // cleared at the end
    EXPECT_TRUE(item.empty());
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(size, 0u);
}

// The message cap counts every encoded byte but a file body's, and refuses
// a string by its announced length, before its bytes are waited for.
TEST_F(PStreamBinary, TheMessageCapCountsEveryByteButFileBodies) {
    std::filesystem::create_directory(dir.path() / "in");
    PStream::Limits limits;
    limits.max_message_bytes = 16;
    PStream stream;
    stream.SetLimits(limits);
    stream.SetDefaultRecvLocation(ustring(dir.file("in")));
    // The key part is five bytes and the end tag one. A string of 7 bytes with its three-byte
    // header therefore makes 16 in all, and one of 8 makes 17. LimitPassed tells a cap refusal
    // apart from malformed input, which also gives ERR_STREAM.
    const std::string key = B({0x42, 0x10, 0x00, 0x01, 'k'});
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        bool limit_passed;
    } cases[] = {
        {"sixteen bytes", key + B({0x10, 0x00, 0x07}) + "abcdefg" + B({0x40}), 0, false},
        {"seventeen bytes", key + B({0x10, 0x00, 0x08}) + "abcdefgh" + B({0x40}), PStream::ERR_STREAM, true},
        {"a body of 100000 bytes beside fourteen",
         key + B({0x30, 0, 0, 0, 0, 0, 0x01, 0x86, 0xA0}) + std::string(100000, 'b') + B({0x40}), 0, false},
        // Only three of the announced 65535 bytes ever come: the cap, not the
        // end of the input, ends the message.
        {"a string announced past the cap", B({0x10, 0xFF, 0xFF}) + "abc", PStream::ERR_STREAM, true},
        {"malformed input is no limit", B({0x00, 0x01}), PStream::ERR_STREAM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PObject x;
        EXPECT_EQ(Decode(c.bytes, x, stream), c.result);
        EXPECT_EQ(stream.LimitPassed(), c.limit_passed);
    }
}

// Under a channel deadline, a body that keeps moving is never cut, even when
// it takes longer than the deadline, while one that trickles fails once a
// piece takes longer than the piece limit.
TEST_F(PStreamBinary, ABodyOutlivesTheDeadlineWhileItMovesButNotWhenItTrickles) {
    // The steady peer sends eight pieces with a 200 ms pause after each, so the body outlasts the
    // one-second deadline yet arrives. The trickling peer sends 1000 bytes per pause and must be
    // stopped with ERR_IO within five seconds.
    constexpr size_t kBody = 8 * PStream::kPieceSize;
    const std::string head = B({0x42, 0x10, 0x00, 0x04}) + "blob" + B({0x30, 0, 0, 0, 0, 0, 0x0A, 0x00, 0x00});
    static_assert(kBody == 0x0A0000);
    struct Case {
        const char* name;
        size_t chunk;  // bytes written every 200 ms
        int result;
    } cases[] = {
        {"steady", PStream::kPieceSize, 0},
        {"trickle", 1000, PStream::ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::thread peer([&] {
            std::string out = head;
            for (size_t sent = 0; sent < kBody;) {
                size_t n = std::min(c.chunk, kBody - sent);
                out += std::string(n, 'z');
                sent += n;
                // A short or failed send means the receiver closed its end; MSG_NOSIGNAL keeps
                // that from raising SIGPIPE.
                if (send(pair.fd[1], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                    return;  // the receiver gave up
                out.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            WriteAll(pair.fd[1], B({0x40}));
        });
        PStream::Limits limits;
        limits.piece_seconds = 1;
        PStream stream;
        stream.SetLimits(limits);
        Channel ch;
        ch.Open(pair.Release(0), true);
        // The deadline is one second away, shorter than the steady body needs.
        const int64_t deadline = Channel::SteadyMs() + 1000;
        ch.SetDeadline(deadline);
        PObject x;
        x["blob"] = Binary(0, 0, dir.file(c.name));
        const int64_t start = Channel::SteadyMs();
        EXPECT_EQ(stream.Recv(ch, x), c.result);
        const int64_t took = Channel::SteadyMs() - start;
        ch.Close();  // a peer still writing sees the receiver gone
        peer.join();
        if (c.result == 0) {
            EXPECT_EQ(x["blob"].asBinary().length, kBody);
            EXPECT_GT(took, 1000) << "the body took longer than the deadline";
            // The body's time (seven pauses at least) is given back: the
            // rest of the message keeps what it had left.
            EXPECT_GE(ch.Deadline() - deadline, 7 * 200 - 10);
        } else {
            EXPECT_LT(took, 5000);
            EXPECT_LT(x["blob"].asBinary().length, kBody);
        }
    }
}

// The same for a body sent to a peer that takes it steadily, or a trickle
// at a time.
TEST_F(PStreamBinary, ABodySentOutlivesTheDeadlineWhileItMovesButNotWhenItTrickles) {
    // The peer reads fixed chunks with MSG_WAITALL and pauses 200 ms between reads, so its pace
    // sets how fast Send can move the twenty pieces.
    constexpr size_t kBody = 20 * PStream::kPieceSize;
    std::string src = dir.write("body", std::string(kBody, 's'));
    struct Case {
        const char* name;
        size_t chunk;  // bytes the peer takes every 200 ms
        int result;
    } cases[] = {
        {"steady", 2 * PStream::kPieceSize, 0},
        {"trickle", 1000, PStream::ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::atomic<size_t> taken{0};
        std::atomic<bool> sender_failed{false};
        std::thread peer([&] {
            std::string buf(c.chunk, '\0');
            while (!sender_failed) {
                ssize_t n = recv(pair.fd[1], buf.data(), buf.size(), MSG_WAITALL);
                if (n <= 0) return;  // the sender is done or gave up
                taken += static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        PStream::Limits limits;
        limits.piece_seconds = 1;
        PStream stream;
        stream.SetLimits(limits);
        Channel ch;
        ch.Open(pair.Release(0), true);
        ch.SetDeadline(Channel::SteadyMs() + 1000);
        PObject x;
        x["blob"] = Binary(0, kBody, src);
        const int64_t start = Channel::SteadyMs();
        const int sent = stream.Send(ch, x);
        EXPECT_EQ(sent, c.result);
        const int64_t took = Channel::SteadyMs() - start;
        // Not the rest of what the socket holds: the peer stops taking.
        if (sent != 0) sender_failed = true;
        ch.Close();
        peer.join();
        if (c.result == 0) {
            EXPECT_GE(taken.load(), kBody);
            EXPECT_GT(took, 1000) << "the body took longer than the deadline";
        } else {
            EXPECT_LT(took, 5000);
            EXPECT_LT(taken.load(), kBody);
        }
    }
}

// Every write to /dev/full fails with no space left. The receive must report this as ERR_DISKFULL
// and leave the recorded length at 0.
TEST_F(PStreamBinary, NoSpaceLeftIsReportedAsDiskFull) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string bytes = B({0x30, 0, 0, 0, 0, 0, 0, 0, 4}) + "data";
    PObject x = Binary(0, 0, "/dev/full");
    EXPECT_EQ(Decode(bytes, x), PStream::ERR_DISKFULL);
    EXPECT_EQ(x.asBinary().length, 0u);
}

// A levels file for the stream logger turns on trace lines that print each value indented by its
// depth. The decoded result must match the message all the same.
TEST_F(PStreamBinary, TraceLinesAtDebugLevel) {
    std::string log = dir.file("log");
    std::string levels = dir.write("levels", "stream=7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log), ustring(levels), 2), 0);
    PObject msg;
    msg["list"].asArray().push_back(Int(42));
    msg["name"] = "n";
    PObject back;
    // Touching list first creates a null member, which the received array replaces.
    back["list"];
    std::string bytes = Encode(msg);
    EXPECT_EQ(Decode(bytes, back), 0);
    Logger::Destroy();
    std::string text = TempDir::read(log);
    EXPECT_NE(text.find(" {\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"n\"\n"), std::string::npos) << text;
    EXPECT_EQ(back.toString().str(), "{\"list\": [42], \"name\": \"n\"}");
}

// The tags GetTag reports are the same bytes used throughout the encoding cases above.
TEST(PStreamMisc, VersionAndTags) {
    int major = 0, minor = 9, mini = 9;
    PStream::GetVersion(major, minor, mini);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(mini, 0);
    EXPECT_EQ(PStream::GetTag<ustring>(), 0x10);
    EXPECT_EQ(PStream::GetTag<uint64_t>(), 0x01);
    EXPECT_EQ(PStream::GetTag<PObject::binary_type>(), 0x30);
    EXPECT_EQ(PStream::GetTag<PObject::map>(), 0x42);
    EXPECT_EQ(PStream::GetTag<PObject::vector>(), 0x41);
    EXPECT_EQ(PStream::GetType<PObject::map>(), PObject::TYPE_MAP);
}

}  // namespace
