// A tidewell-server started for one test in a fresh folder, and the
// requests the tests send, built as the daemon builds them.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delta/md4.h"
#include "protocol/proto_common.h"
#include "stream/pstream.h"
#include "support/server_process.h"
#include "support/sync_client.h"
#include "support/temp_dir.h"
#include "support/test_content.h"

namespace tidewell::server_test {

using testing::SyncClient;

// Path of the server binary, fixed when the tests are built; the fixture starts it as a daemon,
// and Ls runs it as a tool.
inline const std::string kServer = std::string(TIDEWELL_BINARY_DIR) + "/bin/tidewell-server";
// The fixture passes this same value to the server's --token and to every Connect and
// SessionMembers, so each client it builds is admitted.
inline const std::string kToken = "secret-session";

using testing::Content;
using testing::Md4Hex;

// Reads error.code from an answer; the tests call it only where a refusal is expected and compare
// the result with a fixed code.
inline uint64_t Code(const PObject& answer) {
    return answer["error"]["code"].asInteger();
}

// One line of the server's "ls" output as Ls parses it: the path comes before a tab, then kind,
// sync id, size and hash, separated by whitespace.
struct LsLine {
    std::string kind;
    uint64_t sync_id = 0;
    uint64_t size = 0;
    std::string hash;
};

// Each test gets its own TempDir, and the server root is its "root" subfolder. SetUp starts the
// server before the test body runs, and TearDown stops it and scans its log, so every request in a
// test goes to a server started for that test alone.
class ServerTest : public ::testing::Test {
protected:
    // Extra options for the server; the fixture's token is always given.
    virtual std::vector<std::string> ServerArgs() { return {"--no-fsync"}; }

    void SetUp() override {
        // root_ has to be set before ServerProcess is built, because the process object takes the
        // root path when it is constructed.
        root_ = dir_.file("root");
        server_ = std::make_unique<testing::ServerProcess>(kServer, root_);
        StartServer();
    }
    void TearDown() override {
        // Stopped in order, so that the server's exit (and a sanitizer's
        // report at exit) is part of the test.
        if (server_->running()) {
            EXPECT_EQ(server_->Stop(), 0);
        }
        // The log is read only after Stop, so it also holds what the server printed while shutting
        // down.
        std::string log = server_->log();
        // These are the markers that the sanitizers and the undefined-behaviour checker print. Any
        // one of them fails the test, even when every request got the answer the test expected.
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
            EXPECT_EQ(log.find(report), std::string::npos) << report << " in the server log";
        }
        // The full log is printed only when the test failed, which keeps passing runs quiet.
        if (HasFailure()) std::fprintf(stderr, "--- server log ---\n%s\n", log.c_str());
    }

    void StartServer() {
        // The token comes first and ServerArgs follows, so a subclass adds flags by overriding
        // ServerArgs and cannot drop the token; StartServer is also used to restart a server after
        // Stop.
        std::vector<std::string> args = {"--token", kToken};
        for (const std::string& a : ServerArgs()) args.push_back(a);
        // ASSERT inside a void function only returns early from it; SetUp then returns, and gtest
        // skips the test body because of the fatal failure.
        ASSERT_TRUE(server_->Start(args)) << server_->log();
    }

    // A connected client, admitted for `view`.
    std::unique_ptr<SyncClient> Client(uint64_t view = 1) {
        // Each call opens a new connection, so tests use a second Client to see the server from
        // outside a connection that was cut or is still busy.
        auto client = std::make_unique<SyncClient>(server_->port());
        PObject answer;
        // This is an EXPECT, so a failed Connect still returns the client; the requests sent on it
        // afterwards then fail and report their own errors.
        EXPECT_EQ(client->Connect(kToken, view, false, SyncClient::Handshake::TwoStep, &answer), 0)
            << answer.toString().c_str();
        return client;
    }

    // The increment on the atomic files_ gives every call its own "data-N" name, even when threads
    // call File at once; the method returns the path of the new file.
    std::string File(const std::string& bytes) { return dir_.write("data-" + std::to_string(++files_), bytes); }

    PObject Members(uint64_t view = 1) {
        // Every request starts from these session members for kToken and the given view, with
        // node_id 0 added.
        PObject m = testing::SessionMembers(kToken, view);
        m["node_id"] = uint64_t{0};
        return m;
    }

