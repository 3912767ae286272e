// Transfers: the dry run that finds content already held, resumable
// uploads and downloads cut at random offsets and continued under their
// token, patches against kept versions in both directions, and the blobs
// that old versions keep.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "delta/delta_file_reader.h"
#include "delta/simple_file_reader.h"
#include "server_fixture.h"

namespace tidewell::server_test {
namespace {

// Helpers for resumable transfers built on ServerTest: dry runs, token status, continuing from the
// offset the server holds, and building signatures, deltas and patches with the delta library so
// that bytes served can be checked.
class Transfers : public ServerTest {
protected:
    // The daemon's dry run: the request without its data, as "upload".
    PObject DryRun(SyncClient& c, const std::string& path, const std::string& bytes, uint64_t base = 0) {
        // The dry run carries no token, and its data member is removed below, so only size, hash
        // and path reach the server.
        PObject m = ResumeMembers(path, bytes, File(bytes), bytes.size(), "", base);
        m["file"].asMap().erase("data");
        m["dry_run"] = true;
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_EVT_RECV_4, "upload", m, answer), 0);
        return answer;
    }

    PObject Status(SyncClient& c, const std::string& token) {
        PObject m = Members();
        m["_resume_token"] = ustring(token);
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_RESUME_TRANSFER, "resume_get_status", m, answer), 0);
        return answer;
    }

    // The rest of an upload from the offset the server holds, as the
    // daemon continues a cached one.
    PObject Continue(SyncClient& c, PObject members, const std::string& token) {
        // Held is the number of body bytes the server has kept under the token.
        uint64_t held = Status(c, token)["file"]["offset"].asInteger();
        PObject::binary_type& data = members["file"]["data"].asBinary();
        // Example: for a 3 MiB body (3145728 bytes) with 1000000 held, the window becomes offset
        // 1000000 and length 2145728. This assumes the members passed in still cover the whole
        // body from offset 0.
        data.offset += held;
        data.length -= held;
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_RESUME_TRANSFER, "resume_upload", members, answer), 0);
        return answer;
    }

    std::string DownloadWhole(SyncClient& c, const std::string& path, uint64_t base, PObject& answer) {
        // Each call takes a new token and a new file, so the download always starts at offset 0
        // against `base`.
        std::string into = dir_.file("download-" + std::to_string(++files_));
        EXPECT_EQ(Download(c, path, base, Token(c), 0, into, answer), 0);
        return testing::TempDir::read(into);
    }

    size_t Blobs() {
        size_t n = 0;
        // Counts every entry in the view's content folder. directory_iterator throws if the folder
        // does not exist.
        for (auto& e : std::filesystem::directory_iterator(root_ + "/views/1/content")) {
            (void)e;
            ++n;
        }
        return n;
    }

    static std::string Signature(const std::string& basis, const std::string& out) {
        SimpleFileReader reader;
        reader.setFile(ustring(basis));
        // Writes the signature of `basis` to `out` and returns that path, so the result can be
        // passed straight to Delta.
        reader.setSignature(ustring(out), 2048, 8);
        EXPECT_EQ(reader.readFile(), 0);
        return out;
    }
    static std::string Delta(const std::string& file, const std::string& signature, const std::string& out) {
        SimpleFileReader reader;
        reader.setFile(ustring(file));
        reader.setDelta(ustring(out), ustring(signature));
        EXPECT_EQ(reader.readFile(), 0);
        return out;
    }
    static std::string Patch(const std::string& basis, const std::string& patch, const std::string& out) {
        DeltaFileReader reader;
        ustring hash;
        reader.setFile(ustring(patch), ustring(basis));
        reader.setNewFile(ustring(out));
        reader.setHashString(hash);
        EXPECT_EQ(reader.readFile(), 0);
        // A patch that ends early can still give some bytes; isComplete also checks that the whole
        // patch was applied.
        EXPECT_TRUE(reader.isComplete());
        return testing::TempDir::read(out);
    }

    // A patch from `basis` that replaces `length` bytes at `at` with
    // `with`, written as no delta pass would write it (copies that start
    // and end anywhere, not on blocks), so that a download tells a patch
    // served as uploaded from one built again.
    static std::string HandPatch(const std::string& basis, size_t at, const std::string& with) {
        // The bytes after the fixed header are: a copy of the basis before `at`, a literal holding
        // `with`, a copy of the rest, and a closing zero byte. Example: for a 1048576-byte basis,
        // at 400001 and 3000 bytes, the patch copies (0, 400001), adds the 3000-byte literal, and
        // copies (403001, 645575).
        std::string p("rs\x02\x36", 4);
        auto be = [&](uint64_t v, int width) {
            for (int i = width - 1; i >= 0; --i) p += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        auto copy = [&](uint64_t offset, uint64_t length) {
            // Offsets and lengths are written in 4 bytes, so the basis must be under 4 GiB; the
            // literal's length is written in 2 bytes, so `with` must be shorter than 65536 bytes.
            p += static_cast<char>(69 + 4 * 2 + 2);  // 4-byte offset, 4-byte length
            be(offset, 4);
            be(length, 4);
        };
        copy(0, at);
        p += static_cast<char>(66);  // literal with a 2-byte length
        be(with.size(), 2);
        p += with;
        // This assumes at + with.size() <= basis.size(); otherwise the unsigned subtraction wraps
        // around.
        copy(at + with.size(), basis.size() - at - with.size());
        p += '\0';
        // The patch is 26 bytes longer than `with`: 4 for the header, 9 for each copy, 3 before
        // the literal and 1 at the end.
        return p;
    }
    static std::string Edited(std::string bytes, size_t at, const std::string& with) {
        // The same number of bytes is overwritten as is written, so the length stays the same
        // whenever the edit lies inside the string.
        return bytes.replace(at, with.size(), with);
    }
    // A resumable upload of the whole of `bytes`.
    PObject UploadWhole(SyncClient& c, const std::string& path, const std::string& bytes, uint64_t base = 0) {
        // Takes a new token for each upload, and fails the test if the answer holds an error.
        PObject m = ResumeMembers(path, bytes, File(bytes), bytes.size(), Token(c), base);
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
        EXPECT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        return answer;
    }
    // An upload of `bytes` as the patch `patch` against version `base`.
    PObject UploadPatch(SyncClient& c, const std::string& path, const std::string& bytes, const std::string& patch,
                        uint64_t base) {
        // The body is the patch file and its length is patch.size(), while size and hash are those
        // of the resulting `bytes`.
        PObject m = ResumeMembers(path, bytes, File(patch), patch.size(), Token(c), base, true);
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
        EXPECT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        return answer;
    }
    // The payload of a download of `path` against `base`, which must be a
    // patch that gives `expected` from `basis`.
    std::string PatchDownload(SyncClient& c, const std::string& path, uint64_t base, const std::string& basis,
                              const std::string& expected) {
        // The raw patch bytes are returned as well as checked by applying them, so callers can
        // tell a patch served exactly as uploaded from one the server built again.
        std::string into = dir_.file("download-" + std::to_string(++files_));
        PObject answer;
        EXPECT_EQ(Download(c, path, base, Token(c), 0, into, answer), 0);
        EXPECT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        EXPECT_TRUE(answer["file"]["is_delta"].asBool());
        EXPECT_EQ(Patch(File(basis), into, dir_.file("patched-" + std::to_string(++files_))), expected);
        return testing::TempDir::read(into);
    }

    // A fixed seed makes the random cut offsets the same on every run; the rounds draw from it one
    // after another.
    std::mt19937 random_{20240611};
};

