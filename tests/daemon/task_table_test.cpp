/*
 * These tests check a table of tasks built from a factory of makers. create fills four fixed slots
 * and then worker_count minus one worker slots. Slots whose maker is unset stay null. start,
 * pause, resume and stop act on either all tasks or one group of them. CountingTask adds to and
 * takes from a shared atomic, so the tests can see whether every task was destroyed. The main test
 * follows the order create, start_all, the pause and resume pairs, stop_all, destroy.
 */
#include "daemon/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// A task that runs until stopped and counts the calls made on it.
class CountingTask : public Task {
public:
    // The count goes up on construction and down only after Stop and Join, so a count of zero
    // means every task's thread has ended and its object is gone.
    explicit CountingTask(std::atomic<int>* live) : live(live) { ++*live; }
    ~CountingTask() override {
        Stop();
        Join();
        --*live;
    }
    // Calls are counted and then passed to the base class, so the state still changes to PAUSE.
    int Pause() override {
        ++pauses;
        return Task::Pause();
    }
    // The body polls every 2 ms and returns only on STOP, so the thread stays alive through pause
    // and resume.
    void DoTask() override {
        while (GetState() != STOP) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::atomic<int>* live;
    int pauses = 0;
};

// One maker serves the detector, syncer and worker slots. The recycle cleaner and progress syncer
// get none, so those two slots stay null.
TaskFactory counting_factory(std::atomic<int>* live) {
    TaskFactory f;
    auto make = [live] { return std::unique_ptr<Task>(new CountingTask(live)); };
    f.detector = make;
    f.syncer = make;
    f.worker = make;
    return f;
}

TEST(TaskTableTest, FourFixedSlotsThenWorkers) {
    std::atomic<int> live{0};
    TaskTable table;
    // A worker_count of 4 gives four fixed slots plus 3 workers, which is 7 slots.
    ASSERT_EQ(table.create(counting_factory(&live), 4), 0);
    EXPECT_EQ(table.count(), 7u);
    // Slots without a maker stay empty and are skipped below.
    EXPECT_NE(table.get(TaskTable::TASK_DETECTOR), nullptr);
    EXPECT_EQ(table.get(TaskTable::TASK_RECYCLE_CLEANER), nullptr);
    EXPECT_NE(table.get(TaskTable::TASK_SYNCER), nullptr);
    EXPECT_EQ(table.get(TaskTable::TASK_PROGRESS_SYNCER), nullptr);
    for (unsigned i = TaskTable::TASK_FIRST_WORKER; i < 7; ++i) EXPECT_NE(table.get(i), nullptr) << i;
    EXPECT_EQ(table.get(7), nullptr);
    // Five tasks exist: the detector, the syncer and three workers.
    EXPECT_EQ(live.load(), 5);
    EXPECT_EQ(table.detector(), nullptr) << "slot 0 holds another kind of task";
    EXPECT_TRUE(table.workers().empty()) << "no task implements the worker interface";

    table.start_all();
    // Only the non-null slots are checked: 1 and 3 have no task.
    for (unsigned i : {0u, 2u, 4u, 5u, 6u}) EXPECT_EQ(table.get(i)->GetState(), Task::RUN) << i;

    // Pausing the workers leaves the fixed-slot tasks running.
    table.pause_workers();
    EXPECT_EQ(table.get(TaskTable::TASK_DETECTOR)->GetState(), Task::RUN);
    for (unsigned i : {4u, 5u, 6u}) EXPECT_EQ(table.get(i)->GetState(), Task::PAUSE) << i;
    table.resume_workers();
    EXPECT_EQ(table.get(4)->GetState(), Task::RUN);

    // Pausing the syncers leaves the workers running.
    table.pause_syncers();
    EXPECT_EQ(table.get(TaskTable::TASK_SYNCER)->GetState(), Task::PAUSE);
    EXPECT_EQ(table.get(4)->GetState(), Task::RUN);
    table.resume_syncers();
    EXPECT_EQ(table.get(TaskTable::TASK_SYNCER)->GetState(), Task::RUN);

    // stop_all joins each thread, which the id of -1 shows below.
    EXPECT_EQ(table.stop_all(), 0);
    for (unsigned i : {0u, 2u, 4u}) {
        EXPECT_EQ(table.get(i)->GetState(), Task::STOP);
        EXPECT_EQ(table.get(i)->GetId(), -1) << "joined";
    }
    table.destroy();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(live.load(), 0);
}

// A worker_count of 0 or 1 fails with -1 before any task is built, so nothing is left in the table
// or alive.
TEST(TaskTableTest, FewerThanTwoWorkersLeaveTheTableEmpty) {
    std::atomic<int> live{0};
    for (unsigned worker_count : {0u, 1u}) {
        TaskTable table;
        EXPECT_EQ(table.create(counting_factory(&live), worker_count), -1) << worker_count;
        EXPECT_EQ(table.count(), 0u);
        EXPECT_EQ(live.load(), 0);
    }
}

// On an empty table the group calls do nothing and stop_all still reports 0.
TEST(TaskTableTest, AnEmptyTableStopsWithZero) {
    TaskTable table;
    EXPECT_EQ(table.stop_all(), 0);
    table.pause_all();
    table.resume_all();
    table.interrupt_workers(WorkerTask::AbortFilter());
}

}  // namespace
