// What the worker trusts: answers that do not name a present version are
// not recorded, transfer files are removed only from inside the working
// directory, a file changed while it was sent is not vouched for, and a
// record without a signature is uploaded whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/working_directory.h"
#include "net/error_codes.h"
#include "support/loopback_server.h"
#include "support/scripted_server.h"
#include "worker_fixture.h"

namespace tidewell::testing {
namespace {

class AnswerTest : public WorkerTest {};

TEST_F(AnswerTest, DownloadAnswersThatNameNoPresentVersionAreHandedBack) {
    ScriptedServer scripted;
    Connect(scripted.port());
    TestWorker& w = MakeWorker();
    const std::string content = "the server's file";
    const std::string body = dir.write("body", content);
    auto file = [&](bool with_data, bool refer) {
        PObject f;
        f["refer"] = refer;
        f["is_delta"] = false;
        f["size"] = uint64_t{content.size()};
        f["hash"] = ustring(Md4Hex(content));
        if (with_data) f["data"] = PObject::binary_type{0, content.size(), ustring(body)};
        return f;
    };
    auto answer = [&](bool sync_id, uint64_t id, bool is_dir, const PObject* f) {
        PObject a;
        a["alive"] = uint64_t{60};
        if (sync_id) a["sync_id"] = id;
        a["max_id"] = uint64_t{7};
        if (is_dir) a["is_dir"] = false;
        if (f) a["file"] = *f;
        a["mtime"]["refer"] = false;
        a["mtime"]["mtime"] = uint64_t{1600000000};
        return a;
    };
    const PObject whole = file(true, false);
    const PObject refer = file(false, true);
    const PObject no_data = file(false, false);
    PObject bad_hash = whole;
    bad_hash["hash"] = "not a digest";
    struct Case {
        std::string name;
        PObject reply;
    };
    const std::vector<Case> cases = {
        {"no sync_id", answer(false, 0, true, &whole)},
        {"sync_id 0", answer(true, 0, true, &whole)},
        {"no is_dir", answer(true, 7, false, &whole)},
        {"unchanged content without a local base", answer(true, 7, true, &refer)},
        {"no file at all without a local base", answer(true, 7, true, nullptr)},
        {"no data", answer(true, 7, true, &no_data)},
        {"no hash", answer(true, 7, true, &bad_hash)},
    };
    PObject token;
    token["resume_token"] = "1-token";
    token["alive"] = uint64_t{60};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        scripted.Script("resume_get_token", {Answer(token)});
        scripted.Script("resume_download", {Answer(c.reply)});
        events.PushServerEvent(ServerEvent(B, "/v", 7, false, content));
        Outcome o = ProcessOne(w);
        EXPECT_EQ(o.result, ERR_INT);
        EXPECT_EQ(o.action, 2);
        EXPECT_FALSE(fs::exists(B.Path("/v")));
        EXPECT_EQ(B.Record("/v").syncID, 0u);
        EXPECT_TRUE(B.WorkingFiles().empty());
    }
    // The same exchange with a complete answer places and records the file.
    events.Clear();
    scripted.Script("resume_get_token", {Answer(token)});
    scripted.Script("resume_download", {Answer(answer(true, 7, true, &whole))});
    events.PushServerEvent(ServerEvent(B, "/v", 7, false, content));
    Outcome o = ProcessOne(w);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(TempDir::read(B.Path("/v")), content);
    EXPECT_EQ(B.Record("/v").syncID, 7u);
}

TEST_F(AnswerTest, UploadAnswersMustNameTheVersionOfWhatWasSent) {
    ScriptedServer scripted;
    Connect(scripted.port());
    TestWorker& w = MakeWorker();
    fs::create_directories(A.Path("/folder"));
    auto answer = [](bool sync_id, bool is_dir) {
        PObject a;
        a["alive"] = uint64_t{60};
        if (sync_id) a["sync_id"] = uint64_t{9};
        a["max_id"] = uint64_t{9};
        a["is_dir"] = is_dir;
        return a;
    };
    for (const PObject& reply : {answer(false, true), answer(true, false)}) {
        SCOPED_TRACE(reply.toString().c_str());
        events.Clear();
        scripted.Script("upload", {Answer(reply)});
        events.PushLocalEvent(LocalEvent(A, "/folder", true));
        Outcome o = ProcessOne(w);
        EXPECT_EQ(o.result, ERR_INT);
        EXPECT_EQ(A.Record("/folder").syncID, 0u);
    }
    events.Clear();
    scripted.Script("upload", {Answer(answer(true, true))});
    events.PushLocalEvent(LocalEvent(A, "/folder", true));
    EXPECT_EQ(ProcessOne(w).result, 0);
    EXPECT_EQ(A.Record("/folder").syncID, 9u);
    EXPECT_TRUE(A.Record("/folder").IsDir());
}

TEST_F(AnswerTest, OnlyTransferFilesInsideTheWorkingDirectoryAreRemoved) {
    Connect(1);
    TestWorker& w = MakeWorker();
    events.PushLocalEvent(LocalEvent(A, "/x"));
    ASSERT_EQ(w.GetEvent(), 0);
    ASSERT_EQ(w.UpdateContext(), 0);
    const std::string wd = A.WorkingDirectory();
    fs::create_directories(wd + "/sub");
    struct Case {
        std::string member;
        std::string path;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"file", wd + "/body", true},
        {"file", wd + "/sub/delta", true},
        {"mac_attribute", wd + "/attr", true},
        {"file", A.Path("/user-file"), false},
        {"file", A.local + kWorkingDirectoryPath + "2/user-file", false},
        {"mac_attribute", A.Path("/mac-of-user"), false},
        {"file", wd + "/sub/../../escaped", false},
        {"file", dir.file("elsewhere"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member + " " + c.path);
        fs::path real = fs::weakly_canonical(c.path);
        WriteFile(real.string(), "data");
        PObject p;
        p[ustring(c.member)]["data"] = PObject::binary_type{0, 4, ustring(c.path)};
        w.ClearPObject(p);
        EXPECT_TRUE(p.isNull());
        EXPECT_EQ(!fs::exists(real), c.removed);
    }
}

TEST_F(AnswerTest, AFileChangedWhileItWasSentIsUploadedWholeNextTime) {
    StartServer();
    LogCapture& log = Log();
    const std::string first = Content(2u << 20, 21);
    std::string second = first;
    second.replace(1000, 5, "CHNGD");
    Worker::Options o = Options();
    bool change = false;
    o.checkpoint = [&](const char* point) {
        // The answer is in; the user saves another version just now.
        if (change && std::string(point) == "sent") {
            change = false;
            WriteFile(A.Path("/f"), second);
            SetMtime(A.Path("/f"), 1650000999);
        }
    };
    TestWorker& w = MakeWorker(o);
    WriteFile(A.Path("/f"), first);
    SetMtime(A.Path("/f"), 1650000000);
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(Settle(w));
    std::string edited = first;
    edited.replace(500, 4, "EDIT");
    WriteFile(A.Path("/f"), edited);
    SetMtime(A.Path("/f"), 1650000100);
    const size_t deltas = log.count("PrepareFileBlock: prepare delta file");
    change = true;
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(Settle(w));
    ASSERT_EQ(Last().result, 0);
    // The edit went as a delta. The record could not vouch for the file now
    // on disk, so the change that came during the send is uploaded by an
    // event of its own right after (its own notice may have been merged into
    // the send already), and whole: one delta in all.
    EXPECT_EQ(log.count("PrepareFileBlock: prepare delta file"), deltas + 1);
    EXPECT_EQ(log.count("changed while it was sent"), 1u);
    DBFileInfo r = A.Record("/f");
    EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(second));
    EXPECT_EQ(r.fileModTime, 1650000999u);
    EXPECT_TRUE(fs::exists(r.signaturePath.str()));
    EXPECT_NE(ServerTree()["/f"].find(Md4Hex(second)), std::string::npos);
    Pull(B, 0);
    ASSERT_TRUE(Settle(w));
    EXPECT_TRUE(TempDir::read(B.Path("/f")) == second);
}

