// One daemon driven through tidewell-ctl as a user would, with one sync
// folder, and the small views of folders that end-to-end tests compare.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/working_directory.h"
#include "ctl_runner.h"
#include "daemon_harness.h"
#include "delta/md4.h"
#include "support/server_process.h"

namespace tidewell::e2e {

// A configuration with owner-only local sockets and verbose sync logs, and
// an empty folder to synchronise; `start` runs "tidewell-ctl start".
struct CtlClient {
    CtlClient() : conf(free_ui_port()) {
        conf.values["socket_path"] = conf.dir.file("control.sock");
        conf.values["ui_socket_path"] = conf.dir.file("ui.sock");
        conf.dir.write("levels", "worker_debug = 7\nsyncer_debug = 6\nclient_debug = 6\n");
        config = conf.write();
        folder = conf.dir.file("folder");
        std::filesystem::create_directories(folder);
    }
    Output ctl(std::vector<std::string> args) const {
        args.push_back("--config");
        args.push_back(config);
        return run_ctl(args);
    }
    std::string Path(const std::string& p) const { return folder + p; }

    DaemonConfig conf;
    std::string config;
    std::string folder;
    CtlStart start;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything in a client's folder but the working directory: "path=content",
// or "path/" for folders, sorted.
inline std::vector<std::string> Tree(const CtlClient& c) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c.folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const std::string rel = it->path().string().substr(c.folder.size());
        if (rel.rfind(kWorkingDirectoryPath, 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(it->is_directory(ec) ? rel + "/" : rel + "=" + testing::TempDir::read(it->path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether some file of `tree` holds exactly `content`.
inline bool Holds(const std::vector<std::string>& tree, const std::string& content) {
    return std::any_of(tree.begin(), tree.end(), [&](const std::string& item) {
        return item.size() > content.size() + 1 &&
               item.compare(item.size() - content.size(), content.size(), content) == 0 &&
               item[item.size() - content.size() - 1] == '=';
    });
}

inline std::string Md4Hex(const std::string& bytes) {
    uint8_t digest[Md4::DIGEST_SIZE];
    Md4::digest(bytes.data(), bytes.size(), digest);
    return Md4::toHex(digest).str();
}

// The server's listing of view 1: one line per item,
// "path<TAB>kind sync_id size md4".
inline std::string ServerListing(const testing::ServerProcess& server) {
    int status = 0;
    return testing::ServerProcess::RunTool(kBin + "/tidewell-server", {"ls", "--root", server.root()}, status);
}

// Polls `done` every 100 ms until it holds or `bound` has passed; whether
// it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tidewell::e2e
