/*
 * Holds the process-wide start-up settings in one instance: the constructor fills the built-in
 * defaults, and loadConfigSettings overwrites each field whose key the configuration file gives a
 * non-empty value. Numeric values are range-checked there; most refused values are logged and the
 * old value is kept. Every getter locks the same mutex as the load and the reset, so it never
 * reads a field while one of them is writing.
 */
#include "base/settings.h"

#include "base/config.h"
#include "base/logger.h"
#include "base/working_directory.h"

namespace {

// With the task table's rule below, the default of 3 gives two workers, and the minimum of 2 gives
// one.
constexpr unsigned kDefaultWorkerCount = 3;
// The task table holds the four fixed tasks and worker_count - 1 workers.
constexpr int kMinWorkerCount = 2;
// Each connection's pool: four channels unless the configuration says
// otherwise; more than 64 requests at once to one server is no longer
// a pool but a flood.
constexpr unsigned kDefaultChannelPoolSize = 4;
// Kept as int so the check against the parsed (signed) value in loadConfigSettings compares like
// with like.
constexpr int kMaxChannelPoolSize = 64;

}  // namespace

// A function-local static, so it is built on first use and its construction is thread-safe under
// C++11.
Settings& Settings::getInstance() {
    static Settings instance;
    return instance;
}

Settings::Settings() {
    resetToDefaults();
}

void Settings::resetToDefaults() {
    std::lock_guard<std::mutex> guard(lock);
    pid_file_path = "/var/run/tidewell-daemon.pid";
    log_file_path = "/var/log/tidewell-daemon.log";
    log_level_file_path = "/var/log/tidewell-daemon.debug";
    cert_path = "";
    work_dir_name = kWorkingDirectoryName;
    fstat_db_path = "/tmp/file-status.sqlite";
    filter_db_path = "/tmp/filter.sqlite";
    history_db_path = "/tmp/history.sqlite";
    system_filter_path = "/tmp/filter";
    worker_count = kDefaultWorkerCount;
    socket_path = "";
    ui_socket_path = "";
    ui_port = 1024;
    is_foreground = false;
    mass_removal_share = 50;
    mass_removal_count = 1000;
    unwatched_rescan_seconds = 60;
    max_watches = -1;
    channel_pool_size = kDefaultChannelPoolSize;
}

// The lock is held for the whole load, so a getter on another thread waits until every field has
// been taken. A file that cannot be read returns -1 before any field is touched.
int Settings::loadConfigSettings(const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
    Config config;
    if (config.read(path) != 0) return -1;

    // A missing key or an empty value leaves the field as it was, so an empty entry cannot clear a
    // path back to "".
    auto take = [&config](const char* key, ustring& field) {
        auto it = config.store.find(key);
        if (it != config.store.end() && !it->second.empty()) field = it->second;
    };
    auto has = [&config](const char* key) {
        auto it = config.store.find(key);
        return it != config.store.end() && !it->second.empty();
    };

    take("history_db_path", history_db_path);
    take("fstat_db_path", fstat_db_path);
    take("filter_db_path", filter_db_path);
    take("system_filter_path", system_filter_path);
    take("pid_file_path", pid_file_path);
    take("log_file_path", log_file_path);
    take("log_level_file_path", log_level_file_path);
    take("cert_path", cert_path);
    take("work_dir_name", work_dir_name);
    // For example, 1 is refused with a warning and the count stays at its current value (3 unless
    // a previous load set it).
    if (has("worker_count")) {
        int count = config.get_int("worker_count");
        if (count < kMinWorkerCount) {
            TW_WARNING("client_debug", "worker_count %d refused (at least %d is needed); keeping %u\n", count,
                       kMinWorkerCount, worker_count);
        } else {
            worker_count = static_cast<unsigned>(count);
        }
    }
    take("socket_path", socket_path);
    take("ui_socket_path", ui_socket_path);
    // The port and, further down, max_watches are taken without a range check.
    if (has("ui_port")) ui_port = config.get_int("ui_port");
    if (has("mass_removal_share")) {
        int share = config.get_int("mass_removal_share");
        // A share outside 0..100 is dropped silently, with no warning.
        if (share >= 0 && share <= 100) mass_removal_share = static_cast<unsigned>(share);
    }
    if (has("mass_removal_count")) {
        int count = config.get_int("mass_removal_count");
        // A negative count is dropped silently.
        if (count >= 0) mass_removal_count = static_cast<uint64_t>(count);
    }
    if (has("unwatched_rescan_seconds")) {
        int seconds = config.get_int("unwatched_rescan_seconds");
        if (seconds >= 1) {
            unwatched_rescan_seconds = static_cast<unsigned>(seconds);
        } else {
            TW_WARNING("client_debug", "unwatched_rescan_seconds %d refused (at least 1); keeping %u\n", seconds,
                       unwatched_rescan_seconds);
        }
    }
    if (has("max_watches")) max_watches = config.get_int("max_watches");
    if (has("channel_pool_size")) {
        int size = config.get_int("channel_pool_size");
        // For example, 0 or 65 is refused with a warning.
        if (size >= 1 && size <= kMaxChannelPoolSize) {
            channel_pool_size = static_cast<unsigned>(size);
        } else {
            TW_WARNING("client_debug", "channel_pool_size %d refused (from 1 to %d); keeping %u\n", size,
                       kMaxChannelPoolSize, channel_pool_size);
        }
    }
    // Only the exact value "true" sets it; any other non-empty value, such as "yes" or "TRUE",
    // sets false. The has() check means operator[] never inserts a key here.
    if (has("is_foreground")) is_foreground = config.store["is_foreground"] == "true";
    return 0;
}

// Each getter takes the lock and returns its field by value, so the caller's copy stays valid
// after a later load or reset.
#define TW_SETTINGS_GETTER(type, name, field)    \
    type Settings::name() {                      \
        std::lock_guard<std::mutex> guard(lock); \
        return field;                            \
    }

TW_SETTINGS_GETTER(ustring, getPidFilePath, pid_file_path)
TW_SETTINGS_GETTER(ustring, getLogFilePath, log_file_path)
TW_SETTINGS_GETTER(ustring, getLogLevelFilePath, log_level_file_path)
TW_SETTINGS_GETTER(ustring, getCertPath, cert_path)
TW_SETTINGS_GETTER(ustring, getWorkDirName, work_dir_name)
TW_SETTINGS_GETTER(ustring, getFStatDbPath, fstat_db_path)
TW_SETTINGS_GETTER(ustring, getFilterDbPath, filter_db_path)
TW_SETTINGS_GETTER(ustring, getHistoryDbPath, history_db_path)
TW_SETTINGS_GETTER(ustring, getSystemFilterPath, system_filter_path)
TW_SETTINGS_GETTER(ustring, getSocketPath, socket_path)
TW_SETTINGS_GETTER(ustring, getUISocketPath, ui_socket_path)
TW_SETTINGS_GETTER(unsigned, getWorkerCount, worker_count)
TW_SETTINGS_GETTER(int, getUIPort, ui_port)
TW_SETTINGS_GETTER(bool, isForeground, is_foreground)
TW_SETTINGS_GETTER(unsigned, getMassRemovalShare, mass_removal_share)
TW_SETTINGS_GETTER(uint64_t, getMassRemovalCount, mass_removal_count)
TW_SETTINGS_GETTER(unsigned, getUnwatchedRescanSeconds, unwatched_rescan_seconds)
TW_SETTINGS_GETTER(long, getMaxWatches, max_watches)
TW_SETTINGS_GETTER(unsigned, getChannelPoolSize, channel_pool_size)
