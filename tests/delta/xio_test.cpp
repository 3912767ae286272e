/*
 * These tests cover the file I/O layer. The layer has a ring buffer, buffer_t, with copy in and
 * out, a refill from a descriptor and a drain to one. It has a buffered reader and writer,
 * fd_bio_t, loaded over a descriptor, and an asynchronous append, fd_aio_t. Plain open, seek, stat
 * and read are covered too. Failures are reported on stderr with the call and the error code. The
 * ring tests check head and size after each step, and held shows the contents without taking them
 * out.
 */
#include "delta/xio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "delta/simple_file_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

using tidewell::testing::TempDir;

namespace {

// The bytes run from head to the end of storage and then wrap to the start. For capacity 8, head 4
// and size 8, first is 4: data[4..7] comes first, then data[0..3].
std::string held(buffer_t& b) {
    std::string out(b.size, '\0');
    size_t first = std::min(b.size, b.capacity - b.head);
    std::memcpy(out.data(), b.data + b.head, first);
    std::memcpy(out.data() + first, b.data, b.size - first);
    return out;
}

TEST(RingBuffer, ZeroCapacityMeans8192) {
    buffer_t b(0);
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.head, 0u);
}

// After 8 bytes in and 4 out, head is 4 and size is 4, so "ij" wraps to offsets 0 and 1.
TEST(RingBuffer, StoresAfterTheWrapAndReportsWhatFits) {
    buffer_t b(8);
    ASSERT_EQ(buffer_copy_in(b, "abcdefgh", 8), 8u);
    char out[8];
    ASSERT_EQ(buffer_copy_out(b, out, 4), 4u);
    ASSERT_EQ(buffer_copy_in(b, "ij", 2), 2u);  // offsets 0 and 1
    ASSERT_EQ(b.head, 4u);
    ASSERT_EQ(b.size, 6u);

    // Only 2 slots are free, so just "kl" is stored and the count is 2.
    EXPECT_EQ(buffer_copy_in(b, "klmno", 5), 2u);
    EXPECT_EQ(b.data[2], 'k');
    EXPECT_EQ(b.data[3], 'l');
    EXPECT_EQ(held(b), "efghijkl");

    char all[8];
    // Asking for more than is held returns the 8 held bytes, and emptying the buffer resets head
    // to 0.
    ASSERT_EQ(buffer_copy_out(b, all, 100), 8u);
    EXPECT_EQ(std::string(all, 8), "efghijkl");
    EXPECT_EQ(b.head, 0u);
    EXPECT_EQ(b.size, 0u);
}

TEST(RingBuffer, RefillMovesSplitFreeSpaceTogether) {
    TempDir dir;
    std::string path = dir.write("in", "0123456789");
    fd_t fd;
    ASSERT_EQ(fd_open_read(path, fd), 0);
    buffer_t b(8);
    buffer_copy_in(b, "abcd", 4);
    char out[8];
    buffer_copy_out(b, out, 2);  // "cd" held from head 2: the free space is split
    // "cd" sits at offsets 2 and 3 with free space both after it and before it. The refill moves
    // the data to the front, head 0, and reads 6 bytes into the rest.
    ASSERT_EQ(buffer_read_fd(b, fd), 0);
    EXPECT_EQ(b.head, 0u);
    EXPECT_EQ(held(b), "cd012345");
    buffer_copy_out(b, out, 3);  // "12345" from head 3: the free space is at the front
    ASSERT_EQ(buffer_read_fd(b, fd), 0);
    // "12345" sits at offsets 3 to 7 with free space only at 0 to 2, so head stays 3 and "678"
    // fills the front.
    EXPECT_EQ(b.head, 3u);
    EXPECT_EQ(held(b), "12345678");
    buffer_copy_out(b, out, 8);
    ASSERT_EQ(buffer_read_fd(b, fd), 0);
    EXPECT_EQ(held(b), "9");
    ASSERT_EQ(buffer_read_fd(b, fd), 0);  // end of file: nothing more
    EXPECT_EQ(b.size, 1u);
    fd_close(fd);
}

TEST(RingBuffer, WritesWrappedContentInOrder) {
    TempDir dir;
    std::string path = dir.file("out");
    fd_t fd;
    ASSERT_EQ(fd_open_write(path, fd), 0);
    buffer_t b(8);
    char scratch[8];
    // "abc" ends up at offsets 5 to 7 and "defg" at 0 to 3. The drain writes the two halves in
    // order and empties the buffer.
    buffer_copy_in(b, "xxxxxabc", 8);
    buffer_copy_out(b, scratch, 5);
    buffer_copy_in(b, "defg", 4);  // wraps
    ASSERT_EQ(buffer_write_fd(b, fd), 0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.head, 0u);
    fd_close(fd);
    EXPECT_EQ(TempDir::read(path), "abcdefg");
}

TEST(BufferedIo, ReadPastTheEndFailsAfterDeliveringWhatThereIs) {
    TempDir dir;
    std::string path = dir.write("seven", "1234567");
    fd_t fd;
    ASSERT_EQ(fd_open_read(path, fd), 0);
    fd_bio_t bio;
    // The buffer is 4 bytes, so the 7-byte file takes two refills.
    ASSERT_EQ(fd_bio_load(bio, fd, 4), 0);
    char out[10] = {};
    // All 7 bytes are copied out before the shortfall is reported as -1.
    EXPECT_EQ(fd_bio_read(bio, out, 10), -1);
    EXPECT_EQ(std::string(out, 7), "1234567");
    fd_bio_unload(bio);
    fd_close(fd);
}