TEST_F(Transfers, DryRunFindsHeldContentAndChangesNothing) {
    auto c = Client();
    const std::string held = Content(300000, 7);
    PObject first = UploadFile(*c, "/a", held);
    ASSERT_FALSE(first.hasMember("error"));
    // `last` is the history point after the one real upload; the dry runs below must not move it.
    uint64_t last = Pull(*c, 0)["next_sync_id"].asInteger();

    PObject found = DryRun(*c, "/b", held);
    EXPECT_FALSE(found.hasMember("error"));
    EXPECT_EQ(found["file"]["file_id"].asInteger(), first["file"]["file_id"].asInteger());
    // Content that the server does not hold comes back with file_id 0.
    EXPECT_EQ(DryRun(*c, "/b", Content(300000, 8))["file"]["file_id"].asInteger(), 0u);
    // A dry run for /a with base 0, where /a already exists, gets the refusal code that a real
    // upload would get.
    EXPECT_EQ(Code(DryRun(*c, "/a", Content(10, 9))), 24576u);  // it tells the refusal the upload would get
    EXPECT_EQ(Pull(*c, 0)["next_sync_id"].asInteger(), last);
    EXPECT_EQ(Ls().size(), 1u);

    // The daemon then sends a reference instead of the bytes.
    std::string token = Token(*c);
    // The data path and length are given as empty and then the member is removed; the reference to
    // file_id stands in for the body.
    PObject m = ResumeMembers("/b", held, "", 0, token);
    m["file"].asMap().erase("data");
    m["file"]["refer"] = true;
    m["file"]["file_id"] = found["file"]["file_id"].asInteger();
    PObject answer;
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_EQ(answer["file"]["file_id"].asInteger(), first["file"]["file_id"].asInteger());
    PObject got;
    EXPECT_EQ(DownloadWhole(*c, "/b", 0, got), held);
    // The second path shares the first one's blob, so the content is stored once.
    EXPECT_EQ(Blobs(), 1u);
    // A reference to content the server does not hold is refused.
    m["path"] = "/c";
    m["file"]["file_id"] = uint64_t{999};
    m["_resume_token"] = ustring(Token(*c));
    answer.clear();
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    EXPECT_EQ(Code(answer), 36864u);
}