TEST_F(AnswerTest, ADeltaTheServerCannotApplyIsSentWholeOnce) {
    // The record's signature is not of the server's version (here: another
    // file's): every delta made against it rebuilds the wrong file on the
    // server, which refuses it. One refusal, then the whole file.
    StartServer();
    LogCapture& log = Log();
    TestWorker& w = MakeWorker();
    for (size_t size : {size_t{8192}, size_t{600} << 10}) {  // plain and resumable
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string f = "/f" + std::to_string(size), g = "/g" + std::to_string(size);
        const std::string old_content = Content(size, 31), new_content = Content(size, 32);
        WriteFile(A.Path(f), old_content);
        WriteFile(A.Path(g), new_content);
        events.PushLocalEvent(LocalEvent(A, f));
        events.PushLocalEvent(LocalEvent(A, g));
        ASSERT_TRUE(Settle(w));
        const std::string f_signature = A.Record(f).signaturePath.str();
        ASSERT_TRUE(fs::exists(f_signature));
        fs::copy_file(A.Record(g).signaturePath.str(), f_signature, fs::copy_options::overwrite_existing);

        // Mostly g's blocks, but not g's content (which the server would
        // take by reference).
        const std::string edit = new_content + "tail";
        WriteFile(A.Path(f), edit);
        SetMtime(A.Path(f), 1650000200);
        const size_t deltas = log.count("PrepareFileBlock: prepare delta file");
        const size_t before = Outcomes().size();
        events.PushLocalEvent(LocalEvent(A, f));
        ASSERT_TRUE(Settle(w, 20));
        std::vector<int> results;
        for (size_t i = before; i < Outcomes().size(); ++i) results.push_back(Outcomes()[i].result);
        EXPECT_EQ(results, (std::vector<int>{ERR_INT, 0}));
        EXPECT_EQ(log.count("PrepareFileBlock: prepare delta file"), deltas + 1);
        EXPECT_NE(ServerTree()[f].find(Md4Hex(edit)), std::string::npos);
        const DBFileInfo r = A.Record(f);
        EXPECT_EQ(r.fileCheckSum.str(), Md4Hex(edit));
        EXPECT_TRUE(fs::exists(r.signaturePath.str()));  // a signature of what was sent
        EXPECT_TRUE(A.WorkingFiles().empty());
    }
}