    // An "upload" of a file (command 23) or, with `resumable`, the daemon's
    // sequence: token, dry run, resume_upload.
    PObject UploadFile(SyncClient& c, const std::string& path, const std::string& bytes, uint64_t base = 0,
                       uint64_t mtime = 1000, uint64_t view = 1) {
        PObject answer;
        // The answer comes back even when it holds an "error" member; callers decide whether that
        // is a failure.
        EXPECT_EQ(c.Run(SCMD_EVT_RECV_4, "upload", UploadMembers(path, bytes, base, mtime, view), answer), 0);
        return answer;
    }

    PObject UploadMembers(const std::string& path, const std::string& bytes, uint64_t base = 0, uint64_t mtime = 1000,
                          uint64_t view = 1) {
        // The body is the whole content, so the data length is bytes.size() and is_delta stays
        // false.
        return FileMembers(path, bytes, File(bytes), bytes.size(), base, false, mtime, view);
    }

    // The members of an upload of a file with content `bytes`, whose body
    // is `data_length` bytes of `data_file` (the whole file, or a patch).
    PObject FileMembers(const std::string& path, const std::string& bytes, const std::string& data_file,
                        uint64_t data_length, uint64_t base, bool is_delta, uint64_t mtime = 1000, uint64_t view = 1) {
        PObject m = Members(view);
        m["path"] = ustring(path);
        m["is_dir"] = false;
        // A base of 0 uploads a new item; otherwise sync_id and max_id both name the version that
        // is being replaced.
        m["sync_id"] = base;
        m["max_id"] = base;
        // Size and hash describe the resulting file, not the body: for a patch, data_length is the
        // size of the patch while file.size is that of the new content.
        m["file"]["size"] = uint64_t{bytes.size()};
        m["file"]["hash"] = ustring(Md4Hex(bytes));
        m["file"]["refer"] = false;
        m["file"]["is_delta"] = is_delta;
        // The body starts at offset 0 of data_file; Continue later moves this window forward past
        // the bytes the server already holds.
        m["file"]["data"] = PObject::binary_type{0, data_length, ustring(data_file)};
        m["mtime"]["refer"] = false;
        m["mtime"]["mtime"] = mtime;
        return m;
    }

