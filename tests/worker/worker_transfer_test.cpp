// Downloads and uploads against a real tidewell-server: whole files and
// patches both ways, the server's time placed, nothing left in the working
// directory.
#include <gtest/gtest.h>

#include "delta/simple_file_reader.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

std::string ReadFile(const std::string& path) {
    return TempDir::read(path);
}

class TransferTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        StartServer();
    }

    // Uploads `path` of A as it is on disk, then pulls the change into B and
    // downloads it there; both records must name the same version.
    void UploadThenDownload(TestWorker& w, const std::string& path) {
        events.PushLocalEvent(LocalEvent(A, path));
        ASSERT_TRUE(Settle(w)) << path;
        ASSERT_EQ(Last().result, 0) << path;
        b_sync = Pull(B, b_sync);
        ASSERT_TRUE(Settle(w)) << path;
        ASSERT_EQ(Last().result, 0) << path;
        a_sync = Pull(A, a_sync);  // A's own change comes back as an echo
        ASSERT_TRUE(Settle(w)) << path;
    }
    void UploadFromBThenDownloadToA(TestWorker& w, const std::string& path) {
        events.PushLocalEvent(LocalEvent(B, path));
        ASSERT_TRUE(Settle(w)) << path;
        ASSERT_EQ(Last().result, 0) << path;
        a_sync = Pull(A, a_sync);
        ASSERT_TRUE(Settle(w)) << path;
        ASSERT_EQ(Last().result, 0) << path;
        b_sync = Pull(B, b_sync);
        ASSERT_TRUE(Settle(w)) << path;
    }

    void ExpectSame(const std::string& path, const std::string& bytes, uint32_t mtime) {
        for (const Side* side : {&A, &B}) {
            SCOPED_TRACE(side->local + path);
            EXPECT_EQ(fs::file_size(side->Path(path)), bytes.size());
            EXPECT_TRUE(ReadFile(side->Path(path)) == bytes);
            EXPECT_EQ(MtimeOf(side->Path(path)), mtime);
            DBFileInfo r = side->Record(path);
            EXPECT_GT(r.syncID, 0u);
            EXPECT_EQ(r.fileSize, bytes.size());
            EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(bytes));
            EXPECT_EQ(r.fileModTime, mtime);
            // However it was made (in the pass that read, patched or
            // received the file), the signature is the file's own.
            const std::string made_again = side->Path("/../signature-check");
            SimpleFileReader reader;
            reader.setFile(ustring(side->Path(path)));
            reader.setSignature(ustring(made_again), 2048, 8);
            ASSERT_EQ(reader.readFile(), FileReader::SUCCESS);
            EXPECT_TRUE(ReadFile(r.signaturePath.str()) == ReadFile(made_again));
            fs::remove(made_again);
            EXPECT_TRUE(side->WorkingFiles().empty()) << side->WorkingFiles().front();
        }
        EXPECT_EQ(A.Record(path).syncID, B.Record(path).syncID);
        const std::string listed = ServerTree()[path];
        EXPECT_NE(listed.find(Md4Hex(bytes)), std::string::npos) << listed;
    }

    uint64_t a_sync = 0;
    uint64_t b_sync = 0;
};

TEST_F(TransferTest, WholeFilesAndPatchesBothWays) {
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    const std::vector<size_t> sizes = {0, 1, 2047, 2048, 2049, 524288, 524289, 20u << 20};
    uint32_t mtime = 1600000000;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string path = "/dir/f" + std::to_string(size);
        std::string bytes = Content(size, static_cast<uint32_t>(size) + 1);
        WriteFile(A.Path(path), bytes);
        SetMtime(A.Path(path), ++mtime);
        const size_t digested = log.count("hash and signature made as the file arrived");
        UploadThenDownload(w, path);
        ExpectSame(path, bytes, mtime);
        // B did not read the new file again to verify and sign it.
        EXPECT_EQ(log.count("hash and signature made as the file arrived"), digested + 1);

        // An edit on A travels as a delta and arrives as a patch on B.
        if (size > 0) {
            for (size_t i = 0; i < std::min<size_t>(16, size); ++i) bytes[(size / 2 + i) % size] ^= 0x5a;
        } else {
            bytes = "now something";
        }
        const size_t deltas = log.count("PrepareFileBlock: prepare delta file");
        const size_t patches = log.count("PrepareDownloadFile: download patch file");
        WriteFile(A.Path(path), bytes);
        SetMtime(A.Path(path), ++mtime);
        UploadThenDownload(w, path);
        ExpectSame(path, bytes, mtime);
        // The server sends a patch only when it is smaller than the file.
        if (size > 0) {
            EXPECT_EQ(log.count("PrepareFileBlock: prepare delta file"), deltas + 1);
        }
        if (size >= 524288) {
            EXPECT_EQ(log.count("PrepareDownloadFile: download patch file"), patches + 1);
        }

        // And back from B to A.
        bytes += "tail";
        const size_t deltas_b = log.count("PrepareFileBlock: prepare delta file");
        const size_t patches_b = log.count("PrepareDownloadFile: download patch file");
        WriteFile(B.Path(path), bytes);
        SetMtime(B.Path(path), ++mtime);
        UploadFromBThenDownloadToA(w, path);
        ExpectSame(path, bytes, mtime);
        EXPECT_EQ(log.count("PrepareFileBlock: prepare delta file"), deltas_b + 1);
        if (size >= 524288) {
            EXPECT_EQ(log.count("PrepareDownloadFile: download patch file"), patches_b + 1);
        }
    }
}

}  // namespace
}  // namespace tidewell::testing
