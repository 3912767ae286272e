#include "daemon/task_factory.h"

#include "sync/detector.h"
#include "worker/recycle_cleaner.h"
#include "worker/worker.h"

// The syncer and progress syncer classes are registered here as they are
// built; until then their slots stay empty.
TaskFactory TaskFactory::Default() {
    TaskFactory f;
    f.detector = [] { return std::make_unique<Detector>(); };
    f.recycle_cleaner = [] { return std::make_unique<RecycleCleaner>(); };
    f.worker = [] { return std::make_unique<Worker>(); };
    return f;
}
