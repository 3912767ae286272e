/*
 * Owns the daemon's tasks in one vector, indexed by four fixed slots followed by the workers. Each
 * control call applies to every non-empty slot, or only to the worker or syncer slots. The
 * accessors return nullptr until create has filled the table, and destroy or a new create releases
 * every task.
 */
#include "daemon/task_table.h"

#include "base/logger.h"
#include "watch/detector.h"
#include "sync/progress_syncer.h"
#include "sync/syncer.h"

namespace {

const char* const kComponent = "client_debug";

}  // namespace

int TaskTable::create(const TaskFactory& factory, unsigned worker_count) {
    // Cleared first, so a failed create leaves the table empty and a repeated create replaces the
    // old tasks.
    task.clear();
    if (worker_count < 2) {
        TW_ERROR(kComponent, "worker_count %u leaves no worker task\n", worker_count);
        return -1;
    }
    // Four fixed slots plus worker_count - 1 workers: worker_count 4 gives 7 slots, with workers
    // in slots 4 to 6.
    const unsigned task_count = worker_count + 3;
    task.resize(task_count);
    // A factory without a maker leaves its slot null, and every loop below skips null slots.
    auto make = [](const TaskFactory::Make& f) { return f ? f() : std::unique_ptr<Task>(); };
    task[TASK_DETECTOR] = make(factory.detector);
    task[TASK_RECYCLE_CLEANER] = make(factory.recycle_cleaner);
    task[TASK_SYNCER] = make(factory.syncer);
    task[TASK_PROGRESS_SYNCER] = make(factory.progress_syncer);
    for (unsigned i = TASK_FIRST_WORKER; i < task_count; ++i) task[i] = make(factory.worker);
    TW_DEBUG(kComponent, "totally %lu tasks\n", static_cast<unsigned long>(task_count));
    return 0;
}

void TaskTable::destroy() {
    task.clear();
}

Task* TaskTable::get(unsigned index) const {
    return index < task.size() ? task[index].get() : nullptr;
}

Detector* TaskTable::detector() const {
    // dynamic_cast yields nullptr when the slot is empty or holds another kind of task.
    return dynamic_cast<Detector*>(get(TASK_DETECTOR));
}

Syncer* TaskTable::syncer() const {
    return dynamic_cast<Syncer*>(get(TASK_SYNCER));
}

ProgressSyncer* TaskTable::progress_syncer() const {
    return dynamic_cast<ProgressSyncer*>(get(TASK_PROGRESS_SYNCER));
}

std::vector<WorkerTask*> TaskTable::workers() const {
    std::vector<WorkerTask*> out;
    for (unsigned i = TASK_FIRST_WORKER; i < task.size(); ++i)
        if (auto* w = dynamic_cast<WorkerTask*>(task[i].get())) out.push_back(w);
    return out;
}

void TaskTable::start_all() {
    for (auto& t : task)
        if (t) t->Run();
}

int TaskTable::stop_all() {
    // Every task is told to stop before any is joined, so no join waits on a task that was not yet
    // asked to stop.
    for (auto& t : task)
        if (t) t->Stop();
    int result = 0;
    for (auto& t : task)
        if (t) result = t->Join();
    return result;
}

void TaskTable::pause_all() {
    for (auto& t : task)
        if (t) t->Pause();
}

void TaskTable::resume_all() {
    for (auto& t : task)
        if (t) t->Resume();
}

void TaskTable::pause_workers() {
    for (unsigned i = TASK_FIRST_WORKER; i < task.size(); ++i)
        if (task[i]) task[i]->Pause();
}

void TaskTable::resume_workers() {
    for (unsigned i = TASK_FIRST_WORKER; i < task.size(); ++i)
        if (task[i]) task[i]->Resume();
}

void TaskTable::interrupt_workers(const WorkerTask::AbortFilter& filter) {
    // All workers share one barrier, and the wait returns once every worker has let go of its
    // matching work.
    WorkerTask::Barrier barrier;
    for (WorkerTask* worker : workers()) worker->SetAbort(filter, &barrier);
    barrier.wait();
}

void TaskTable::pause_syncers() {
    // Only the two syncer slots are paused; the detector, the recycle cleaner and the workers keep
    // running.
    for (unsigned i : {TASK_SYNCER, TASK_PROGRESS_SYNCER})
        if (Task* t = get(i)) t->Pause();
}

void TaskTable::resume_syncers() {
    for (unsigned i : {TASK_SYNCER, TASK_PROGRESS_SYNCER})
        if (Task* t = get(i)) t->Resume();
}
