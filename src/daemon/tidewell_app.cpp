#include "daemon/tidewell_app.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/settings.h"
#include "session/ui_ipc.h"

namespace {

const char* const kComponent = "client_debug";
constexpr std::chrono::seconds kTransferTick{1};

}  // namespace

TidewellApp::TidewellApp() : TidewellApp(TaskFactory::Default()) {}

TidewellApp::TidewellApp(TaskFactory f) : factory(std::move(f)) {}

TidewellApp::~TidewellApp() {
    kill();
    if (linked) do_unlink();
}

int TidewellApp::run() {
    std::lock_guard<std::mutex> guard(msg_lock);
    if (thread_started) return -1;
    app_running = true;
    loop_open = true;
    try {
        msg_thread = std::thread(&TidewellApp::do_main_loop, this);
    } catch (const std::system_error& e) {
        TW_ERROR(kComponent, "pthread_create: %s (%d)\n", e.code().message().c_str(), e.code().value());
        app_running = false;
        loop_open = false;
        return -1;
    }
    thread_started = true;
    return 0;
}

int TidewellApp::send_message(const PObject& msg, PObject& result) {
    std::future<int> handled;
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        if (!loop_open) return -1;
        msg_queue.push_back(Request{&msg, &result, std::promise<int>()});
        handled = msg_queue.back().done.get_future();
    }
    msg_cond.notify_one();
    // Set once: by the loop after the handler has filled `result`, or by
    // fail_pending_locked when the loop ends first. Either way `result` is
    // not touched after the value is set.
    return handled.get();
}

int TidewellApp::send_message(const PObject& msg) {
    PObject ignored;
    return send_message(msg, ignored);
}

void TidewellApp::kill() {
    PObject stop;
    stop["action"] = "stop";
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        if (!thread_started) return;
        // Nobody waits for the answer; `stop` outlives the loop (joined below).
        if (loop_open) msg_queue.push_back(Request{&stop, nullptr, std::promise<int>()});
    }
    msg_cond.notify_one();
    msg_thread.join();
    std::lock_guard<std::mutex> guard(msg_lock);
    thread_started = false;
}

void TidewellApp::do_main_loop() {
    TW_INFO(kComponent, "main thread starts receiving messages\n");
    while (app_running) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(msg_lock);
            if (msg_queue.empty()) TW_DEBUG(kComponent, "waiting for instructions\n");
            while (msg_queue.empty()) {
                // Idle: the transfers are read once a second so that their
                // speed is known when the status is asked for.
                if (msg_cond.wait_for(lock, kTransferTick) == std::cv_status::timeout && msg_queue.empty()) {
                    lock.unlock();
                    read_transfers();
                    lock.lock();
                }
            }
            request = std::move(msg_queue.front());
            msg_queue.pop_front();
        }
        PObject discarded;
        PObject& reply = request.result ? *request.result : discarded;
        handle_control(*request.msg, reply);
        reply["ack"] = "ok";
        request.done.set_value(0);
    }
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        loop_open = false;
        fail_pending_locked();
    }
    TW_INFO(kComponent, "main thread down\n");
}

void TidewellApp::fail_pending_locked() {
    for (Request& request : msg_queue) request.done.set_value(-1);
    msg_queue.clear();
}

void TidewellApp::handle_control(const PObject& msg, PObject& reply) {
    TW_DEBUG(kComponent, ">>> %s\n", msg.toString().c_str());
    if (!msg.hasMember("action")) return;
    ustring action = msg["action"].asString();
    if (const ActionEntry* entry = find_action(action.str())) {
        (this->*entry->handler)(msg, reply);
    } else {
        TW_ERROR(kComponent, "<<< Unknown IPC action: %s\n", action.c_str());
    }
}

void TidewellApp::link_action(const PObject&, PObject& reply) {
    do_link(reply);
}

void TidewellApp::unlink_action(const PObject&, PObject&) {
    do_unlink();
}

// Ends the loop after this request; the environment goes with it.
void TidewellApp::stop_action(const PObject&, PObject&) {
    app_running = false;
    do_unlink();
}

int TidewellApp::do_link(PObject& reply) {
    // A second environment and task table over the first would leave the old
    // tasks running on torn-down state: the UI must unlink first.
    if (linked) {
        TW_WARNING(kComponent, "daemon is already linked, link refused\n");
        reply["error"] = "Already linked";
        return -1;
    }
    if (init_env() < 0) {
        TW_ERROR(kComponent, "failed to initialize environment\n");
        reply["error"] = "Failed to initialize environment";
        destroy_env();
        return -1;
    }
    if (init_tasks() < 0) {
        TW_ERROR(kComponent, "failed to initialize members\n");
        reply["error"] = "Failed to initialize members";
        tasks.destroy();
        destroy_env();
        return -1;
    }
    // Before the tasks, so that none waits on the UI while it syncs.
    UI_IPC::StartSending();
    tasks.start_all();
    linked = true;
    return 0;
}

int TidewellApp::do_unlink() {
    TW_INFO(kComponent, "unlink daemon\n");
    tasks.stop_all();
    UI_IPC::StopSending();
    tasks.destroy();
    destroy_env();
    linked = false;
    return 0;
}

int TidewellApp::init_tasks() {
    return tasks.create(factory, Settings::getInstance().getWorkerCount());
}

void TidewellApp::print_settings() {
    Settings& s = Settings::getInstance();
    TW_DEBUG(kComponent, "======= Settings =======\n");
    TW_DEBUG(kComponent, "pid_file_path: %s\n", s.getPidFilePath().c_str());
    TW_DEBUG(kComponent, "log_file_path: %s\n", s.getLogFilePath().c_str());
    TW_DEBUG(kComponent, "log_level_file_path: %s\n", s.getLogLevelFilePath().c_str());
    TW_DEBUG(kComponent, "worker_count: %u\n", s.getWorkerCount());
    TW_DEBUG(kComponent, "socket_path: %s\n", s.getSocketPath().c_str());
    TW_DEBUG(kComponent, "is_foreground: %s\n", s.isForeground() ? "true" : "false");
    TW_DEBUG(kComponent, "fstat_db_path: %s\n", s.getFStatDbPath().c_str());
    TW_DEBUG(kComponent, "filter_db_path: %s\n", s.getFilterDbPath().c_str());
    TW_DEBUG(kComponent, "cert_path: %s\n", s.getCertPath().c_str());
}
