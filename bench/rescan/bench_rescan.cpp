// The rescan's comparison of a whole session: 100,000 files in 100 folders
// on disk, the same recorded in a file event database; the walk into a file
// list, the database listing, and the merged comparison (which must find
// nothing to do). Prints bench=rescan case=<case> seconds=<s> lines, then the
// process's peak memory.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "event/file_list.h"
#include "event/string_buffer.h"
#include "store/file_event_db.h"
#include "worker/compare_file_list.h"
#include "worker/file_list_builder.h"
#include "worker/walk.h"

namespace {

// 100 × 1000 gives the 100,000 files printed in every line.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// Counts each action the comparison asks for; an unchanged tree must leave events at 0, which main
// turns into the exit status.
struct Counter : CompareActions {
    size_t events = 0;
    void PushUpload(const ustring&, bool) override { ++events; }
    void PushDownload(const ustring&, bool) override { ++events; }
    void PushRemove(const ustring&, bool) override { ++events; }
    int TestFilteredDelete(const ustring&, bool) override { return 0; }
};

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Creates the tree and records it (one transaction) as a sync would leave it,
// its contents read a few seconds after they were written.
bool Prepare(const std::string& root, const std::string& db_path) {
    // FileEventDB runs initialize and destroy on the path before it is reopened directly with
    // sqlite3 for the bulk inserts; the INSERT needs event_table to exist there.
    FileEventDB db;
    if (db.initialize(db_path) != 0) return false;
    db.destroy();
    sqlite3* raw = nullptr;
    if (sqlite3_open(db_path.c_str(), &raw) != SQLITE_OK) return false;
    // One transaction around all 100,100 inserts, committed after the loops, so rows do not each
    // pay for a commit.
    sqlite3_exec(raw, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Each row is an existing entry at sync ID 1 with size 0 and an empty checksum; ?2 is the
    // mtime and verifiedTime is ?2 + 2, so mtime 1000 gives verifiedTime 1002.
    sqlite3_prepare_v2(raw,
                       "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
                       "fileCheckSum, path, verifiedTime) VALUES (?1, 1, 1, 1, 0, ?2, '', ?3, ?2 + 2);",
                       -1, &st, nullptr);
    auto record = [&](int type, uint32_t mtime, const std::string& path) {
        sqlite3_bind_int(st, 1, type);
        sqlite3_bind_int64(st, 2, mtime);
        // SQLITE_TRANSIENT makes sqlite copy the text, so the bound string need not outlive this
        // call.
        sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        // reset lets the single prepared statement take the next row's bindings.
        sqlite3_reset(st);
    };
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = "/folder-" + std::to_string(d);
        mkdir((root + folder).c_str(), 0755);
        // Folders are type 1 with mtime 0; files are type 0 with their mtime from disk.
        record(1, 0, folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // Every third file (f % 3 == 0) has no extension, e.g. file-0 and file-3; the others
            // end in .txt.
            const std::string path = folder + "/file-" + std::to_string(f) + (f % 3 ? ".txt" : "");
            int fd = open((root + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) return false;
            close(fd);
            struct stat s;
            // The recorded mtime is the one stat reports right after creation, so the walk sees
            // the value the database holds.
            stat((root + path).c_str(), &s);
            record(0, static_cast<uint32_t>(s.st_mtim.tv_sec), path);
        }
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return true;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's path.
    if (!mkdtemp(pattern.data())) return 1;
    const std::string dir = pattern;
    const std::string root = dir + "/session";
    mkdir(root.c_str(), 0755);
    int rc = 0;
    if (!Prepare(root, dir + "/event-db.sqlite")) {
        std::fprintf(stderr, "cannot prepare the tree\n");
        rc = 1;
    } else {
        FileEventDB db;
        db.initialize(dir + "/event-db.sqlite");
        const auto all = std::chrono::steady_clock::now();
        StringBuffer buffer;
        FileList fs_list(buffer);
        FileList db_list(buffer);

        auto t = std::chrono::steady_clock::now();
        WalkReport report;
        // WALK_WITH_STAT gives the walk each entry's stat data; entries the builder could not list
        // go to report.unlisted, which must stay empty for a passing run.
        Walk(ustring(root), FileListBuilder{&fs_list, 0, root.size(), 0, &report.unlisted}, WALK_WITH_STAT,
             nullptr, &report);
        const double walk = Since(t);

        t = std::chrono::steady_clock::now();
        db.getFileList(&db_list, "/");
        const double listing = Since(t);

        t = std::chrono::steady_clock::now();
        Counter counter;
        // Compares the disk list with the database list from "/"; every difference reaches counter
        // as one event.
        CompareFileList("/", fs_list, db_list, false, counter, nullptr);
        const double compare = Since(t);
        const double total = Since(all);

        const int files = kFolders * kFilesPerFolder;
        std::printf("bench=rescan case=walk_100k files=%d seconds=%.3f\n", files, walk);
        std::printf("bench=rescan case=db_list_100k files=%d seconds=%.3f\n", files, listing);
        std::printf("bench=rescan case=compare_100k files=%d seconds=%.3f events=%zu\n", files, compare,
                    counter.events);
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
        std::printf("bench=rescan case=rescan_100k files=%d seconds=%.3f events=%zu peak_rss_mb=%.1f\n", files,
                    total, counter.events, static_cast<double>(usage.ru_maxrss) / 1024.0);
        // Exit status 1 when the comparison found any work or the walk left entries unlisted,
        // since the database was filled from the tree exactly as it is on disk.
        if (counter.events != 0 || !report.unlisted.empty()) rc = 1;
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing; the exit status ignores it.
    std::filesystem::remove_all(dir, ec);
    return rc;
}