TEST(BufferedIo, ReadsExactLengthsAcrossRefills) {
    TempDir dir;
    std::string content;
    // The values i*7 wrap around in a char. The reads below total 1+63+64+65+200+7+600 = 1000,
    // exactly the file.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    std::string path = dir.write("in", content);
    fd_t fd;
    ASSERT_EQ(fd_open_read(path, fd), 0);
    fd_bio_t bio;
    fd_bio_load(bio, fd, 64);
    std::string got;
    for (size_t n : {1, 63, 64, 65, 200, 7, 600}) {
        std::string part(n, '\0');
        ASSERT_EQ(fd_bio_read(bio, part.data(), n), 0) << n;
        got += part;
    }
    EXPECT_EQ(got, content);
    char c;
    EXPECT_EQ(fd_bio_read(bio, &c, 1), -1);
    fd_close(fd);
}

TEST(BufferedIo, LargeWriteFlushesBufferedBytesFirst) {
    TempDir dir;
    std::string path = dir.file("out");
    fd_t fd;
    ASSERT_EQ(fd_open_write(path, fd), 0);
    fd_bio_t bio;
    fd_bio_load(bio, fd, 8);
    ASSERT_EQ(fd_bio_write(bio, "abc", 3), 0);
    // The 10 bytes do not fit the 8-byte buffer. The output shows "abc" written before them, so
    // buffered bytes go out first.
    ASSERT_EQ(fd_bio_write(bio, "0123456789", 10), 0);
    ASSERT_EQ(fd_bio_write(bio, "xyz", 3), 0);
    ASSERT_EQ(fd_bio_flush(bio), 0);
    fd_close(fd);
    EXPECT_EQ(TempDir::read(path), "abc0123456789xyz");
}

TEST(AsyncAppend, SuccessiveAppendsKeepTheirOrder) {
    TempDir dir;
    // Opening for writing truncates the old content.
    std::string path = dir.write("out", "old content that is truncated");
    fd_t fd;
    ASSERT_EQ(fd_open_write(path, fd), 0);
    fd_aio_t aio;
    ASSERT_EQ(fd_aio_write(aio, fd, "first ", 6), 0);
    EXPECT_EQ(fd_aio_wait(aio), 6);
    ASSERT_EQ(fd_aio_write(aio, fd, "second", 6), 0);
    EXPECT_EQ(fd_aio_wait(aio), 6);
    // A wait with nothing in flight returns 0.
    EXPECT_EQ(fd_aio_wait(aio), 0);  // nothing in flight
    fd_close(fd);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(TempDir::read(path), "first second");
}

TEST(FileOps, SeekAndStat) {
    TempDir dir;
    std::string path = dir.write("in", "abcdefghij");
    fd_t fd;
    ASSERT_EQ(fd_open_read(path, fd), 0);
    uint64_t size = 0;
    ASSERT_EQ(fd_stat(fd, size), 0);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(fd_seek(fd, 7), 0);
    char out[8];
    // After seeking to 7, 3 of the 10 bytes remain, and the next read at the end returns 0.
    EXPECT_EQ(fd_read(fd, out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "hij");
    EXPECT_EQ(fd_read(fd, out, sizeof out), 0);
    fd_close(fd);
}

TEST(FileOps, FailuresReportTheCallAndErrorCode) {
    TempDir dir;
    fd_t fd;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fd_open_read(dir.file("missing"), fd), -1);
    EXPECT_EQ(fd_open_write(dir.file("no/such/folder/out"), fd), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fd_is_open(fd));
    // The message names the source file and the failing call with its errno.
    EXPECT_NE(err.find("xio.cpp ("), std::string::npos) << err;
    EXPECT_NE(err.find("open: Error Code 2"), std::string::npos) << err;
}

TEST(FileOps, FullDiskIsAFailureNamedAsSuch) {
    fd_t fd;
    // Each write to /dev/full fails with ENOSPC. The test is skipped where it cannot be opened.
    if (fd_open_write("/dev/full", fd) != 0) GTEST_SKIP() << "/dev/full is not available";
    std::string block(100000, 'x');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fd_write(fd, block.data(), block.size()), -1);
    fd_bio_t bio;
    fd_bio_load(bio, fd, 16);
    // 3 bytes fit the 16-byte buffer, so the failure shows only at the flush.
    EXPECT_EQ(fd_bio_write(bio, "abc", 3), 0);  // buffered
    EXPECT_EQ(fd_bio_flush(bio), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    fd_close(fd);
    EXPECT_NE(err.find("disk full"), std::string::npos) << err;
}

}  // namespace

// Only regular files are read: a FIFO is refused at once (no waiting for a
// writer), a link is not followed, a device is refused; the readers built
// on fd_open_read give up the same way.
TEST(FileOpen, ReadsOnlyRegularFilesNeverThroughALinkAndNeverWaitsOnAFifo) {
    tidewell::testing::TempDir dir;
    const std::string target = dir.write("target", "secret");
    const std::string fifo = dir.file("fifo");
    // A plain open for reading of a FIFO with no writer would block.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool opens;
    };
    // Only the regular target opens, and it reads its 6 bytes. The FIFO, the link to that same
    // file and /dev/zero are refused. SimpleFileReader gives the same answer for each path.
    for (const Case& c : std::vector<Case>{{target, true}, {fifo, false}, {link, false}, {"/dev/zero", false}}) {
        SCOPED_TRACE(c.path);
        fd_t fd;
        EXPECT_EQ(fd_open_read(ustring(c.path), fd) == 0, c.opens);
        if (fd_is_open(fd)) {
            char buf[16];
            EXPECT_EQ(fd_read(fd, buf, sizeof buf), 6);
            fd_close(fd);
        }
        ustring hash;
        SimpleFileReader reader;
        reader.setFile(ustring(c.path));
        reader.setHashString(hash);
        EXPECT_EQ(reader.readFile() == FileReader::SUCCESS, c.opens);
    }
}
