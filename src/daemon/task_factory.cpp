#include "daemon/task_factory.h"

#include "sync/progress_syncer.h"
#include "sync/syncer.h"
#include "watch/detector.h"
#include "worker/recycle_cleaner.h"
#include "worker/worker.h"

TaskFactory TaskFactory::Default() {
    TaskFactory f;
    f.detector = [] { return std::make_unique<Detector>(); };
    f.recycle_cleaner = [] { return std::make_unique<RecycleCleaner>(); };
    f.syncer = [] { return std::make_unique<Syncer>(); };
    f.progress_syncer = [] { return std::make_unique<ProgressSyncer>(); };
    f.worker = [] { return std::make_unique<Worker>(); };
    return f;
}
