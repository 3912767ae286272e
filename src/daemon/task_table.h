// The daemon's task table: the tasks that exist between "link" and
// "unlink", four fixed slots and then the workers. Empty slots (a factory
// without that maker) are skipped when the table is started, paused or
// stopped.
//
// Thread safety: none of its own. The application's message loop is the
// only thread that fills, starts, stops or empties the table; the tasks
// themselves may be paused, resumed and asked from any thread (base/task.h),
// but the table must not be filled or emptied meanwhile.
#pragma once

#include <memory>
#include <vector>

#include "base/task.h"
#include "daemon/task_factory.h"
#include "worker/worker_task.h"

class Detector;
class Syncer;
class ProgressSyncer;

class TaskTable {
public:
    // Fixed slots of the table; workers follow from TASK_FIRST_WORKER.
    enum : unsigned {
        TASK_DETECTOR = 0,
        TASK_RECYCLE_CLEANER = 1,
        TASK_SYNCER = 2,
        TASK_PROGRESS_SYNCER = 3,
        TASK_FIRST_WORKER = 4,
    };

    // Fills the table from `factory`: the fixed slots and worker_count - 1
    // workers. 0, or -1 (logged, the table left empty) when worker_count
    // leaves no worker.
    int create(const TaskFactory& factory, unsigned worker_count);
    // Destroys every task (each stops and joins in its destructor).
    void destroy();

    // The task of one slot, or nullptr (an empty table, or an empty slot).
    Task* get(unsigned index) const;
    unsigned count() const { return static_cast<unsigned>(task.size()); }
    // The tasks of the fixed slots, or nullptr (an empty table, or the slot
    // holds another kind of task).
    Detector* detector() const;
    Syncer* syncer() const;
    ProgressSyncer* progress_syncer() const;
    // The tasks of the worker slots that implement the worker interface.
    std::vector<WorkerTask*> workers() const;

    void start_all();
    // Stops every task, then joins each: the result of the last join, 0
    // with no tasks.
    int stop_all();
    void pause_all();
    void resume_all();
    void pause_workers();
    void resume_workers();
    // Asks every worker to let go of the work that `filter` matches and waits
    // until they have (see worker/worker_task.h). Returns at once when no
    // worker is busy on a match, and with no workers at all.
    void interrupt_workers(const WorkerTask::AbortFilter& filter);
    // The two syncers: a pause ends a pull in flight within about a second
    // (their abort flag), so that nothing holds a channel of a connection
    // that is being reloaded.
    void pause_syncers();
    void resume_syncers();

private:
    std::vector<std::unique_ptr<Task>> task;
};
