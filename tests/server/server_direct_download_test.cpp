// The direct download: offered in the "connect" answer unless withheld, and
// a "resume_download" on command 24 (no token) answers with the very members
// of the resumable form, for every kind of answer a download can get.
#include "delta/delta_file_reader.h"
#include "server_fixture.h"

namespace tidewell::server_test {
namespace {

std::vector<std::string> FeaturesOf(const PObject& connect_answer) {
    std::vector<std::string> names;
    for (const PObject& n : connect_answer["features"].asArray()) names.push_back(n.asString().str());
    return names;
}

TEST(DirectDownloadOffer, OfferedUnlessWithheld) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {{}, {"held_pull", "direct_download"}},
        {{"--withhold", "direct_download"}, {"held_pull"}},
        {{"--withhold", "held_pull"}, {"direct_download"}},
        {{"--withhold", "held_pull", "--withhold", "direct_download"}, {}},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        testing::ServerProcess server(kServer, dir.file("root"));
        std::vector<std::string> args = {"--token", kToken, "--no-fsync"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.Start(args)) << server.log();
        SyncClient client(server.port());
        PObject answer;
        ASSERT_EQ(client.Connect(kToken, 1, false, SyncClient::Handshake::TwoStep, &answer), 0);
        EXPECT_EQ(FeaturesOf(answer), c.offered) << answer.toString().c_str();
        EXPECT_EQ(server.Stop(), 0);
    }
}

class DirectDownload : public ServerTest {
protected:
    // The answer without what differs between two transfers of the same
    // version: "alive", and where the body landed (its length stays).
    static std::string Comparable(PObject answer) {
        answer.asMap().erase(ustring("alive"));
        if (answer["file"]["data"].isBinary()) {
            uint64_t length = answer["file"]["data"].asBinary().length;
            answer["file"]["data"] = length;
        }
        return answer.toString().str();
    }

    // The server's version of `path` for a client holding `base`, both
    // ways: `resumable` by a token and "resume_download" on command 27,
    // `direct` by one request on command 24. The bodies land in files.
    void BothForms(SyncClient& c, const std::string& path, uint64_t base, PObject& resumable, PObject& direct) {
        ASSERT_EQ(Download(c, path, base, Token(c), 0, dir_.file("resumable" + std::to_string(++bodies_)), resumable),
                  0);
        PObject m = Members();
        m["path"] = ustring(path);
        m["sync_id"] = base;
        m["max_id"] = base;
        m["target_sync_id"] = uint64_t{0};
        m["file"]["offset"] = uint64_t{0};
        m["mtime"]["offset"] = uint64_t{0};
        m["force_current_version"] = false;
        direct.clear();
        direct["file"]["data"] = PObject::binary_type{0, 0, ustring(dir_.file("direct" + std::to_string(++bodies_)))};
        ASSERT_EQ(c.Run(SCMD_EVT_SEND_2, "resume_download", m, direct), 0);
    }

    static std::string Patch(const std::string& basis, const std::string& patch, const std::string& out) {
        DeltaFileReader reader;
        ustring hash;
        reader.setFile(ustring(patch), ustring(basis));
        reader.setNewFile(ustring(out));
        reader.setHashString(hash);
        EXPECT_EQ(reader.readFile(), 0);
        return testing::TempDir::read(out);
    }

    static std::string Body(const PObject& answer) {
        return testing::TempDir::read(answer["file"]["data"].asBinary().path.str());
    }

    int bodies_ = 0;
};

class DirectDownloadWithheld : public DirectDownload {
protected:
    std::vector<std::string> ServerArgs() override { return {"--no-fsync", "--withhold", "direct_download"}; }
};

// Every kind of answer: a whole file, a patch against the client's kept
// version, unchanged content under a new version, an empty file, a folder,
// and the refusal for a path that holds nothing.
TEST_F(DirectDownload, AnswersWithTheMembersOfTheResumableForm) {
    auto c = Client();
    const std::string v1 = Content(200000, 7), v2 = v1.substr(0, 100000) + "an edit" + v1.substr(100000);
    const uint64_t s1 = UploadFile(*c, "/f", v1)["sync_id"].asInteger();
    const uint64_t s2 = UploadFile(*c, "/f", v2, s1)["sync_id"].asInteger();
    const uint64_t t1 = UploadFile(*c, "/same", "unchanged", 0, 1000)["sync_id"].asInteger();
    const uint64_t t2 = UploadFile(*c, "/same", "unchanged", t1, 2000)["sync_id"].asInteger();
    UploadFile(*c, "/empty", "");
    ASSERT_FALSE(UploadFolder(*c, "/dir").hasMember("error"));
    ASSERT_GT(s2, s1);
    ASSERT_GT(t2, t1);

    struct Case {
        const char* name;
        std::string path;
        uint64_t base;
        std::string content;  // what the body gives (patched onto v1 when a patch)
        bool is_delta;
        bool has_body;  // else no "file.data": a folder, or content the client holds ("file.refer")
    };
    const Case cases[] = {
        {"whole file", "/f", 0, v2, false, true},
        {"patch against the kept version", "/f", s1, v2, true, true},
        {"unchanged content", "/same", t1, "", false, false},
        {"empty file", "/empty", 0, "", false, true},
        {"folder", "/dir", 0, "", false, false},
        {"nothing there", "/absent", 0, "", false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PObject resumable, direct;
        BothForms(*c, k.path, k.base, resumable, direct);
        if (HasFatalFailure()) return;
        EXPECT_EQ(Comparable(direct), Comparable(resumable));
        if (k.path == "/absent") {
            EXPECT_EQ(Code(direct), uint64_t{SPROTO_ERR_DOWNLOAD_NOFILE}) << direct.toString().c_str();
            continue;
        }
        ASSERT_FALSE(direct.hasMember("error")) << direct.toString().c_str();
        EXPECT_EQ(direct["file"]["is_delta"].asBool(), k.is_delta);
        EXPECT_EQ(direct["is_dir"].asBool(), k.path == "/dir");
        EXPECT_EQ(direct["file"]["refer"].asBool(), k.path == "/same");
        if (!k.has_body) continue;
        const std::string got = k.is_delta ? Patch(File(v1), direct["file"]["data"].asBinary().path.str(),
                                                   dir_.file("patched" + std::to_string(++bodies_)))
                                           : Body(direct);
        EXPECT_EQ(got, k.content);
        EXPECT_EQ(direct["file"]["hash"].asString().str(), Md4Hex(k.content));
    }
}

// Withholding the feature only stops offering it: command 24 is part of
// the plain protocol and keeps its answers.
TEST_F(DirectDownloadWithheld, TheNonResumableFormStillAnswers) {
    auto c = Client();
    const std::string v = Content(5000, 3);
    UploadFile(*c, "/small", v);
    PObject resumable, direct;
    BothForms(*c, "/small", 0, resumable, direct);
    ASSERT_FALSE(direct.hasMember("error")) << direct.toString().c_str();
    EXPECT_EQ(Comparable(direct), Comparable(resumable));
    EXPECT_EQ(Body(direct), v);
}

}  // namespace
}  // namespace tidewell::server_test
