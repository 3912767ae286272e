#include "session/notice_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A UI held by the test: each send waits until the gate opens, and what
// arrives is kept in order.
class HeldUI {
public:
    int Send(const PObject& notice) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        got_.push_back(notice);
        changed_.notify_all();
        return 0;
    }
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    bool WaitReceived(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<PObject> got() {
        std::lock_guard<std::mutex> guard(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
    std::vector<PObject> got_;
};

PObject Notice(const std::string& kind, const std::string& path, uint64_t n) {
    PObject notice;
    notice["notify"] = ustring(kind);
    notice["path"] = ustring(path);
    notice["n"] = n;
    return notice;
}

// While the UI takes nothing, posting goes on without waiting: the queue
// keeps its capacity of the latest progress notices and every error; once
// the UI takes notices again, each path's notices arrive in the order they
// were posted.
TEST(NoticeSenderTest, AStuckUIHoldsUpNoPosterAndLosesOnlyProgress) {
    constexpr size_t kCapacity = 16;
    constexpr uint64_t kPosts = 5000;
    HeldUI ui;
    NoticeSender sender(kCapacity, [&](const PObject& n) { return ui.Send(n); });
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(sender.Post(Notice("syncing_file", "/first", 0)));
    ASSERT_TRUE(ui.WaitEntered(1));  // the sender is stuck in its first send

    uint64_t errors = 0;
    for (uint64_t n = 1; n < kPosts; ++n) {
        const bool error = n % 500 == 0;
        errors += error;
        ASSERT_TRUE(sender.Post(Notice(error ? "error" : (n % 2 ? "syncing_file" : "recent_file"),
                                       "/p" + std::to_string(n % 7), n)));
    }
    const uint64_t delivered = 1 + kCapacity;  // the one in flight, and a full queue
    EXPECT_EQ(sender.dropped(), kPosts - delivered);

    ui.Open();
    ASSERT_TRUE(ui.WaitReceived(delivered));
    sender.Stop();
    const std::vector<PObject> got = ui.got();
    ASSERT_EQ(got.size(), delivered);
    EXPECT_EQ(got[0]["path"].asString(), "/first");
    std::map<std::string, uint64_t> last;
    uint64_t errors_got = 0;
    for (const PObject& n : got) {
        const std::string path = n["path"].asString().str();
        if (last.count(path)) {
            EXPECT_LT(last[path], n["n"].asUInt64()) << path;
        }
        last[path] = n["n"].asUInt64();
        errors_got += n["notify"].asString() == "error";
    }
    EXPECT_EQ(errors_got, errors);
    // The latest progress notices are the ones kept.
    EXPECT_EQ(got.back()["n"].asUInt64(), kPosts - 1);
}

TEST(NoticeSenderTest, StopDiscardsWhatIsQueuedAndRefusesMore) {
    HeldUI ui;
    NoticeSender sender(8, [&](const PObject& n) { return ui.Send(n); });
    EXPECT_FALSE(sender.Post(Notice("error", "/before", 0)));  // not running: the caller sends
    ASSERT_TRUE(sender.Start());
    EXPECT_FALSE(sender.Start());
    ASSERT_TRUE(sender.Post(Notice("error", "/a", 1)));
    ASSERT_TRUE(ui.WaitEntered(1));
    ASSERT_TRUE(sender.Post(Notice("error", "/b", 2)));
    ASSERT_TRUE(sender.Post(Notice("recent_file", "/c", 3)));
    ui.Open();
    sender.Stop();
    EXPECT_FALSE(sender.Post(Notice("error", "/after", 4)));
    const std::vector<PObject> got = ui.got();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0]["path"].asString(), "/a");
    // Whatever the sender had not taken when it stopped is counted.
    EXPECT_EQ(got.size() + sender.dropped(), 3u);
    // It starts again after a stop.
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(sender.Post(Notice("error", "/again", 5)));
    ASSERT_TRUE(ui.WaitReceived(got.size() + 1));
    sender.Stop();
    EXPECT_EQ(ui.got().back()["path"].asString(), "/again");
}

}  // namespace