    PObject UploadFolder(SyncClient& c, const std::string& path, uint64_t base = 0, uint64_t view = 1) {
        PObject m = Members(view);
        m["path"] = ustring(path);
        m["is_dir"] = true;
        m["sync_id"] = base;
        m["max_id"] = base;
        m["mtime"]["refer"] = false;
        // Folders are given a fixed mtime of 2000, so tests never pass an mtime for them.
        m["mtime"]["mtime"] = uint64_t{2000};
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_EVT_RECV_4, "upload", m, answer), 0);
        return answer;
    }

    std::string Token(SyncClient& c, uint64_t view = 1) {
        PObject answer;
        // Every call asks for a new token. A test that needs to resume a transfer has to keep the
        // token it got and pass it back itself.
        EXPECT_EQ(c.Run(SCMD_RESUME_TRANSFER, "resume_get_token", Members(view), answer), 0);
        return answer["resume_token"].asString().str();
    }

    // The members of a resume_upload under `token` (none when empty).
    PObject ResumeMembers(const std::string& path, const std::string& bytes, const std::string& data_file,
                          uint64_t data_length, const std::string& token, uint64_t base = 0, bool is_delta = false) {
        PObject m = FileMembers(path, bytes, data_file, data_length, base, is_delta);
        // DryRun leaves the token empty, which drops the member entirely rather than sending an
        // empty string.
        if (!token.empty()) m["_resume_token"] = ustring(token);
        return m;
    }

    PObject Remove(SyncClient& c, const std::string& path, uint64_t sync_id, uint64_t max_id) {
        PObject m = Members();
        m["path"] = ustring(path);
        // Tests pass the item's current sync id as both sync_id and max_id, which they read from
        // an upload answer or from Ls.
        m["sync_id"] = sync_id;
        m["max_id"] = max_id;
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_EVT_REMOVE, "remove", m, answer), 0);
        return answer;
    }

    PObject Pull(SyncClient& c, uint64_t from, const std::string& path = "/", bool recursive = true,
                 const PObject* condition = nullptr) {
        PObject m = Members();
        // Tests call Pull from 0 and keep next_sync_id as the current point in the view's history.
        m["sync_id"] = from;
        m["path"] = ustring(path);
        m["recursive"] = recursive;
        m["file"]["offset"] = uint64_t{0};
        m["mtime"]["offset"] = uint64_t{0};
        if (condition) m["condition"] = *condition;
        PObject answer;
        EXPECT_EQ(c.Run(SCMD_EVT_PULL, "pull_event", m, answer), 0);
        return answer;
    }

    // A resume_download into `into` (preset so that a resumed one appends).
    int Download(SyncClient& c, const std::string& path, uint64_t base, const std::string& token, uint64_t offset,
                 const std::string& into, PObject& answer) {
        PObject m = Members();
        m["path"] = ustring(path);
        m["sync_id"] = base;
        m["max_id"] = base;
        // target_sync_id 0 and force_current_version false are sent unchanged with every download
        // request.
        m["target_sync_id"] = uint64_t{0};
        m["file"]["offset"] = offset;
        m["mtime"]["offset"] = uint64_t{0};
        m["force_current_version"] = false;
        if (!token.empty()) m["_resume_token"] = ustring(token);
        // Callers reuse one answer object across a cut download and its resumption, so the object
        // is cleared first; otherwise members left from the earlier answer would remain.
        answer.clear();
        // The same offset is sent to the server as file.offset and given to the client as the
        // place where the body is written. Example: after a cut with 120000 bytes written, offset
        // 120000 asks for the rest and writes it at byte 120000 of `into`.
        answer["file"]["data"] = PObject::binary_type{offset, offset, ustring(into)};
        return c.Run(SCMD_RESUME_TRANSFER, "resume_download", m, answer);
    }

    // The bytes of a request as a client puts them on the wire.
    static std::string Encode(uint8_t command, const std::string& action, const PObject& members) {
        PObject request;
        // The request gets its action from InitRequest; the members are then copied over it, and a
        // key that appears in both takes the member's value.
        InitRequest(request, action);
        for (const auto& [k, v] : members.asMap()) request[k] = v;
        int fds[2];
        // Returns an empty string if socketpair fails; callers do not check for this.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "";
        // Writing runs on its own thread while this thread reads. A request larger than the socket
        // buffer would block the writer if reading began only after writing had finished.
        std::thread encoder([&] {
            Channel pipe;
            pipe.Open(fds[0], true);
            ProtoWriteHeader(pipe, 0, command);
            PStream stream;
            stream.Send(pipe, request);
            // Closing the writing end is what makes the read loop below see end of file and stop.
            pipe.Close();
        });
        std::string encoded;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0) encoded.append(buf, static_cast<size_t>(n));
        close(fds[1]);
        // The thread is joined only after every byte has been read, so it never stays blocked in a
        // write.
        encoder.join();
        return encoded;
    }

    // Sends raw bytes on a client's channel.
    static void SendRaw(SyncClient& c, const std::string& bytes) {
        Channel& ch = c.channel();
        for (size_t done = 0; done < bytes.size();) {
            // Bytes go out in pieces of at most 64 KiB; FlushWrite then pushes out whatever the
            // channel still buffers. Tests use this to leave a request half sent on purpose.
            size_t n = std::min<size_t>(bytes.size() - done, 65536);
            EXPECT_EQ(ch.Write(bytes.data() + done, n), 0);
            done += n;
        }
        EXPECT_EQ(ch.FlushWrite(0), 0);
    }

    std::map<std::string, LsLine> Ls() {
        int status = 0;
        // The ls tool reads the root folder from outside the running server, so the tests see what
        // has been committed rather than what an answer claims.
        std::string out = testing::ServerProcess::RunTool(kServer, {"ls", "--root", root_}, status);
        // A non-zero status is reported as a failure, but the output is still parsed.
        EXPECT_EQ(status, 0);
        std::map<std::string, LsLine> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string path;
            LsLine l;
            std::getline(fields, path, '\t');
            fields >> l.kind >> l.sync_id >> l.size >> l.hash;
            // The map is keyed by path; if the same path appeared on two lines, the later one
            // would win.
            lines[path] = l;
        }
        return lines;
    }

    // Replaces the fault file at once (a new file, renamed into place).
    void Faults(const std::string& rules) {
        // The rules are written to faults.new and then renamed over "faults", so a server that
        // reads the file sees either the old rules or the new ones, never half a file.
        std::string temp = root_ + "/faults.new";
        {
            // The inner scope closes the stream, which flushes the rules to disk before the
            // rename.
            std::ofstream out(temp);
            out << rules;
        }
        // Passing an empty string clears the rules; tests do this once they have used a one-time
        // cut.
        std::rename(temp.c_str(), (root_ + "/faults").c_str());
    }

    // dir_ is declared before server_, so it is destroyed after it: the server object goes away
    // before its folder does.
    testing::TempDir dir_;
    std::string root_;
    std::unique_ptr<testing::ServerProcess> server_;
    // Counter shared by File and by the download file names in the tests.
    std::atomic<int> files_{0};  // File() is called from the threads of a test too
};

}  // namespace tidewell::server_test
