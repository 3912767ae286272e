/*
 * Serves one peer's socket one request at a time until the peer leaves, stays idle too long,
 * breaks the protocol or the server stops. ServeOne reads the fixed header, then the request map
 * through RequestReader. While reading, a placer lambda decides where a file body's bytes go
 * (memory, a temp file, a resume part, or nowhere), and a hook arms the fault rules once the
 * action is known. It then picks a handler with FindAction, checks command and admission, runs the
 * handler under a keep-alive registration and sends the answer. The UploadReceipt links the placer
 * to FinishReceipt, which runs on every path that ends a request.
 */
#include "server/connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/logger.h"
#include "protocol/proto_common.h"
#include "server/actions.h"
#include "server/request_reader.h"
#include "server/server_errors.h"

namespace tw_server {

namespace {

const char* const kComponent = "server";

// Requests are small maps; only file bodies are large, and they stream.
RequestLimits Limits() {
    RequestLimits limits;
    // Text limit 1 << 20 is 1 MiB; a file body is not held to it because the placer streams it
    // elsewhere.
    limits.max_depth = 16;
    limits.max_values = 10000;
    limits.max_text_bytes = 1 << 20;
    return limits;
}

}  // namespace

// control_fd_ is a second descriptor for the same socket, so Shutdown, Linger and Stall can reach
// the socket without the channel. If Open fails, fd is closed here; the duplicate is closed by the
// destructor.
Connection::Connection(ServerContext& server, int fd, std::string peer)
    : server_(server), ch_(Channel::kDefaultCapacity), control_fd_(dup(fd)) {
    state_.peer = std::move(peer);
    state_.socket_fd = control_fd_;
    if (ch_.Open(fd, true) != 0) close(fd);
}

Connection::~Connection() {
    ch_.Close();
    if (control_fd_ >= 0) close(control_fd_);
}

void Connection::Shutdown() {
    // shutdown acts on the socket, not the descriptor, so a read blocked in ServeOne on the
    // channel returns and Run's loop ends.
    if (control_fd_ >= 0) shutdown(control_fd_, SHUT_RDWR);
}

void Connection::Run() {
    TW_DEBUG(kComponent, "%s: connected\n", state_.peer.c_str());
    while (ServeOne()) {
    }
    ch_.Close();
    TW_DEBUG(kComponent, "%s: closed\n", state_.peer.c_str());
    // idle_ is set before finished_, so a finished connection always also reads as idle.
    idle_.store(true);
    finished_.store(true);
}

// Sends what is pending, closes the write side, then reads and drops what the peer still sends,
// for at most 2 seconds or 1 MiB. Closing a socket with unread input makes TCP reset the
// connection, which can discard the final error answer before the peer reads it.
void Connection::Linger() {
    ch_.FlushWrite(0);
    int fd = control_fd_;
    if (fd < 0) return;
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[16384];
    size_t drained = 0;
    while (std::chrono::steady_clock::now() < deadline && drained < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most 100 ms so the deadline is rechecked; a poll error other than
        // EINTR ends the drain.
        if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // 0 means the peer closed its side, so there is nothing left to drain.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        drained += static_cast<size_t>(n);
    }
}

void Connection::AnswerAndClose(uint32_t code, const std::string& reason) {
    Answer answer;
    answer.Error(code, reason);
    // alive 0 tells the peer that this connection will not take another request; every caller
    // returns false right after.
    answer.body["alive"] = uint64_t{0};
    stream_.Send(ch_, answer.body);
    Linger();
}

// Releases what the placer set up for one request. A temp file is removed on every outcome. A
// resume part is kept on a broken connection. On an error answer that did not settle it, the part
// is cut back to its size before this request: a part of 4096 bytes that received 1000 more
// returns to 4096. Either way the busy mark taken by TryBusy is released and the receipt is reset.
void Connection::FinishReceipt(UploadReceipt& receipt, bool broken, bool error_answer) {
    if (receipt.where == UploadReceipt::Temp && !receipt.path.empty()) unlink(receipt.path.c_str());
    if (receipt.where == UploadReceipt::Part && receipt.view != nullptr) {
        if (broken) {
            // Kept for the retry; flushed so that a crash does not leave a
            // part longer than its bytes.
            receipt.view->store().Flush(receipt.path);
        } else if (error_answer && !receipt.settled) {
            truncate(receipt.path.c_str(), static_cast<off_t>(receipt.held_before));
        }
        receipt.view->Unbusy(receipt.token);
    }
    receipt = UploadReceipt{};
}

void Connection::Stall(uint32_t seconds) {
    // Holds the request unanswered until `seconds` pass (0 means a day), the server stops, or the
    // peer hangs up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds == 0 ? 86400 : seconds);
    while (std::chrono::steady_clock::now() < deadline && !server_.stopping()) {
        pollfd p{control_fd_, POLLRDHUP, 0};
        // A zero-timeout poll only samples the socket for a hang-up; the wait itself is SleepUntil
        // in steps of at most 200 ms.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        server_.SleepUntil(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    }
}

bool Connection::SendAnswer(Answer& answer) {
    // A refusing answer tells the peer the connection ends; any other promises kAliveSeconds.
    const uint64_t alive = answer.refuse ? 0u : kAliveSeconds;
    int ret;
    if (answer.write) {
        ret = answer.write(ch_, stream_, alive);
        // A streaming writer may leave bytes buffered, so a failed final flush also counts as a
        // lost answer.
        if (ret == 0 && ch_.FlushWrite(0) != 0) ret = -1;
    } else {
        answer.body["alive"] = alive;
        ret = stream_.Send(ch_, answer.body);
    }
    // Clears a CutAnswer budget so it cannot limit the next request's answer.
    ch_.SetWriteBudget(-1);
    // Finish steps learn whether the answer reached the wire, then are cleared so they never run
    // twice.
    for (auto& finish : answer.finish) finish(ret == 0);
    answer.finish.clear();
    return ret == 0;
}

bool Connection::ServeOne() {
    idle_.store(true);
    if (server_.stopping()) return false;
    ch_.SetTimeout(kIdleCloseSeconds);
    // Budgets and timeouts are reset per request because fault rules change them for one request
    // only.
    ch_.SetReadBudget(-1);
    ch_.SetWriteBudget(-1);
    const uint64_t start = ch_.bytes_read();
    const uint64_t written_before = ch_.bytes_written();

    uint32_t magic = 0;
    // This is the only read under kIdleCloseSeconds; once a request has begun, kTransferSeconds
    // applies.
    if (ch_.ReadInt32(&magic) != 0) return false;  // the peer left, or stayed idle too long
    idle_.store(false);
    ch_.SetTimeout(kTransferSeconds);
    uint8_t version = 0, command = 0;
    uint16_t length = 0;
    if (magic != PROTO_MAGIC) {
        TW_WARNING(kComponent, "%s: not a request (magic 0x%08x); closing\n", state_.peer.c_str(), magic);
        return false;
    }
    if (ch_.ReadByte(&version) != 0 || ch_.ReadByte(&command) != 0 || ch_.ReadInt16(&length) != 0) return false;
    if (version != PROTO_VERSION) {
        TW_WARNING(kComponent, "%s: protocol version %u, this server speaks %d; closing\n", state_.peer.c_str(),
                   version, PROTO_VERSION);
        AnswerAndClose(version < PROTO_VERSION ? SPROTO_ERR_VERSION_TOO_LOW : SPROTO_ERR_VERSION_TOO_HIGH,
                       "this server speaks protocol version 70");
        return false;
    }
    // A nonzero length is refused with an answer, unlike a bad magic, which closes without one.
    if (length != 0) {
        TW_WARNING(kComponent, "%s: payload length %u in the header; closing\n", state_.peer.c_str(), length);
        AnswerAndClose(kMalformedRequest, "the header's payload length must be 0");
        return false;
    }
    // The fault file is checked before each request, so edits apply without a restart.
    server_.faults().Reload();

    // The request, with its file body placed as it arrives.
    UploadReceipt receipt;
    std::string action;
    // Called for a binary member once its key path and length are known, with the request read so
    // far; the returned target says where its bytes go, and an empty target drops them.
    auto placer = [&](const std::vector<std::string>& keys, uint64_t length, const PObject& partial) {
        BinaryTarget target;
        bool file_data = keys.size() == 2 && keys[0] == "file" && keys[1] == "data";
        bool attribute = keys.size() == 2 && keys[0] == "mac_attribute" && keys[1] == "data";
        std::string act = partial["action"].asString().str();
        if (!file_data || !state_.admitted || (act != "upload" && act != "resume_upload")) {
            // Read and dropped: attribute data is not kept, and nothing is
            // stored for a peer that has not been admitted.
            if (!file_data && !attribute) receipt.unexpected = true;
            if (receipt.where == UploadReceipt::None) receipt.where = UploadReceipt::Dropped;
            return target;
        }
        // A resume_upload appends to its part only when the token's view exists, no other request
        // holds the token, and the record is uncommitted and Unbound or Upload.
        if (act == "resume_upload" && partial["resume_token"].isString()) {
            std::string token = partial["resume_token"].asString().str();
            uint64_t view_id = 0;
            View* view = TokenView(token, view_id) ? server_.FindView(view_id) : nullptr;
            if (view != nullptr && view->TryBusy(token)) {
                TokenRecord record;
                bool found = false;
                if (view->GetToken(token, record, found).ok() && found && !record.committed &&
                    (record.kind == TokenKind::Unbound || record.kind == TokenKind::Upload)) {
                    receipt.where = UploadReceipt::Part;
                    receipt.view = view;
                    receipt.token = token;
                    receipt.path = view->store().UploadPath(token);
                    if (!FileSize(receipt.path, receipt.held_before)) receipt.held_before = 0;
                    receipt.md4 = std::make_unique<Md4>();
                    // The digest sees only this request's bytes, so it stands for the whole file
                    // only when the part was empty before.
                    receipt.hashed = receipt.held_before == 0;
                    target.path = receipt.path;
                    target.offset = receipt.held_before;
                    target.hash = receipt.md4.get();
                    return target;
                }
                // Releases the token taken just above when its record does not fit.
                view->Unbusy(token);
            }
            // Unknown, spent or busy: the handler answers that.
            receipt.where = UploadReceipt::Dropped;
            return target;
        }
        receipt.md4 = std::make_unique<Md4>();
        receipt.hashed = true;
        target.hash = receipt.md4.get();
        // An upload body up to kInlineContentLimit stays in memory; a larger one, or a
        // resume_upload without a string token, goes to a temp file.
        if (act == "upload" && length <= kInlineContentLimit) {
            receipt.where = UploadReceipt::Memory;
            target.memory = &receipt.bytes;
            return target;
        }
        receipt.where = UploadReceipt::Temp;
        receipt.path = server_.IncomingPath();
        target.path = receipt.path;
        return target;
    };
    // Runs as the request is read and acts on the first string action only. A CutRequest budget
    // counts from the request's first byte: with after=1000 and 300 bytes read, 700 more may be
    // read; past that, none.
    auto hook = [&](const PObject& partial) {
        if (!action.empty() || !partial["action"].isString()) return;
        action = partial["action"].asString().str();
        if (auto rule = server_.faults().Take(FaultKind::CutRequest, action, nullptr)) {
            uint64_t so_far = ch_.bytes_read() - start;
            ch_.SetReadBudget(rule->bytes > so_far ? static_cast<int64_t>(rule->bytes - so_far) : 0);
        }
        if (auto rule = server_.faults().Take(FaultKind::Throttle, action, nullptr)) ch_.SetReadRate(rule->bytes);
    };

    RequestReader reader(ch_, Limits());
    PObject request;
    ReadOutcome outcome = reader.Read(request, placer, hook);
    ch_.SetReadBudget(-1);
    ch_.SetReadRate(0);
    if (receipt.where == UploadReceipt::Temp || receipt.where == UploadReceipt::Part ||
        receipt.where == UploadReceipt::Memory) {
        // The received length of file/data, which on a cut or short transfer can differ from what
        // the peer announced.
        receipt.stored = request["file"]["data"].asBinary().length;
    }
    if (outcome == ReadOutcome::Broken) {
        FinishReceipt(receipt, true, false);  // before the line: the line says the request is over
        TW_INFO(kComponent, "%s: connection lost in a %s request (%s)\n", state_.peer.c_str(),
                action.empty() ? "new" : action.c_str(), GetErrorString(reader.channel_error()));
        return false;
    }
    if (outcome == ReadOutcome::Malformed) {
        TW_WARNING(kComponent, "%s: malformed request: %s; closing\n", state_.peer.c_str(), reader.problem().c_str());
        // Treated as an error answer, so a resume part is cut back before the closing answer.
        FinishReceipt(receipt, false, true);
        AnswerAndClose(kMalformedRequest, reader.problem());
        return false;
    }

    Answer answer;
    const PObject& action_member = request["action"];
    action = action_member.asString().str();
    const ActionEntry* served = action_member.isString() ? FindAction(action, server_.options()) : nullptr;
    RequestFields fields(request);
    RequestContext rc{server_, state_, command, action, request, fields, receipt, reader.store_error()};
    const PObject& path_member = request["path"];
    std::string path = path_member.asString().str();
    const std::string* fault_path = path_member.isString() ? &path : nullptr;

    // Checked in this order: unknown or withheld action, wrong command, missing admission, then
    // injected stall, injected error, and finally the handler.
    if (served == nullptr) {
        answer.Error(kMalformedRequest,
                     action_member.isString() ? "unknown action \"" + action + "\"" : "missing member \"action\"");
    } else if (command != served->command && (served->other_command == 0 || command != served->other_command)) {
        answer.Error(kMalformedRequest, "\"" + action + "\" does not come with command " + std::to_string(command) +
                                            " (" + ProtoCmd2String(command) + ")");
    } else if (served->needs_admission && !state_.admitted) {
        answer.Error(SPROTO_ERR_SESSION_MISS, "the connection has not been admitted by \"connect\"");
    } else if (auto stall = server_.faults().Take(FaultKind::Stall, action, fault_path)) {
        // The receipt is finished before stalling, since the connection is closed afterwards
        // without an answer.
        FinishReceipt(receipt, false, true);
        // Unless the rule is silent, keep-alives keep flowing during the stall; id 0 means none
        // were registered.
        uint64_t id = stall->silent ? 0 : server_.keepalive().Register(ch_);
        Stall(stall->seconds);
        if (id != 0) server_.keepalive().Unregister(id);
        TW_INFO(kComponent, "%s: %s stalled without an answer; closing\n", state_.peer.c_str(), action.c_str());
        return false;
    } else if (auto error = server_.faults().Take(FaultKind::Error, action, fault_path)) {
        answer.Error(error->code, "injected");
    } else {
        // Keep-alives run while the handler works; Unregister reports whether one failed to send,
        // which makes the answer broken.
        uint64_t id = server_.keepalive().Register(ch_);
        served->handler(rc, answer);
        // An injected delay comes after the work is done and before the answer.
        if (auto delay = server_.faults().Take(FaultKind::Delay, action, fault_path)) {
            server_.SleepUntil(std::chrono::steady_clock::now() + std::chrono::seconds(delay->seconds));
        }
        uint32_t notices = 0;
        bool failed = false;
        server_.keepalive().Unregister(id, &notices, &failed);
        if (failed) {
            TW_INFO(kComponent, "%s: connection lost while working on %s\n", state_.peer.c_str(), action.c_str());
            answer.broken = true;
        }
    }

    if (answer.broken) {
        if (!answer.reason.empty()) {
            TW_ERROR(kComponent, "%s: %s %s failed: %s; closing\n", state_.peer.c_str(), action.c_str(), path.c_str(),
                     answer.reason.c_str());
        }
        // A broken request keeps its resume part for a retry, runs the finish steps with false and
        // closes without answering.
        FinishReceipt(receipt, true, false);
        for (auto& finish : answer.finish) finish(false);
        return false;
    }
    // An error answer cuts a resume part back here, before the answer goes out.
    FinishReceipt(receipt, false, answer.is_error());
    if (answer.is_error()) {
        TW_INFO(kComponent, "%s: %s %s: error %llu (%s)\n", state_.peer.c_str(), action.c_str(), path.c_str(),
                static_cast<unsigned long long>(answer.body["error"]["code"].asInteger()), answer.reason.c_str());
    }
    if (auto cut = server_.faults().Take(FaultKind::CutAnswer, action, fault_path)) {
        // CutAnswer lets only `bytes` of this answer be written; SendAnswer then sees the write
        // fail.
        ch_.SetWriteBudget(static_cast<int64_t>(cut->bytes));
    }
    if (!SendAnswer(answer)) {
        TW_INFO(kComponent, "%s: connection lost while answering %s\n", state_.peer.c_str(), action.c_str());
        return false;
    }
    // What crossed the wire, keep-alives included: the measure of a transfer.
    TW_DEBUG(kComponent, "%s: %s %s: %s, %llu bytes in, %llu bytes out\n", state_.peer.c_str(), action.c_str(),
             path.c_str(), answer.is_error() ? "error" : "ok", static_cast<unsigned long long>(ch_.bytes_read() - start),
             static_cast<unsigned long long>(ch_.bytes_written() - written_before));
    // The answer agreeing to encryption is sent in plain text first; only then is the channel
    // converted, and a failed handshake closes the connection.
    if (answer.start_tls) {
        if (ch_.ConvertToSSLChannel(true) != 0) {
            TW_WARNING(kComponent, "%s: TLS handshake failed; closing\n", state_.peer.c_str());
            return false;
        }
        state_.tls = true;
        TW_DEBUG(kComponent, "%s: channel encrypted\n", state_.peer.c_str());
    }
    return true;
}

}  // namespace tw_server