TEST_F(Transfers, UploadResumesAfterCutsAtRandomOffsets) {
    const std::string bytes = Content(3 << 20, 11);
    const std::string file = File(bytes);
    for (int round = 0; round < 3; ++round) {
        std::string path = "/big" + std::to_string(round);
        // The cut always lands inside the body: at least 200 bytes in and at least 1000 bytes
        // before its end.
        uint64_t cut = std::uniform_int_distribution<uint64_t>(200, bytes.size() - 1000)(random_);
        SCOPED_TRACE("cut after " + std::to_string(cut));
        Faults("cut-request action=resume_upload after=" + std::to_string(cut) + " once\n");
        auto c = Client();
        std::string token = Token(*c);
        PObject m = ResumeMembers(path, bytes, file, bytes.size(), token);
        PObject answer;
        // A cut request fails in Run itself instead of producing an error answer; the connection
        // is then lost, so `again` is a new client.
        EXPECT_NE(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
        EXPECT_EQ(Ls().count(path), 0u);  // nothing half-committed

        auto again = Client();
        // The server holds only body bytes, so what it holds is less than the cut and short of it
        // by at most the request's header and members.
        uint64_t held = Status(*again, token)["file"]["offset"].asInteger();
        EXPECT_LT(held, cut);
        EXPECT_GT(held + 300, cut);  // all but the header and the members before the body
        // Continue sends the rest from `held` under the same token, on the new connection.
        answer = Continue(*again, m, token);
        ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        auto ls = Ls();
        EXPECT_EQ(ls[path].hash, Md4Hex(bytes));
        EXPECT_EQ(ls[path].size, bytes.size());
        PObject got;
        EXPECT_EQ(Md4Hex(DownloadWhole(*again, path, 0, got)), Md4Hex(bytes));
    }
}

TEST_F(Transfers, UploadResumesAcrossSeveralCutsAndIncompleteRequests) {
    const std::string bytes = Content(2 << 20, 12);
    const std::string file = File(bytes);
    auto c = Client();
    std::string token = Token(*c);
    PObject m = ResumeMembers("/multi", bytes, file, bytes.size(), token);
    // Each round resumes from what the earlier cuts left and is then cut again, so the token's
    // file grows over several requests.
    for (uint64_t cut : {300000u, 900000u}) {
        Faults("cut-request action=resume_upload after=" + std::to_string(cut) + " once\n");
        auto k = Client();
        PObject rest = m;
        uint64_t held = Status(*k, token)["file"]["offset"].asInteger();
        // The window is set by hand here because `m` always covers the whole body from 0.
        rest["file"]["data"].asBinary().offset = held;
        rest["file"]["data"].asBinary().length = bytes.size() - held;
        PObject answer;
        EXPECT_NE(k->Run(SCMD_RESUME_TRANSFER, "resume_upload", rest, answer), 0);
    }
    // Clearing the rules stops any later request from being cut.
    Faults("");
    // A request that sends less than the file: refused, and what it sent is kept.
    auto k = Client();
    uint64_t held = Status(*k, token)["file"]["offset"].asInteger();
    PObject shorter = m;
    PObject::binary_type& data = shorter["file"]["data"].asBinary();
    data.offset = held;
    data.length = 1000;
    PObject answer;
    // The request is complete on the wire but its body stops 1000 bytes past `held`, so the server
    // can answer it instead of losing the connection.
    ASSERT_EQ(k->Run(SCMD_RESUME_TRANSFER, "resume_upload", shorter, answer), 0);
    EXPECT_EQ(Code(answer), 36864u);
    // The 1000 bytes sent are kept even though the request was refused, and Continue picks up
    // after them.
    EXPECT_EQ(Status(*k, token)["file"]["offset"].asInteger(), held + 1000);
    answer = Continue(*k, m, token);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_EQ(Ls()["/multi"].hash, Md4Hex(bytes));
}

TEST_F(Transfers, WrongBytesRestartTheToken) {
    const std::string bytes = Content(1 << 20, 13);
    std::string wrong = bytes;
    // One flipped bit at byte 500000 keeps the size the same, so the body can only be refused by
    // its hash.
    wrong[500000] ^= 1;
    auto c = Client();
    std::string token = Token(*c);
    PObject m = ResumeMembers("/w", bytes, File(wrong), wrong.size(), token);
    PObject answer;
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    EXPECT_EQ(Code(answer), 36864u);
    // A mismatch empties the token back to offset 0 instead of keeping the wrong bytes.
    EXPECT_EQ(Status(*c, token)["file"]["offset"].asInteger(), 0u);
    EXPECT_EQ(Ls().count("/w"), 0u);
    // The same token then takes the right bytes.
    m["file"]["data"] = PObject::binary_type{0, bytes.size(), ustring(File(bytes))};
    answer.clear();
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    EXPECT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    // A token is for one path.
    m["path"] = "/elsewhere";
    answer.clear();
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    EXPECT_EQ(Code(answer), 45057u);
    // Without any token, a resume_upload gets yet another code.
    m.asMap().erase("_resume_token");
    answer.clear();
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    EXPECT_EQ(Code(answer), 20480u);
}

TEST_F(Transfers, ACommittedTokenAnswersTheSameResultAgain) {
    const std::string bytes = Content(1 << 20, 14);
    auto c = Client();
    std::string token = Token(*c);
    PObject m = ResumeMembers("/once", bytes, File(bytes), bytes.size(), token);
    // The request reaches the server whole, and only 10 bytes of the answer get through.
    Faults("cut-answer action=resume_upload after=10 once\n");
    PObject answer;
    EXPECT_NE(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);  // committed, but the answer is lost
    auto ls = Ls();
    ASSERT_EQ(ls.count("/once"), 1u);

    auto again = Client();
    // The token reports the full body as held, so Continue sends a window of length zero.
    EXPECT_EQ(Status(*again, token)["file"]["offset"].asInteger(), bytes.size());
    answer = Continue(*again, m, token);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    // The repeated answer names the version already committed, and Ls shows that no second version
    // was made.
    EXPECT_EQ(answer["sync_id"].asInteger(), ls["/once"].sync_id);
    EXPECT_EQ(Ls()["/once"].sync_id, ls["/once"].sync_id);
}

TEST_F(Transfers, ARetryWaitsForTheTokenItsPredecessorStillHolds) {
    // The first connection stops in the middle of its body and lingers; the
    // client is already back on a second one and asks how far it got.
    const std::string bytes = Content(2 << 20, 15);
    auto first = Client();
    std::string token = Token(*first);
    PObject m = ResumeMembers("/held", bytes, File(bytes), bytes.size(), token);
    // The whole request is encoded first so that exactly half of its bytes can be sent, which
    // leaves the server in the middle of the body.
    std::string encoded = Encode(SCMD_RESUME_TRANSFER, "resume_upload", m);
    SendRaw(*first, encoded.substr(0, encoded.size() / 2));
    // The server's partial file for this token; it holds bytes once the server has started writing
    // the body.
    const std::string part = root_ + "/views/1/uploads/" + token;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    // Waits up to 30 seconds for the first body bytes to reach the partial file, so the retry
    // below starts while the first connection still owns the token.
    while ((!std::filesystem::exists(part, ec) || std::filesystem::file_size(part, ec) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The old connection goes away a while after the retry has started.
    std::thread leave([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        first->Close();
    });
    auto retry = Client();
    PObject status = Status(*retry, token);
    leave.join();
    // Status answers without an error once the first connection has let go of the token, and the
    // bytes that connection received are counted.
    ASSERT_FALSE(status.hasMember("error")) << status.toString().c_str();
    uint64_t held = status["file"]["offset"].asInteger();
    EXPECT_GT(held, 0u);
    PObject answer = Continue(*retry, m, token);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_EQ(Ls()["/held"].hash, Md4Hex(bytes));
}

TEST_F(Transfers, DownloadResumesAfterCutsAtRandomOffsets) {
    const std::string bytes = Content(3 << 20, 21);
    auto c = Client();
    std::string token = Token(*c);
    PObject m = ResumeMembers("/big", bytes, File(bytes), bytes.size(), token);
    PObject answer;
    ASSERT_EQ(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    ASSERT_FALSE(answer.hasMember("error"));
    const uint64_t version = answer["sync_id"].asInteger();

    for (int round = 0; round < 3; ++round) {
        // A cut can fall anywhere in the answer from byte 300 to its very end; `partial` is still
        // checked to be short of the whole file.
        uint64_t cut = std::uniform_int_distribution<uint64_t>(300, bytes.size())(random_);
        SCOPED_TRACE("cut after " + std::to_string(cut));
        Faults("cut-answer action=resume_download after=" + std::to_string(cut) + " once\n");
        auto k = Client();
        std::string download_token = Token(*k);
        std::string into = dir_.file("partial-" + std::to_string(round));
        PObject got;
        EXPECT_NE(Download(*k, "/big", 0, download_token, 0, into, got), 0);
        // The bytes written before the cut become the offset of the resumed request, which appends
        // to the same file.
        uint64_t partial = std::filesystem::file_size(into);
        EXPECT_LT(partial, bytes.size());
        if (round == 2) {
            // The item changes meanwhile: the resumed download still gets the
            // rest of the version it started.
            auto writer = Client();
            std::string token2 = Token(*writer);
            std::string v2 = Content(2 << 20, 22);
            // The new version is uploaded on top of `version` through its own token; the download
            // token still refers to the version it started with.
            PObject n = ResumeMembers("/big", v2, File(v2), v2.size(), token2, version);
            PObject a;
            ASSERT_EQ(writer->Run(SCMD_RESUME_TRANSFER, "resume_upload", n, a), 0);
            ASSERT_FALSE(a.hasMember("error")) << a.toString().c_str();
        }
        auto resumed = Client();
        ASSERT_EQ(Download(*resumed, "/big", 0, download_token, partial, into, got), 0);
        ASSERT_FALSE(got.hasMember("error")) << got.toString().c_str();
        // The resumed answer still names the first version, and its hash and bytes are those of
        // `bytes`, not v2.
        EXPECT_EQ(got["sync_id"].asInteger(), version);
        EXPECT_EQ(got["file"]["hash"].asString().str(), Md4Hex(bytes));
        EXPECT_EQ(Md4Hex(testing::TempDir::read(into)), Md4Hex(bytes));
    }
}

TEST_F(Transfers, PatchesAgainstKeptVersionsAndWholeFilesOtherwise) {
    auto c = Client();
    std::string v1 = Content(200000, 31);
    std::string v2 = v1;
    // v2 differs in 5 bytes at 100000 and has 4 bytes appended, so it is 200004 bytes long.
    v2.replace(100000, 5, "PATCH");
    v2 += "tail";
    uint64_t s1 = UploadFile(*c, "/p", v1)["sync_id"].asInteger();
    uint64_t s2 = UploadFile(*c, "/p", v2, s1)["sync_id"].asInteger();
    ASSERT_GT(s2, s1);

    // Against the kept version: a patch, much smaller than the file.
    std::string into = dir_.file("patch");
    PObject answer;
    ASSERT_EQ(Download(*c, "/p", s1, Token(*c), 0, into, answer), 0);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_TRUE(answer["file"]["is_delta"].asBool());
    EXPECT_FALSE(answer["file"]["refer"].asBool());
    EXPECT_EQ(answer["sync_id"].asInteger(), s2);
    EXPECT_EQ(answer["file"]["hash"].asString().str(), Md4Hex(v2));
    // The patch has to be under a quarter of the file, which is 50001 bytes here.
    EXPECT_LT(std::filesystem::file_size(into), v2.size() / 4);
    EXPECT_EQ(Patch(File(v1), into, dir_.file("patched")), v2);

    // From nothing: the whole file.
    PObject whole;
    EXPECT_EQ(DownloadWhole(*c, "/p", 0, whole), v2);
    EXPECT_FALSE(whole["file"]["is_delta"].asBool());
    // The current version: nothing to send.
    PObject same;
    into = dir_.file("same");
    ASSERT_EQ(Download(*c, "/p", s2, Token(*c), 0, into, same), 0);
    EXPECT_TRUE(same["file"]["refer"].asBool());
    EXPECT_EQ(same["sync_id"].asInteger(), s2);
    // A base that is already current gets "refer" set and no body at all, so the target file is
    // never created.
    EXPECT_FALSE(std::filesystem::exists(into));

    // A base that has fallen out of the kept versions: the whole file.
    uint64_t s = s2;
    std::string last;
    // Three more versions follow s2; afterwards s1 gets the whole file while s2 still gets a
    // patch.
    for (int i = 0; i < 3; ++i) {
        last = v2 + std::to_string(i);
        s = UploadFile(*c, "/p", last, s)["sync_id"].asInteger();
    }
    PObject old;
    EXPECT_EQ(DownloadWhole(*c, "/p", s1, old), last);
    EXPECT_FALSE(old["file"]["is_delta"].asBool());
    PObject kept;
    into = dir_.file("kept");
    ASSERT_EQ(Download(*c, "/p", s2, Token(*c), 0, into, kept), 0);
    EXPECT_TRUE(kept["file"]["is_delta"].asBool());
    EXPECT_EQ(Patch(File(v2), into, dir_.file("patched2")), last);

    // A patch download cut and resumed gets the same patch.
    std::string token = Token(*c);
    // The cut falls 300 bytes into the answer, and the second client resumes from whatever was
    // written to `into`.
    Faults("cut-answer action=resume_download after=300 once\n");
    into = dir_.file("cut-patch");
    PObject cut;
    EXPECT_NE(Download(*c, "/p", s2, token, 0, into, cut), 0);
    auto k = Client();
    uint64_t partial = std::filesystem::file_size(into);
    ASSERT_EQ(Download(*k, "/p", s2, token, partial, into, cut), 0);
    ASSERT_FALSE(cut.hasMember("error")) << cut.toString().c_str();
    EXPECT_TRUE(cut["file"]["is_delta"].asBool());
    // Applied to v2, the resumed patch still gives the latest content.
    EXPECT_EQ(Patch(File(v2), into, dir_.file("patched3")), last);
}

TEST_F(Transfers, AnUploadedPatchIsServedAsItCameFromItsOwnBase) {
    auto c = Client();
    const std::string v1 = Content(1 << 20, 71);
    const std::string edit1(3000, 'a'), edit2(3000, 'b');
    // The edits start at odd offsets, so a patch built by the server's own delta pass would not
    // copy the same ranges as HandPatch does.
    const std::string v2 = Edited(v1, 400001, edit1), v3 = Edited(v2, 700003, edit2);
    const std::string p12 = HandPatch(v1, 400001, edit1), p23 = HandPatch(v2, 700003, edit2);
    const uint64_t s1 = UploadWhole(*c, "/f", v1)["sync_id"].asInteger();
    PObject second = UploadPatch(*c, "/f", v2, p12, s1);
    const uint64_t s2 = second["sync_id"].asInteger();
    ASSERT_GT(s2, s1);
    // The new blob's signature came out of the pass that applied the patch,
    // before anything asked for it: the same bytes as one made from the
    // file afterwards.
    const std::string blob = std::to_string(second["file"]["file_id"].asInteger());
    // The signature file is named after the new blob's file_id and exists right after the upload,
    // before any download asked for it.
    const std::string signature = root_ + "/views/1/signatures/" + blob;
    ASSERT_TRUE(std::filesystem::exists(signature));
    EXPECT_EQ(testing::TempDir::read(signature), testing::TempDir::read(Signature(File(v2), dir_.file("sig"))));

    // The very bytes uploaded: the answer's body is the patch's size.
    EXPECT_EQ(PatchDownload(*c, "/f", s1, v1, v2), p12);

    const uint64_t s3 = UploadPatch(*c, "/f", v3, p23, s2)["sync_id"].asInteger();
    ASSERT_GT(s3, s2);
    struct Case {
        const char* name;
        uint64_t base;
        const std::string& basis;
        bool as_uploaded;
    };
    // The kept patch is still used after it has been served once, as the third case shows; an
    // older base gets a patch the server builds, which still applies.
    const Case cases[] = {
        {"the base the patch was made against", s2, v2, true},
        {"an older kept base: built", s1, v1, false},
        {"the base again", s2, v2, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(PatchDownload(*c, "/f", k.base, k.basis, v3) == p23, k.as_uploaded);
    }

    // A restart empties the shelf: built again, still right.
    EXPECT_EQ(server_->Stop(), 0);
    StartServer();
    c = Client();
    // After the restart the patch is built again, so its bytes differ from p23 while it still
    // gives v3.
    EXPECT_NE(PatchDownload(*c, "/f", s2, v2, v3), p23);

    // A whole upload brings no patch: built.
    const std::string v4 = Edited(v3, 5, "whole");
    const uint64_t s4 = UploadWhole(*c, "/f", v4, s3)["sync_id"].asInteger();
    ASSERT_GT(s4, s3);
    // A whole upload leaves no patch to keep, so the one served is built, not the hand-written
    // one.
    EXPECT_NE(PatchDownload(*c, "/f", s3, v3, v4), HandPatch(v3, 5, "whole"));
}

TEST_F(Transfers, AKeptPatchDownloadResumesAfterACut) {
    auto c = Client();
    const std::string v1 = Content(1 << 20, 72), edit(20000, 'e');
    const std::string v2 = Edited(v1, 300007, edit), patch = HandPatch(v1, 300007, edit);
    const uint64_t s1 = UploadWhole(*c, "/r", v1)["sync_id"].asInteger();
    ASSERT_GT(UploadPatch(*c, "/r", v2, patch, s1)["sync_id"].asInteger(), s1);

    const std::string token = Token(*c);
    // The answer is cut 5000 bytes in, inside the roughly 20026-byte patch.
    Faults("cut-answer action=resume_download after=5000 once\n");
    const std::string into = dir_.file("cut-kept");
    PObject answer;
    EXPECT_NE(Download(*c, "/r", s1, token, 0, into, answer), 0);
    const uint64_t partial = std::filesystem::file_size(into);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, patch.size());
    // The item changes and its blobs go meanwhile: the token holds its copy.
    auto k = Client();
    const uint64_t s2 = Ls()["/r"].sync_id;
    // Removing the item deletes its kept patch, which the next line checks.
    ASSERT_FALSE(Remove(*k, "/r", s2, s2).hasMember("error"));
    ASSERT_TRUE(std::filesystem::is_empty(root_ + "/views/1/patches")) << "the shelf still holds it";
    // The resumed download still finishes with the exact patch bytes, served from the copy the
    // token holds.
    ASSERT_EQ(Download(*k, "/r", s1, token, partial, into, answer), 0);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_TRUE(answer["file"]["is_delta"].asBool());
    EXPECT_EQ(testing::TempDir::read(into), patch);
}

TEST_F(Transfers, TheNonResumableDownloadForm) {
    // Command 24 carries no token: the same answers, nothing kept after.
    auto c = Client();
    std::string v1 = Content(300000, 51), v2 = v1 + "more";
    uint64_t s1 = UploadFile(*c, "/n", v1)["sync_id"].asInteger();
    UploadFile(*c, "/n", v2, s1);
    for (uint64_t base : {uint64_t{0}, s1}) {
        PObject m = Members();
        m["path"] = "/n";
        m["sync_id"] = base;
        // The request sends no token, max_id, target_sync_id or mtime member, and the answer comes
        // back on command 24.
        m["file"]["offset"] = uint64_t{0};
        std::string into = dir_.file("plain" + std::to_string(base));
        PObject answer;
        answer["file"]["data"] = PObject::binary_type{0, 0, ustring(into)};
        ASSERT_EQ(c->Run(SCMD_EVT_SEND_2, "resume_download", m, answer), 0);
        ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
        // Base 0 gets the whole file, and base s1 gets a patch against v1.
        EXPECT_EQ(answer["file"]["is_delta"].asBool(), base != 0);
        std::string got = base == 0 ? testing::TempDir::read(into) : Patch(File(v1), into, dir_.file("p"));
        EXPECT_EQ(got, v2);
    }
    // The patch goes once the answer has left, which the server may finish
    // just after the client has read it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The patch is removed only after the answer has gone out, so this polls for up to 30 seconds
    // until the tmp folder is empty.
    while (!std::filesystem::is_empty(root_ + "/views/1/tmp") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/views/1/tmp"));
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/views/1/payloads"));
}

TEST_F(Transfers, PatchUploadsAgainstTheBaseVersion) {
    auto c = Client();
    std::string v1 = Content(1 << 20, 41);
    std::string v2 = v1;
    v2.replace(400000, 8, "CHANGED!");
    std::string base_file = File(v1), new_file = File(v2);
    uint64_t s1 = 0;
    {
        std::string token = Token(*c);
        PObject answer;
        ASSERT_EQ(
            c->Run(SCMD_RESUME_TRANSFER, "resume_upload", ResumeMembers("/q", v1, base_file, v1.size(), token), answer),
            0);
        s1 = answer["sync_id"].asInteger();
        ASSERT_NE(s1, 0u);
    }
    // The delta is made with the library from v1's signature; changing 8 bytes of a 1 MiB file
    // should give a delta under a tenth of its size.
    std::string delta = Delta(new_file, Signature(base_file, dir_.file("sig")), dir_.file("delta"));
    uint64_t delta_size = std::filesystem::file_size(delta);
    EXPECT_LT(delta_size, v2.size() / 10);

    // Cut in the middle of the patch, then continued.
    std::string token = Token(*c);
    PObject m = ResumeMembers("/q", v2, delta, delta_size, token, s1, true);
    // The cut falls halfway through the patch's size, and Continue sends the rest from what the
    // server holds.
    Faults("cut-request action=resume_upload after=" + std::to_string(delta_size / 2) + " once\n");
    PObject answer;
    EXPECT_NE(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    auto k = Client();
    answer = Continue(*k, m, token);
    ASSERT_FALSE(answer.hasMember("error")) << answer.toString().c_str();
    EXPECT_GT(answer["sync_id"].asInteger(), s1);
    PObject got;
    EXPECT_EQ(DownloadWhole(*k, "/q", 0, got), v2);

    // A patch against a version that is no longer the current one, and one
    // that is not a patch.
    PObject stale = ResumeMembers("/q", v2 + "x", delta, delta_size, Token(*k), s1, true);
    answer.clear();
    ASSERT_EQ(k->Run(SCMD_RESUME_TRANSFER, "resume_upload", stale, answer), 0);
    EXPECT_EQ(Code(answer), 36866u);
    uint64_t s2 = Ls()["/q"].sync_id;
    std::string junk = File(Content(5000, 42));
    // Random bytes declared as a patch against the current version are refused, and the stored
    // content stays v2.
    PObject garbage = ResumeMembers("/q", v2 + "y", junk, 5000, Token(*k), s2, true);
    answer.clear();
    ASSERT_EQ(k->Run(SCMD_RESUME_TRANSFER, "resume_upload", garbage, answer), 0);
    EXPECT_EQ(Code(answer), 36864u);
    EXPECT_EQ(Ls()["/q"].hash, Md4Hex(v2));
}

class FewTokens : public Transfers {
protected:
    // Only three resume tokens can exist at a time.
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--max-resume-tokens", "3"}; }
};

TEST_F(FewTokens, TheLeastRecentlyUsedTokensMakeRoomForNewOnes) {
    // Every resumable transfer takes a token; a view that refused new ones
    // once full stopped every transfer after that many.
    const std::string bytes = Content(1 << 20, 15);
    auto c = Client();
    std::string old_token = Token(*c);
    Faults("cut-request action=resume_upload after=300000 once\n");
    // The upload is cut 300000 bytes in, leaving a token that holds bytes and has a partial file
    // on disk.
    PObject m = ResumeMembers("/partial", bytes, File(bytes), bytes.size(), old_token);
    PObject answer;
    EXPECT_NE(c->Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer), 0);
    c = Client();
    ASSERT_GT(Status(*c, old_token)["file"]["offset"].asInteger(), 0u);
    ASSERT_TRUE(std::filesystem::exists(root_ + "/views/1/uploads/" + old_token));
    // Tokens are stamped in whole seconds: the later ones must be younger.
    const time_t stamped = time(nullptr);
    // Waits up to 2 seconds, 200 times 10 ms, for the clock to reach the next second.
    for (int i = 0; i < 200 && time(nullptr) == stamped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(time(nullptr), stamped);

    std::vector<std::string> fresh;
    // Five new tokens go past the limit of three, so the older ones have to be removed to make
    // room.
    for (int i = 0; i < 5; ++i) fresh.push_back(Token(*c));
    for (const std::string& t : fresh) EXPECT_FALSE(t.empty());
    // This is the same code as a token used for the wrong path; the partial file of the removed
    // token goes with it.
    EXPECT_EQ(Code(Status(*c, old_token)), 45057u) << "the oldest token made room";
    EXPECT_FALSE(std::filesystem::exists(root_ + "/views/1/uploads/" + old_token));
    // The newest ones work.
    UploadFile(*c, "/after", Content(2000, 16));
    PObject got;
    std::string into = dir_.file("after-download");
    // The newest token still serves a download.
    ASSERT_EQ(Download(*c, "/after", 0, fresh.back(), 0, into, got), 0);
    EXPECT_FALSE(got.hasMember("error")) << got.toString().c_str();
    EXPECT_EQ(testing::TempDir::read(into), Content(2000, 16));
}

// One server setting for kept patches, with whether each of the two patches below is served
// exactly as it was uploaded.
struct ShelfCase {
    const char* name;
    std::vector<std::string> args;
    bool first_kept, second_kept;
};

class ShelfBounds : public Transfers, public ::testing::WithParamInterface<ShelfCase> {
protected:
    std::vector<std::string> ServerArgs() override {
        std::vector<std::string> args = {"--no-fsync"};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        return args;
    }
};

// HandPatch adds 26 bytes, so the two patches are 3026 and 30026 bytes long, 33052 together.
TEST_P(ShelfBounds, TheServerKeepsAsManyPatchesAsItIsAllowed) {
    // Two files edited by patches of 3 KiB and 30 KiB, the second one last.
    auto c = Client();
    struct Item {
        std::string path, v1, edit;
        uint64_t s1 = 0;
    };
    Item files[] = {{"/one", Content(300000, 81), std::string(3000, '1')},
                    {"/two", Content(400000, 82), std::string(30000, '2')}};
    for (Item& f : files) {
        f.s1 = UploadFile(*c, f.path, f.v1)["sync_id"].asInteger();
        // The second file is patched last, so when only one patch can be kept, it is that one.
        UploadPatch(*c, f.path, Edited(f.v1, 1001, f.edit), HandPatch(f.v1, 1001, f.edit), f.s1);
    }
    const bool expected[] = {GetParam().first_kept, GetParam().second_kept};
    for (int i = 0; i < 2; ++i) {
        const Item& f = files[i];
        SCOPED_TRACE(f.path);
        const std::string served = PatchDownload(*c, f.path, f.s1, f.v1, Edited(f.v1, 1001, f.edit));
        // A kept patch is served byte for byte, and a patch that was not kept is built again,
        // which differs from the hand-written one.
        EXPECT_EQ(served == HandPatch(f.v1, 1001, f.edit), expected[i]);
    }
}

// With 40000 bytes both patches fit. With 32000, only the later 30026-byte patch is kept. With
// 10000, only the 3026-byte one fits, even though the larger one came last.
INSTANTIATE_TEST_SUITE_P(
    Transfers, ShelfBounds,
    ::testing::Values(ShelfCase{"defaults", {}, true, true},
                      ShelfCase{"one patch", {"--kept-patches", "1"}, false, true},
                      ShelfCase{"none", {"--kept-patches", "0"}, false, false},
                      ShelfCase{"bytes for both", {"--kept-patch-bytes", "40000"}, true, true},
                      ShelfCase{"bytes for one", {"--kept-patch-bytes", "32000"}, false, true},
                      ShelfCase{"bytes for the small one", {"--kept-patch-bytes", "10000"}, true, false}),
    [](const ::testing::TestParamInfo<ShelfCase>& info) {
        std::string name = info.param.name;
        // gtest accepts only letters, digits and underscores in test names, so "one patch" becomes
        // "one_patch".
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

class KeepOneVersion : public Transfers {
protected:
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--keep-versions", "1"}; }
};

TEST_F(KeepOneVersion, OldBlobsGoWithTheirVersions) {
    // Above the size kept in the index: one file per blob.
    auto version = [](int i) { return Content(100000, 60 + i); };
    auto c = Client();
    uint64_t s = 0;
    for (int i = 0; i < 4; ++i) s = UploadFile(*c, "/k", version(i), s)["sync_id"].asInteger();
    // After four versions, only the current one and one older version still have a blob.
    EXPECT_EQ(Blobs(), 2u);  // the current one and one kept
    UploadFile(*c, "/copy", version(3));
    EXPECT_EQ(Blobs(), 2u);  // the same content is stored once
    ASSERT_FALSE(Remove(*c, "/k", s, s).hasMember("error"));
    // Removing /k drops its kept older blob, while the current content is still used by /copy.
    EXPECT_EQ(Blobs(), 1u);  // still held by /copy
    uint64_t copy = Ls()["/copy"].sync_id;
    ASSERT_FALSE(Remove(*c, "/copy", copy, copy).hasMember("error"));
    EXPECT_EQ(Blobs(), 0u);
}

TEST_F(KeepOneVersion, KeptPatchesGoWithTheirVersions) {
    auto patches = [&] {
        size_t n = 0;
        // Only regular files count as patches; anything else in the folder is skipped.
        for (auto& e : std::filesystem::directory_iterator(root_ + "/views/1/patches")) n += e.is_regular_file();
        return n;
    };
    auto c = Client();
    std::string v = Content(200000, 91);
    uint64_t s = UploadFile(*c, "/k", v)["sync_id"].asInteger();
    for (int i = 0; i < 3; ++i) {
        const std::string edit(1000, static_cast<char>('a' + i));
        const std::string next = Edited(v, 5000 * (i + 1), edit);
        // Each edit writes 1000 bytes at 5000, 10000 and then 15000 into the latest content, and
        // is uploaded as a patch against the version before it.
        s = UploadPatch(*c, "/k", next, HandPatch(v, 5000 * (i + 1), edit), s)["sync_id"].asInteger();
        v = next;
        // Only the patch from the one kept version to the current one stays.
        EXPECT_EQ(patches(), 1u) << "after edit " << i;
    }
    ASSERT_FALSE(Remove(*c, "/k", s, s).hasMember("error"));
    // Removing the item removes its last kept patch too.
    EXPECT_EQ(patches(), 0u);
}

TEST_F(KeepOneVersion, SmallContentsLiveInTheIndex) {
    auto c = Client();
    uint64_t s = 0;
    for (int i = 0; i < 4; ++i) s = UploadFile(*c, "/small", "version " + std::to_string(i), s)["sync_id"].asInteger();
    UploadFile(*c, "/empty", "");
    // Contents this small, and the empty file too, leave no files in the content folder.
    EXPECT_EQ(Blobs(), 0u);
    // A download makes the blob's file, from the index.
    PObject got;
    EXPECT_EQ(DownloadWhole(*c, "/small", 0, got), "version 3");
    EXPECT_EQ(DownloadWhole(*c, "/empty", 0, got), "");
    EXPECT_EQ(got["file"]["hash"].asString().str(), Md4Hex(""));
    // The two downloads each wrote one blob file, for /small and for /empty.
    EXPECT_EQ(Blobs(), 2u);
    // It goes with its version like any other.
    ASSERT_FALSE(Remove(*c, "/small", s, s).hasMember("error"));
    // The file for /small goes with its version, and the one for /empty is left.
    EXPECT_EQ(Blobs(), 1u);
}

}  // namespace
}  // namespace tidewell::server_test
