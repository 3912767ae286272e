#include "session/notice_sender.h"

#include <system_error>
#include <utility>

#include "base/logger.h"

namespace {

const char* const kComponent = "channel_ui_debug";

}  // namespace

NoticeSender::NoticeSender(size_t capacity, SendFunction send) : queue_(capacity), send_(std::move(send)) {}

NoticeSender::~NoticeSender() { Stop(); }

bool NoticeSender::Start() {
    if (thread_.joinable()) return false;
    queue_.Open();
    try {
        thread_ = std::thread(&NoticeSender::Run, this);
    } catch (const std::system_error& e) {
        TW_ERROR(kComponent, "cannot start the UI notice sender: %s\n", e.what());
        queue_.Close();
        return false;
    }
    return true;
}

void NoticeSender::Stop() {
    if (!thread_.joinable()) return;
    queue_.Close();
    thread_.join();
}

bool NoticeSender::Post(PObject notice) { return queue_.Push(std::move(notice)); }

void NoticeSender::Run() {
    PObject notice;
    while (queue_.Pop(notice)) {
        send_(notice);
        notice.clear();
        // One line per burst of drops: when the queue has run dry again.
        const uint64_t dropped = queue_.dropped();
        if (dropped != reported_ && queue_.size() == 0) {
            TW_WARNING(kComponent, "%llu progress notices for the UI were dropped while it kept up too slowly\n",
                       static_cast<unsigned long long>(dropped - reported_));
            reported_ = dropped;
        }
    }
}
