// The process-wide start-up settings: built-in defaults, overwritten once at
// start from the configuration file.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/ustring.h"

class Settings {
public:
    static Settings& getInstance();

    // 0 after the file was read, -1 when it cannot be read or holds an
    // invalid line (every setting then keeps its value).
    int loadConfigSettings(const ustring& path);

    ustring getPidFilePath();
    ustring getLogFilePath();
    ustring getLogLevelFilePath();
    ustring getCertPath();
    ustring getWorkDirName();
    ustring getFStatDbPath();
    ustring getFilterDbPath();
    ustring getHistoryDbPath();
    ustring getSystemFilterPath();
    ustring getSocketPath();
    ustring getUISocketPath();
    unsigned getWorkerCount();
    int getUIPort();
    bool isForeground();
    // The mass-removal guard: removals that take at least this share (in
    // percent) of a session's files and at least this many files are held
    // until the user decides.
    unsigned getMassRemovalShare();
    uint64_t getMassRemovalCount();
    // The watch limit: how often a session whose folders do not all get a
    // watch is rescanned (and its missing watches tried again), and how many
    // watches one session may hold (negative: as many as the kernel gives).
    unsigned getUnwatchedRescanSeconds();
    long getMaxWatches();
    // Channels in each connection's pool: how many requests to one server
    // may run at once (workers and syncers share them).
    unsigned getChannelPoolSize();

    // Restores every built-in default.
    void resetToDefaults();

    Settings();

private:
    // Guards every setting below: loads and resets write them all under it,
    // the getters read one under it (and return a copy). A leaf lock.
    std::mutex lock;
    ustring pid_file_path;
    ustring log_file_path;
    ustring log_level_file_path;
    ustring cert_path;
    ustring work_dir_name;
    ustring fstat_db_path;
    ustring filter_db_path;
    ustring history_db_path;
    ustring system_filter_path;
    unsigned worker_count;
    ustring socket_path;
    ustring ui_socket_path;
    int ui_port;
    bool is_foreground;
    unsigned mass_removal_share;
    uint64_t mass_removal_count;
    unsigned unwatched_rescan_seconds;
    long max_watches;
    unsigned channel_pool_size;
};