TEST_F(AnswerTest, ALocalEditAfterTheConflictCheckIsNotOverwritten) {
    StartServer();
    Worker::Options o = Options();
    bool edit = false;
    o.checkpoint = [&](const char* point) {
        // The conflict check found B's file unchanged; the user saves it now.
        if (edit && std::string(point) == "conflict") {
            edit = false;
            WriteFile(B.Path("/f"), "saved by the user just now");
        }
    };
    TestWorker& w = MakeWorker(o);
    WriteFile(A.Path("/f"), "version one");
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(Settle(w));
    uint64_t b_sync = Pull(B, 0);
    ASSERT_TRUE(Settle(w));
    ASSERT_EQ(TempDir::read(B.Path("/f")), "version one");

    WriteFile(A.Path("/f"), "version two from A");
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(Settle(w));
    edit = true;
    Pull(B, b_sync);
    Outcome first = ProcessOne(w);
    EXPECT_EQ(first.result, ERR_INT);
    EXPECT_EQ(TempDir::read(B.Path("/f")), "saved by the user just now");
    // The next attempt sees the conflict: the user's version is kept aside.
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(TempDir::read(B.Path("/f")), "version two from A");
    EXPECT_EQ(TempDir::read(B.Path("/f") + ".local-copy"), "saved by the user just now");
    EXPECT_EQ(B.Record("/f").syncID, A.Record("/f").syncID);
    EXPECT_TRUE(B.WorkingFiles().empty());
}

