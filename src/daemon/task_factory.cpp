/*
 * Builds the default factory, whose makers create each kind of task only when the table calls
 * them. The detector's maker reads its unwatched-rescan interval and its watch limit from Settings
 * on every call, so each table created picks up the current settings.
 */
#include "daemon/task_factory.h"

#include "base/settings.h"
#include "sync/progress_syncer.h"
#include "sync/syncer.h"
#include "watch/detector.h"
#include "worker/recycle_cleaner.h"
#include "worker/worker.h"

TaskFactory TaskFactory::Default() {
    TaskFactory f;
    f.detector = [] {
        Detector::Options options;
        options.limited_rescan_seconds = static_cast<int>(Settings::getInstance().getUnwatchedRescanSeconds());
        options.max_watches = Settings::getInstance().getMaxWatches();
        return std::make_unique<Detector>(options);
    };
    f.recycle_cleaner = [] { return std::make_unique<RecycleCleaner>(); };
    f.syncer = [] { return std::make_unique<Syncer>(); };
    f.progress_syncer = [] { return std::make_unique<ProgressSyncer>(); };
    f.worker = [] { return std::make_unique<Worker>(); };
    return f;
}
