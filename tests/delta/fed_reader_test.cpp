// Bytes handed to a reader as they arrive give the hash and signature a
// reader of the stored file gives, whatever the sizes of the pieces.
#include "delta/fed_file_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "delta/simple_file_reader.h"
#include "delta_test_util.h"

using namespace tidewell::testing;

namespace {

// These are the reference outputs that each fed run is compared against.
struct Products {
    ustring hash;
    std::string signature;
};

// The data is written to a file and read in one pass with the same signature parameters (2048, 8)
// the fed reader gets. The returned hash and signature file are the reference.
Products ReadStored(TempDir& dir, const std::string& data) {
    Products p;
    SimpleFileReader reader;
    reader.setFile(ustring(dir.write("stored", data)));
    reader.setHashString(p.hash);
    reader.setSignature(ustring(dir.file("stored.sig")), 2048, 8);
    EXPECT_EQ(reader.readFile(), FileReader::SUCCESS);
    p.signature = TempDir::read(dir.file("stored.sig"));
    return p;
}

TEST(FedReader, GivesWhatReadingTheStoredFileGives) {
    // The sizes cover empty, one byte, either side of the 2048 block, and a multi-megabyte size
    // with an odd tail.
    const size_t kSizes[] = {0, 1, 2047, 2048, 2049, (5 << 20) + 1234};
    // Piece sizes, repeated: the network's, odd ones, one byte, a block.
    const std::vector<std::vector<size_t>> kPieces = {{81920}, {1, 7, 2048, 4093}, {1 << 20}, {3}};
    for (size_t size : kSizes) {
        TempDir dir;
        // The seed comes from the size, so each size gets different data.
        const std::string data = random_bytes(size, static_cast<uint32_t>(size) + 1);
        const Products stored = ReadStored(dir, data);
        for (const auto& pieces : kPieces) {
            // Only the lists starting with 1 or 3 bytes are skipped for data over 1 MiB.
            if (size > (1 << 20) && pieces.front() < 16) continue;  // slow and shown by the small sizes
            SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(pieces.front()));
            ustring hash;
            FedFileReader fed;
            fed.setMD4HashHandler(hash);
            fed.setSignatureHandler(ustring(dir.file("fed.sig")), 2048, 8);
            ASSERT_EQ(fed.Begin(), FileReader::SUCCESS);
            size_t at = 0;
            // For size 0 the loop never runs, so only Begin and Finish are called.
            for (size_t i = 0; at < data.size(); ++i) {
                // The piece list repeats, and the last piece is cut to what is left. For 2049
                // bytes with {1, 7, 2048, 4093}, the pieces are 1, 7 and 2041.
                const size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
                ASSERT_EQ(fed.Feed(reinterpret_cast<const uint8_t*>(data.data()) + at, n), FileReader::SUCCESS);
                at += n;
            }
            ASSERT_EQ(fed.Finish(), FileReader::SUCCESS);
            EXPECT_EQ(hash, stored.hash);
            EXPECT_TRUE(TempDir::read(dir.file("fed.sig")) == stored.signature);
        }
    }
}

TEST(FedReader, FailuresAndAbort) {
    TempDir dir;
    ustring hash;
    {
        FedFileReader fed;
        fed.setSignatureHandler(ustring(dir.file("no-such-folder/sig")), 2048, 8);
        // A signature file in a folder that does not exist makes Begin fail. Finish is still
        // called on the half-begun reader.
        EXPECT_EQ(fed.Begin(), FileReader::ERROR_HANDLER_CALL);
        fed.Finish();
    }
    {
        FedFileReader fed;
        EXPECT_EQ(fed.Finish(), FileReader::ERROR_HANDLER_CALL) << "nothing begun";
        // readFile on a reader with no file set is refused as an argument error.
        EXPECT_EQ(fed.readFile(), FileReader::ERROR_ARGUMENT);
    }
    int abort = 0;
    FedFileReader fed;
    fed.setAbortFlag(&abort);
    fed.setMD4HashHandler(hash);
    ASSERT_EQ(fed.Begin(), FileReader::SUCCESS);
    const uint8_t byte = 1;
    EXPECT_EQ(fed.Feed(&byte, 1), FileReader::SUCCESS);
    // The flag is looked at on each Feed: the first byte goes through, and after the flag is set
    // the next Feed aborts.
    abort = 1;
    EXPECT_EQ(fed.Feed(&byte, 1), FileReader::ERROR_ABORT);
    fed.Finish();
}

}  // namespace