// A server that breaks the first body off, then claims to hold more of it
// than the file has: the upload must start over under a new token rather
// than send a range that does not exist.
class OverclaimingServer {
public:
    explicit OverclaimingServer(uint64_t claim) : claim_(claim), server_([this](int fd) { Serve(fd); }) {}
    int port() const { return server_.port(); }
    int tokens() const { return tokens_.load(); }
    // The last body received whole: its range and bytes.
    PObject::binary_type last_range() {
        std::lock_guard<std::mutex> guard(mutex_);
        return last_range_;
    }
    std::string last_body() {
        std::lock_guard<std::mutex> guard(mutex_);
        return last_body_;
    }

private:
    void Serve(int fd) {
        Channel ch;
        ch.Open(dup(fd), false);
        ch.SetTimeout(30);
        PStream stream;
        stream.SetDefaultRecvLocation(dir_.path().string());
        for (;;) {
            uint32_t magic = 0;
            uint8_t version = 0, cmd = 0;
            uint16_t length = 0;
            if (ch.ReadInt32(&magic) < 0 || ch.ReadByte(&version) < 0 || ch.ReadByte(&cmd) < 0 ||
                ch.ReadInt16(&length) < 0)
                return;
            if (cmd == 27 && expecting_body_ && !broke_first_) {
                broke_first_ = true;
                return;  // the first body is cut before a byte of it is read
            }
            PObject request;
            if (stream.Recv(ch, request) < 0) return;
            PObject answer;
            answer["alive"] = uint64_t{60};
            const ustring action = request["action"].asString();  // "_" is not sent
            if (action == "resume_get_token") {
                answer["resume_token"] = ustring("1-t" + std::to_string(++tokens_));
            } else if (action == "upload") {
                expecting_body_ = true;
            } else if (action == "resume_get_status") {
                answer["file"]["offset"] = claim_;
            } else if (action == "resume_upload") {
                const PObject::binary_type& body = request["file"]["data"].asBinary();
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    last_range_ = body;
                    last_body_ = TempDir::read(body.path.str());
                }
                answer["sync_id"] = uint64_t{5};
                answer["max_id"] = uint64_t{5};
                answer["is_dir"] = false;
                answer["file"]["refer"] = false;
                expecting_body_ = false;
            }
            if (stream.Send(ch, answer) < 0) return;
        }
    }

    const uint64_t claim_;
    TempDir dir_;
    std::atomic<int> tokens_{0};
    std::atomic<bool> expecting_body_{false};
    std::atomic<bool> broke_first_{false};
    std::mutex mutex_;
    PObject::binary_type last_range_;
    std::string last_body_;
    LoopbackServer server_;  // last: its threads use the members above
};

TEST_F(AnswerTest, AServerClaimingMoreThanTheFileStartsTheUploadOverUnderANewToken) {
    const std::string bytes = Content(700000, 31);
    OverclaimingServer overclaiming(bytes.size() + 1);
    Connect(overclaiming.port());
    TestWorker& w = MakeWorker();
    WriteFile(A.Path("/f"), bytes);
    events.PushLocalEvent(LocalEvent(A, "/f"));
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(Last().result, 0);
    EXPECT_EQ(overclaiming.tokens(), 2);
    EXPECT_EQ(overclaiming.last_range().length, bytes.size());
    EXPECT_TRUE(overclaiming.last_body() == bytes);
    EXPECT_EQ(A.Record("/f").syncID, 5u);
    EXPECT_TRUE(A.WorkingFiles().empty());
}

}  // namespace
}  // namespace tidewell::testing
