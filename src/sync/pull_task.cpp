/*
 * Implements the shared pull-task loop and the abort flag that Pause, Stop and Resume set before
 * passing on to Task.
 */
#include "sync/pull_task.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/logger.h"

SessionLimits PullSessionLimits() {
    SessionLimits limits;
    limits.request_seconds = 600;
    return limits;
}

PullTask::PullTask(SessionForm (*make_form)(int*), const SessionLimits& limits, unsigned short_wait,
                   unsigned long_wait, const char* component)
    : form(make_form(&abort_flag)), short_wait_(short_wait), long_wait_(long_wait), component_(component) {
    // The form's stop check follows the live task state, so any state other than RUN counts as a
    // stop.
    form.stop = [this] { return GetState() != RUN; };
    form.limits = limits;
}

int PullTask::Pause() {
    // The flag is raised before the state changes, so a request in flight starts ending at once.
    std::atomic_ref<int>(abort_flag).store(1);
    return Task::Pause();
}

int PullTask::Stop() {
    std::atomic_ref<int>(abort_flag).store(1);
    return Task::Stop();
}

int PullTask::Resume() {
    std::atomic_ref<int>(abort_flag).store(0);
    return Task::Resume();
}

void PullTask::DoTask() {
    LogStart();
    for (;;) {
        State state = GetState();
        if (state == STOP) {
            LogStop();
            return;
        }
        if (state == PAUSE) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (!PrepareNextPass()) {
            Wait(1);
            continue;
        }
        // When HandleError answers kGoOn, Wait(0) starts the next turn at once. A kLongWait answer
        // waits long_wait_ seconds instead, 120 by default for the progress syncer.
        Wait(WaitFor(HandleError(RunPass())));
    }
}

unsigned PullTask::WaitFor(tw_sync::SyncAction action) {
    using tw_sync::SyncAction;
    if (action == SyncAction::kGoOn) return 0;
    if (action == SyncAction::kLongWait) return long_wait_;
    if (action == SyncAction::kUnexpected) TW_CRIT(component_, "abort()\n");
    return short_wait_;
}
