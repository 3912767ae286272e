// Two sessions (A and B) on one view of a real tidewell-server, run by one
// worker with every check real (no stand-ins): what the removal, conflict,
// rescan and filter tests share. Changes travel as they do in the daemon:
// a local event on one side is uploaded, the other side pulls the server's
// change list and downloads; nothing else moves data.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/working_directory.h"
#include "filter/black_list2.h"
#include "filter/force_hash_check_list_cpp.h"
#include "filter/white_list_cpp.h"
#include "fs/file_op.h"
#include "worker_fixture.h"

namespace tidewell::testing {

inline std::string ReadFile(const std::string& path) {
    return TempDir::read(path);
}

// Takes what the event manager hands out, without carrying it out.
struct EventTaker : Task {};

class TwoSidesTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        worker = &MakeWorker();
        worker->stand_ins = false;
    }

    Side& Other(const Side& side) { return &side == &A ? B : A; }
    uint64_t& SyncOf(const Side& side) { return &side == &A ? a_sync : b_sync; }

    // Carries out every pending event; false when something stayed pending.
    bool Run() { return Settle(*worker); }

    // Loop passes until an event of `side` at `path` has been processed once:
    // its outcome (action -9 when it never came).
    Outcome RunOnce(const Side& side, const std::string& path, int passes = 50) {
        const size_t before = Outcomes().size();
        for (int i = 0; i < passes; ++i) {
            worker->RunOnePass();
            std::vector<Outcome> all = Outcomes();
            for (size_t k = before; k < all.size(); ++k)
                if (all[k].event.m_sess_id == side.id && all[k].event.m_path == path) return all[k];
        }
        return Outcome{Event(), 1, -9};
    }

    // `side` pulls the server's changes and carries them out.
    void PullInto(Side& side) {
        SyncOf(side) = Pull(side, SyncOf(side));
        ASSERT_TRUE(Run());
    }

    // Local changes of `paths` on `from` (folders given before what they
    // hold) go up, then down to the other side, and the echo back.
    void Share(Side& from, const std::vector<std::pair<std::string, bool>>& paths) {
        for (const auto& [path, is_dir] : paths) events.PushLocalEvent(LocalEvent(from, path, is_dir));
        ASSERT_TRUE(Run());
        PullInto(Other(from));
        PullInto(from);
    }

    // Writes a file on `side` with a fixed time, so that size and time tell
    // edits apart.
    void Put(Side& side, const std::string& path, const std::string& bytes) {
        WriteFile(side.Path(path), bytes);
        SetMtime(side.Path(path), ++mtime);
    }

    // Records `path` of `side` at `sync_id` with the kind, size, time and
    // hash it has on disk, verified now (bit 0 of the time cleared on a FAT session); an
    // item not on disk is recorded with made-up attributes (size 1, time 1)
    // and the kind given.
    static void Record(Side& side, const std::string& path, uint64_t sync_id = 1, bool absent_is_dir = false) {
        DBFileInfo info;
        info.isExist = 1;
        info.path = path;
        info.syncID = sync_id;
        info.maxSyncID = sync_id;
        struct stat st;
        if (lstat(side.Path(path).c_str(), &st) == 0) {
            info.fileType = S_ISDIR(st.st_mode) ? 1 : 0;
            if (!S_ISDIR(st.st_mode)) {
                info.fileSize = static_cast<uint64_t>(st.st_size);
                const uint32_t t = static_cast<uint32_t>(st.st_mtim.tv_sec);
                info.fileModTime = side.entry.isMSDOS ? t & ~1u : t;
                info.fileCheckSum = Md4Hex(ReadFile(side.Path(path)));
                info.verifiedTime = static_cast<uint32_t>(time(nullptr));  // read just now
            }
        } else {
            info.fileType = absent_is_dir ? 1 : 0;
            info.fileSize = absent_is_dir ? 0 : 1;
            info.fileModTime = 1;
        }
        ASSERT_EQ(side.entry.event_db->setEventInfo(info), 0) << path;
    }

    // The events the manager holds now, taken out (and so no longer pending).
    std::vector<Event> TakeAll() {
        EventTaker taker;
        std::vector<Event> got;
        for (int idle = 0; idle < 8;) {
            Event e;
            if (events.PullEvent(&taker, e) != 0) {
                ++idle;
                continue;
            }
            idle = 0;
            got.push_back(e);
            while (events.DoneEvent(&taker, e) == -1) got.push_back(e);
        }
        return got;
    }
    // "local|server remove|modify <path>[/]" for each event, in order.
    static std::vector<std::string> Describe(const std::vector<Event>& list) {
        std::vector<std::string> out;
        for (const Event& e : list) {
            std::string s = e.isServerEvent() ? "server " : "local ";
            s += e.m_type == Event::EV_REMOVE ? "remove " : "modify ";
            s += e.m_path.str();
            if (e.isDir()) s += "/";
            if (e.isRescan()) s += " rescan";
            out.push_back(s);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Names directly inside a folder of `side` ("" when it is missing).
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string Bin(const Side& side) { return side.local + kRecycleFolderPath; }
    // The session folder's entries, the working directory left out.
    static std::vector<std::string> Visible(const Side& side, const std::string& folder = "/") {
        std::vector<std::string> out;
        for (const std::string& n : Names(side.Path(folder)))
            if (n != kWorkingDirectoryName) out.push_back(n);
        return out;
    }

    // Rows of the recycle table as "path size hash".
    static std::vector<std::string> RecycleRows(const Side& side) {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        if (sqlite3_open((side.config + "/db/event-db.sqlite").c_str(), &db) != SQLITE_OK) return rows;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT path, fileSize, fileCheckSum FROM recycle_bin_table ORDER BY path;", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                           std::to_string(sqlite3_column_int64(st, 1)) + " " +
                           reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    // The content of every conflict copy of `name` in `folder`.
    static std::vector<std::string> ConflictCopies(const std::string& folder, const std::string& stem) {
        std::vector<std::string> out;
        for (const std::string& n : Names(folder))
            if (n.rfind(stem + "_PC_", 0) == 0 && n.find("_Conflict") != std::string::npos)
                out.push_back(ReadFile(folder + "/" + n));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string ConflictName(const std::string& folder, const std::string& stem) {
        for (const std::string& n : Names(folder))
            if (n.rfind(stem + "_PC_", 0) == 0 && n.find("_Conflict") != std::string::npos) return n;
        return "";
    }

    TestWorker* worker = nullptr;
    uint64_t a_sync = 0;
    uint64_t b_sync = 0;
    uint32_t mtime = 1650000000;
};

}  // namespace tidewell::testing
