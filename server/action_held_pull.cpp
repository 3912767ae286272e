// "held_pull": one request per client connection that waits until one of
// the sessions it names has a change after its sync id, or a timeout.
//
//   request: "session", "view_id" (as every request), "timeout" (optional,
//            seconds: the longest the client wants to wait), "sessions": an
//            array of {"id", "view_id", "path", "recursive", "sync_id"},
//            each as its "pull_event" would name it
//   answer:  "changed": the ids of the sessions that have something to pull
//            (empty when the wait timed out or the server is stopping)
//
// While it waits the thread sleeps in poll() on an eventfd that commits to
// the named views write to, and on the socket for a hang-up (the client
// ends a wait it no longer needs by closing the channel); keep-alive
// notices go out meanwhile as for any long answer. No timer, no polling.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "server/actions.h"
#include "server/server_errors.h"
#include "server/server_paths.h"

namespace tw_server {

namespace {

// More would make one request a scan of the whole index at every commit.
constexpr size_t kMaxSessions = 1000;

struct Watched {
    uint64_t id = 0;
    View* view = nullptr;
    std::string path;
    bool recursive = true;
    uint64_t sync_id = 0;
};

// Reads "sessions"; false after answering the error.
bool ReadSessions(RequestContext& rc, Answer& answer, std::vector<Watched>& out) {
    const PObject& list = rc.request["sessions"];
    if (!list.isArray() || list.asArray().empty() || list.asArray().size() > kMaxSessions) {
        answer.Error(kMalformedRequest, "\"sessions\" must be an array of 1.." + std::to_string(kMaxSessions) + " maps");
        return false;
    }
    for (const PObject& item : list.asArray()) {
        RequestFields fields(item);
        Watched w;
        uint64_t view_id = 0;
        fields.Integer("id", w.id);
        fields.Integer("view_id", view_id);
        fields.String("path", w.path);
        fields.Bool("recursive", w.recursive);
        fields.Integer("sync_id", w.sync_id);
        if (!fields.ok()) {
            answer.Error(kMalformedRequest, "in \"sessions\": " + fields.problem());
            return false;
        }
        w.view = rc.server.FindView(view_id);
        if (w.view == nullptr) {
            answer.Error(SPROTO_ERR_INVALID_VIEW_ID, "no such view " + std::to_string(view_id));
            return false;
        }
        const char* problem = ViewPathProblem(w.path, EventPathRoot::Allow);
        if (problem != nullptr) {
            answer.Error(SPROTO_ERR_VIEW_INVALID_PATH, std::string("invalid path: ") + problem);
            return false;
        }
        out.push_back(std::move(w));
    }
    return true;
}

// The sessions with a change after their sync id. A folder that is no
// longer one counts as changed: its pull reports that. false when the
// index failed (`answer` says so).
bool FindChanged(const std::vector<Watched>& watched, Answer& answer, std::vector<uint64_t>& changed) {
    for (const Watched& w : watched) {
        std::vector<Entry> records;
        uint64_t next = w.sync_id;
        Status status = w.view->Pull(w.path, w.recursive, w.sync_id, PullCondition{}, 1, records, next);
        if (status.broken) {
            answer.Failed(status);
            return false;
        }
        if (!status.ok() || next != w.sync_id) changed.push_back(w.id);
    }
    return true;
}

std::chrono::milliseconds Jittered(uint32_t seconds) {
    thread_local std::minstd_rand random{std::random_device{}()};
    const int64_t full = int64_t{seconds} * 1000;
    std::uniform_int_distribution<int64_t> cut(0, full / 5);
    return std::chrono::milliseconds(full - cut(random));
}

// Registers one eventfd on the views and the stop signal for its lifetime.
class Waiter {
public:
    Waiter(ServerContext& server, const std::vector<Watched>& watched) : server_(server) {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) return;
        for (const Watched& w : watched) views_.insert(w.view);
        for (View* view : views_) view->changes().Add(fd_);
        server_.stop_signal().Add(fd_);
    }
    ~Waiter() {
        if (fd_ < 0) return;
        for (View* view : views_) view->changes().Remove(fd_);
        server_.stop_signal().Remove(fd_);
        close(fd_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool ok() const { return fd_ >= 0; }

    enum Outcome { kWoken, kTimeout, kHangUp };
    Outcome Sleep(int socket_fd, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return kTimeout;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {socket_fd, POLLRDHUP, 0}};
            int n = poll(fds, socket_fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return kHangUp;
            }
            if (n == 0) return kTimeout;
            if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return kHangUp;
            eventfd_t count = 0;
            eventfd_read(fd_, &count);
            return kWoken;
        }
    }

private:
    ServerContext& server_;
    std::set<View*> views_;
    int fd_ = -1;
};

}  // namespace

void HandleHeldPull(RequestContext& rc, Answer& answer) {
    uint64_t timeout = rc.server.options().held_pull_seconds;
    rc.fields.Integer("timeout", timeout, false);
    if (RejectMalformed(rc, answer)) return;
    if (AuthorizeView(rc, answer, false) == nullptr) return;
    std::vector<Watched> watched;
    if (!ReadSessions(rc, answer, watched)) return;
    timeout = std::clamp<uint64_t>(timeout, 1, rc.server.options().held_pull_seconds);
    const auto deadline = std::chrono::steady_clock::now() + Jittered(static_cast<uint32_t>(timeout));

    // Registered before the first look, so that a commit between the look
    // and the sleep still wakes it.
    Waiter waiter(rc.server, watched);
    if (!waiter.ok()) {
        answer.broken = true;
        answer.reason = "cannot make an eventfd";
        return;
    }
    std::vector<uint64_t> changed;
    for (;;) {
        changed.clear();
        if (!FindChanged(watched, answer, changed)) return;
        if (!changed.empty() || rc.server.stopping()) break;
        Waiter::Outcome outcome = waiter.Sleep(rc.conn.socket_fd, deadline);
        if (outcome == Waiter::kTimeout) break;
        if (outcome == Waiter::kHangUp) {
            // The client gave the wait up; nobody reads an answer.
            answer.broken = true;
            return;
        }
    }
    PObject::vector& list = answer.body["changed"].asArray();
    for (uint64_t id : changed) list.push_back(PObject(id));
}

}  // namespace tw_server
