// bench=server: the stand-in server through its protocol, end to end over
// loopback, the server a real process started with --no-fsync (flushes off,
// commits still atomic):
//   pull_100k    a 100,000-record view pulled from 0, page by page (seconds)
//   small_10k    10,000 uploads of 4 KiB from 4 connections (seconds; target 2)
//   upload_1g    one 1 GiB resumable upload, token and dry run included (MB/s)
//   download_1g  the same file downloaded (MB/s)
//   idle_waits   1,000 connections each holding a "held_pull" on an idle
//                view (re-armed when it times out): the server's CPU seconds
//                over 60 s and its resident size, in all and per connection
//                beyond the server's size before they came
// The two 1 GiB figures carry `ratio` against the plain-socket copy of
// bench=pstream (tidewell::bench::PlainSocketCopy), measured here in the
// same run on the same file; `memory` gives the server's peak resident size
// before and after the 1 GiB transfers, which stays flat in the file size.
// Usage: bench_server [FOLDER] [CASE] (default: the temp folder, every case;
// needs about 3 GiB). CASE "idle_waits" runs that case alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delta/md4.h"
#include "protocol/proto_common.h"
#include "server/content_store.h"
#include "server/patches.h"
#include "server/view_index.h"
#include "support/plain_socket.h"
#include "support/process_cpu.h"
#include "support/server_process.h"
#include "support/sync_client.h"

namespace {

using tidewell::bench::SecondsSince;
using tidewell::testing::SyncClient;

// 2^30 bytes, 1 GiB.
constexpr uint64_t kBig = uint64_t{1} << 30;
// 10,000 files of 4 KiB over 4 connections gives 2,500 uploads per connection.
constexpr int kSmallFiles = 10000;
constexpr size_t kSmallSize = 4096;
constexpr int kConnections = 4;
// The server is started with this --token and every client connects with it.
const std::string kToken = "bench";

// MD4 of a buffer as hex text, the form used for every hash sent to the server here.
std::string Hex(const void* data, size_t size) {
    uint8_t digest[Md4::DIGEST_SIZE];
    Md4::digest(data, size, digest);
    return Md4::toHex(digest).str();
}

// Fields that every request carries: SessionMembers for kToken with 1, plus node_id 0.
PObject Members() {
    PObject m = tidewell::testing::SessionMembers(kToken, 1);
    m["node_id"] = uint64_t{0};
    return m;
}

using tidewell::bench::CpuSeconds;

// User plus system time of this process; the microsecond parts are added before scaling, so
// together they add up to 2 s.
double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU both sides spend on a case: wall time on this shared machine
// depends on who else runs; CPU time much less.
struct CpuMeter {
    // Both CPU baselines are taken at construction and Text reports the growth since then, so a
    // meter must be built just before the case it measures.
    explicit CpuMeter(pid_t server) : pid(server), server0(CpuSeconds(server)), client0(OwnCpuSeconds()) {}
    std::string Text() const {
        char buf[96];
        std::snprintf(buf, sizeof buf, "server_cpu_s=%.2f client_cpu_s=%.2f", CpuSeconds(pid) - server0,
                      OwnCpuSeconds() - client0);
        return buf;
    }
    pid_t pid;
    double server0, client0;
};

// The peak resident size of a process, in KiB.
long PeakRssKb(pid_t pid) {
    // VmHWM in /proc/PID/status is the peak resident size in kB, read as the token after the key;
    // -1 when the file cannot be read or lacks the key.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> value;
            break;
        }
    }
    return value;
}

// 1,000 folders of 99 files each, written straight into the index before
// the server starts (the files share one blob).
bool BuildLargeView(const std::string& root) {
    // Fills root/views/1 directly through the store and index before any server opens the folder.
    std::string dir = root + "/views/1";
    tw_server::ContentStore store(dir, false);
    tw_server::ViewIndex index;
    std::string error;
    if (store.Open(error) != 0 || index.Open(dir + "/index.sqlite", false, false, error) != 0) {
        std::fprintf(stderr, "bench_server: %s\n", error.c_str());
        return false;
    }
    const std::string content = "a small file";
    uint64_t file_id = 0;
    // One content row for the shared text; every file entry points at this file_id, so 99,000
    // files need one blob.
    if (index.Begin() != 0 || index.AddContent(Hex(content.data(), content.size()), content.size(), file_id) != 0) {
        return false;
    }
    // The blob's bytes go to the path the store gives for that id.
    std::ofstream(store.BlobPath(file_id)) << content;
    // 1,000 folder entries plus 1,000 × 99 files make the 100,000 records Run expects from
    // PullAll.
    for (int d = 0; d < 1000; ++d) {
        tw_server::Entry folder;
        folder.path = "/folder" + std::to_string(d);
        folder.is_dir = true;
        folder.mtime = 1000;
        // Sync IDs are taken in order, the folder first and then its files.
        if (index.NextSyncId(folder.sync_id) != 0) return false;
        folder.max_id = folder.sync_id;
        if (index.Put(folder) != 0) return false;
        uint64_t last = 0;
        for (int f = 0; f < 99; ++f) {
            tw_server::Entry file;
            file.path = folder.path + "/file" + std::to_string(f) + ".txt";
            file.size = content.size();
            file.hash = Hex(content.data(), content.size());
            file.mtime = 1000;
            file.file_id = file_id;
            if (index.NextSyncId(file.sync_id) != 0) return false;
            // Each file's max_id is its own sync ID; last ends as the highest in the folder.
            file.max_id = last = file.sync_id;
            if (index.Put(file) != 0) return false;
        }
        // If the folder took ID n, its files took n+1 to n+99, and this raises the folder's max_id
        // to n+99.
        if (index.RaiseMaxId(folder.path, last) != 0) return false;
    }
    // All entries go in the one transaction begun above, committed here.
    return index.Commit() == 0;
}

// Pulls the whole tree from sync ID 0, each answer's next_sync_id starting the next page, until an
// empty event_list; records and pages are outputs. Returns -1 when connecting, a request or its
// answer fails.
double PullAll(int port, uint64_t& records, int& pages) {
    SyncClient c(port);
    if (c.Connect(kToken, 1) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    uint64_t from = 0;
    records = 0;
    pages = 0;
    for (;;) {
        PObject m = Members();
        m["sync_id"] = from;
        m["path"] = "/";
        m["recursive"] = true;
        PObject answer;
        if (c.Run(SCMD_EVT_PULL, "pull_event", m, answer) != 0 || answer.hasMember("error")) return -1;
        size_t n = answer["event_list"].asArray().size();
        if (n == 0) break;
        records += n;
        ++pages;
        from = answer["next_sync_id"].asInteger();
    }
    return SecondsSince(start);
}

// Thread t takes every 4th index starting at t, so thread 1 uploads 1, 5, 9 and so on. Upload i
// sends the 4 KiB slice of data_file at i × 4096, declared with hashes[i]. Returns the wall time,
// or -1 when any connection or upload failed.
double SmallUploads(int port, const std::string& data_file, const std::vector<std::string>& hashes) {
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
        threads.emplace_back([&, t] {
            SyncClient c(port);
            if (c.Connect(kToken, 1) != 0) {
                ++failures;
                return;
            }
            for (int i = t; i < kSmallFiles; i += kConnections) {
                PObject m = Members();
                // Paths are split per connection, /small/c<t>/f<i>, so no two threads write the
                // same path.
                m["path"] = ustring("/small/c" + std::to_string(t) + "/f" + std::to_string(i));
                m["is_dir"] = false;
                m["sync_id"] = uint64_t{0};
                m["max_id"] = uint64_t{0};
                m["file"]["size"] = uint64_t{kSmallSize};
                m["file"]["hash"] = ustring(hashes[i]);
                m["file"]["refer"] = false;
                m["file"]["is_delta"] = false;
                // The slice at offset i × 4096 with length 4096, e.g. i = 3 covers bytes 12288 to
                // 16383 of the file.
                m["file"]["data"] = PObject::binary_type{uint64_t(i) * kSmallSize, kSmallSize, ustring(data_file)};
                m["mtime"]["refer"] = false;
                m["mtime"]["mtime"] = uint64_t{1000};
                PObject answer;
                if (c.Run(SCMD_EVT_RECV_4, "upload", m, answer) != 0 || answer.hasMember("error")) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    double s = SecondsSince(start);
    return failures == 0 ? s : -1;
}

// Gets a resume token, sends the upload once as a dry run without data, then sends it again with
// the 1 GiB data and the token through the resume command; the time covers all three. sync_id
// receives the new entry's ID for RemoveBig.
double BigUpload(int port, const std::string& src, const std::string& hash, uint64_t& sync_id) {
    SyncClient c(port);
    if (c.Connect(kToken, 1) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    PObject token;
    if (c.Run(SCMD_RESUME_TRANSFER, "resume_get_token", Members(), token) != 0) return -1;
    PObject m = Members();
    m["path"] = "/big.bin";
    m["is_dir"] = false;
    m["sync_id"] = uint64_t{0};
    m["max_id"] = uint64_t{0};
    m["file"]["size"] = kBig;
    m["file"]["hash"] = ustring(hash);
    m["file"]["refer"] = false;
    m["file"]["is_delta"] = false;
    m["mtime"]["refer"] = false;
    m["mtime"]["mtime"] = uint64_t{1000};
    // The dry run is copied from the request before the data and token are attached.
    PObject dry = m;
    dry["dry_run"] = true;
    PObject answer;
    if (c.Run(SCMD_EVT_RECV_4, "upload", dry, answer) != 0 || answer.hasMember("error")) return -1;
    m["file"]["data"] = PObject::binary_type{0, kBig, ustring(src)};
    m["_resume_token"] = token["resume_token"];
    answer.clear();
    if (c.Run(SCMD_RESUME_TRANSFER, "resume_upload", m, answer) != 0 || answer.hasMember("error")) {
        std::fprintf(stderr, "bench_server: upload failed: %s\n", answer.toString().c_str());
        return -1;
    }
    double s = SecondsSince(start);
    sync_id = answer["sync_id"].asInteger();
    return s;
}

// Removes /big.bin at the sync ID its upload answered with, before the next round uploads it
// again.
bool RemoveBig(int port, uint64_t sync_id) {
    SyncClient c(port);
    if (c.Connect(kToken, 1) != 0) return false;
    PObject m = Members();
    m["path"] = "/big.bin";
    m["sync_id"] = sync_id;
    m["max_id"] = sync_id;
    PObject answer;
    return c.Run(SCMD_EVT_REMOVE, "remove", m, answer) == 0 && !answer.hasMember("error");
}

// The answer's data field is set in advance to an empty binary naming dst; the download counts as
// done only when it comes back with length kBig.
double BigDownload(int port, const std::string& dst) {
    SyncClient c(port);
    if (c.Connect(kToken, 1) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    PObject token;
    if (c.Run(SCMD_RESUME_TRANSFER, "resume_get_token", Members(), token) != 0) return -1;
    PObject m = Members();
    m["path"] = "/big.bin";
    m["sync_id"] = uint64_t{0};
    m["max_id"] = uint64_t{0};
    m["target_sync_id"] = uint64_t{0};
    m["file"]["offset"] = uint64_t{0};
    m["mtime"]["offset"] = uint64_t{0};
    m["force_current_version"] = false;
    m["_resume_token"] = token["resume_token"];
    PObject answer;
    answer["file"]["data"] = PObject::binary_type{0, 0, ustring(dst)};
    if (c.Run(SCMD_RESUME_TRANSFER, "resume_download", m, answer) != 0 || answer.hasMember("error") ||
        answer["file"]["data"].asBinary().length != kBig) {
        return -1;
    }
    return SecondsSince(start);
}

// Current resident size in kB; strtol starts after the six characters of "VmRSS:" and skips the
// spaces. -1 when the line is absent.
long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Starts a second server on idle-root, has 1,000 threads connect and then hold held_pull requests
// on it, and measures the server over 60 quiet seconds. Resident size is sampled three times:
// before any client, with all connected but not waiting, and at the end; CPU is the growth across
// the 60 s. The per-connection figures divide the size differences by the number of threads
// waiting.
int IdleWaits(const std::filesystem::path& dir) {
    constexpr int kWaiters = 1000;
    constexpr int kSeconds = 60;
    rlimit files{};
    // The soft open-file limit is raised to the hard one, as this process holds 1,000 client
    // sockets besides its own files.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    tidewell::testing::ServerProcess server(std::string(TIDEWELL_BINARY_DIR) + "/bin/tidewell-server",
                                            (dir / "idle-root").string());
    // kWaiters + 16 gives a limit of 1,016 connections.
    if (!server.Start({"--token", kToken, "--no-fsync", "--max-connections", std::to_string(kWaiters + 16)})) {
        std::fprintf(stderr, "bench_server: the server did not start\n%s\n", server.log().c_str());
        return 1;
    }
    const long rss_empty = RssKb(server.pid());
    std::atomic<bool> stop{false}, arm{false};
    std::atomic<int> connected_count{0}, waiting{0}, failed{0};
    std::atomic<uint64_t> answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kWaiters; ++i) {
        clients.emplace_back([&, i] {
            SyncClient c(server.port());
            if (c.Connect(kToken, 1) != 0) {
                ++failed;
                return;
            }
            PObject m = Members();
            // Each held pull lasts up to 30 s, the figure printed as hold_s=30.
            m["timeout"] = uint64_t{30};
            PObject item;
            // id i + 1 gives each session item a distinct id, 1 to 1,000.
            item["id"] = uint64_t(i + 1);
            item["view_id"] = uint64_t{1};
            item["path"] = "/";
            item["recursive"] = true;
            item["sync_id"] = uint64_t{0};
            m["sessions"].asArray().push_back(item);
            ++connected_count;
            // All admitted first, so that the size of idle connections is
            // told apart from what their waits add.
            while (!arm.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++waiting;
            while (!stop.load()) {
                PObject answer;
                // Re-arms after every answer; a failed request or an error answer ends the loop,
                // as does the stop flag once the server's stop has answered the wait.
                if (c.Run(SCMD_EVT_PULL, "held_pull", m, answer) != 0 || answer.hasMember("error")) break;
                ++answers;
            }
            --waiting;
        });
    }
    auto start = std::chrono::steady_clock::now();
    // Waits up to 2 minutes until every client has connected or failed, then 1 s more before
    // sampling rss_idle.
    while (connected_count.load() + failed.load() < kWaiters &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_idle = RssKb(server.pid());
    arm.store(true);
    start = std::chrono::steady_clock::now();
    // After arm, waits up to 2 minutes until every client is waiting or has failed.
    while (waiting.load() + failed.load() < kWaiters && std::chrono::steady_clock::now() - start < std::chrono::minutes(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Every request on its way, then quiet.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Counts the threads actually waiting, not those that connected; both per-connection sizes
    // divide by it.
    const int connected = waiting.load();
    const double cpu_before = tidewell::bench::CpuSeconds(server.pid());
    const uint64_t answers_before = answers.load();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double cpu = tidewell::bench::CpuSeconds(server.pid()) - cpu_before;
    const long rss = RssKb(server.pid());
    // Answers during the window; the idle view gives the waits nothing to return, so these are
    // counted as timeouts.
    const uint64_t timeouts = answers.load() - answers_before;
    // stop is set before Stop so that each thread, once its wait is answered, leaves its loop
    // instead of re-arming.
    stop.store(true);
    // The stop answers every wait at once.
    int status = server.Stop();
    for (std::thread& t : clients) t.join();
    std::printf("bench=server case=idle_waits connections=%d failed=%d seconds=%d cpu_s=%.2f rss_kb=%ld "
                "rss_kb_no_connection=%ld rss_kb_idle_connections=%ld kb_per_connection=%.1f kb_per_wait=%.1f "
                "timeouts_answered=%llu hold_s=30\n",
                connected, failed.load(), kSeconds, cpu, rss, rss_empty, rss_idle,
                connected > 0 ? static_cast<double>(rss - rss_empty) / connected : 0.0,
                connected > 0 ? static_cast<double>(rss - rss_idle) / connected : 0.0,
                static_cast<unsigned long long>(timeouts));
    std::fflush(stdout);
    return status == 0 && failed.load() == 0 ? 0 : 1;
}

// Writes the 1 GiB pattern file, 10,000 distinct 4 KiB pieces and the prebuilt view, starts the
// server on root, then runs pull_100k, small_10k and two rounds of the 1 GiB transfers, printing
// one line per case. The first failure returns 1 at once; otherwise the result is the server's
// stop status.
int Run(const std::filesystem::path& dir) {
    const std::string src = (dir / "src").string(), dst = (dir / "dst").string();
    const std::string small = (dir / "small").string(), root = (dir / "root").string();

    if (!tidewell::bench::WritePatternFile(src, kBig)) {
        std::fprintf(stderr, "bench_server: cannot write %s\n", src.c_str());
        return 1;
    }
    std::string big_hash;
    // big_hash is the whole-file hash the upload declares.
    if (tw_server::HashFile(src, big_hash) != 0) return 1;
    std::vector<std::string> hashes;
    {
        // 10,000 × 4096 = 40,960,000 bytes, written as one file whose i-th 4 KiB piece is upload
        // i.
        std::string bytes(size_t(kSmallFiles) * kSmallSize, '\0');
        // xorshift: no 4 KiB piece repeats, so that no upload is a copy of
        // another (which the server would store once).
        uint32_t x = 12345;
        // Shifts of 13, 17 and 5 on a 32-bit state; each byte keeps the low 8 bits of the state.
        for (char& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<char>(x);
        }
        std::ofstream(small, std::ios::binary) << bytes;
        for (int i = 0; i < kSmallFiles; ++i) hashes.push_back(Hex(bytes.data() + size_t(i) * kSmallSize, kSmallSize));
    }

    if (!BuildLargeView(root)) {
        std::fprintf(stderr, "bench_server: cannot build the view\n");
        return 1;
    }
    tidewell::testing::ServerProcess server(std::string(TIDEWELL_BINARY_DIR) + "/bin/tidewell-server", root);
    if (!server.Start({"--token", kToken, "--no-fsync"})) {
        std::fprintf(stderr, "bench_server: the server did not start:\n%s\n", server.log().c_str());
        return 1;
    }

    uint64_t records = 0;
    int pages = 0;
    CpuMeter pull_cpu(server.pid());
    double pull = PullAll(server.port(), records, pages);
    // Exactly 100,000 records must come back, the 1,000 folders and 99,000 files BuildLargeView
    // wrote.
    if (pull < 0 || records != 100000) {
        std::fprintf(stderr, "bench_server: pull_100k failed (%llu records)\n",
                     static_cast<unsigned long long>(records));
        return 1;
    }
    std::printf("bench=server case=pull_100k records=%llu pages=%d seconds=%.2f %s\n",
                static_cast<unsigned long long>(records), pages, pull, pull_cpu.Text().c_str());
    std::fflush(stdout);

    CpuMeter small_cpu(server.pid());
    double uploads = SmallUploads(server.port(), small, hashes);
    if (uploads < 0) {
        std::fprintf(stderr, "bench_server: small_10k failed\n%s\n", server.log().c_str());
        return 1;
    }
    std::printf(
        "bench=server case=small_10k files=%d size=%zu connections=%d fsync=0 seconds=%.2f target_seconds=2 %s\n",
        kSmallFiles, kSmallSize, kConnections, uploads, small_cpu.Text().c_str());
    std::fflush(stdout);
    // Peak size before the 1 GiB transfers, printed beside the peak after them.
    long rss_before = PeakRssKb(server.pid());

    // Twice, each round the reference, the upload and the download one after
    // another; the better run of each counts. Every transfer starts with
    // nothing dirty in the page cache, so that write-back of earlier files
    // slows neither side of the comparison.
    double plain = 1e30, up = 1e30, down = 1e30;
    std::string up_cpu, down_cpu;
    for (int round = 0; round < 2; ++round) {
        sync();
        // PlainSocketCopy gives the seconds for the reference copy into dst; dst is removed before
        // the upload, so the download later writes a new file.
        double p = tidewell::bench::PlainSocketCopy(src, dst, kBig);
        std::filesystem::remove(dst);
        sync();
        CpuMeter up_meter(server.pid());
        uint64_t sync_id = 0;
        double u = BigUpload(server.port(), src, big_hash, sync_id);
        std::string u_cpu = up_meter.Text();
        sync();
        CpuMeter down_meter(server.pid());
        // The download runs only after a successful upload; otherwise d = -1 fails the round.
        double d = u > 0 ? BigDownload(server.port(), dst) : -1;
        std::string d_cpu = down_meter.Text();
        std::filesystem::remove(dst);
        // RemoveBig runs only when all three transfers succeeded, since || stops at the first true
        // test.
        if (p <= 0 || u <= 0 || d <= 0 || !RemoveBig(server.port(), sync_id)) {
            std::fprintf(stderr, "bench_server: a 1 GiB transfer failed\n%s\n", server.log().c_str());
            return 1;
        }
        // Keeps the fastest of the two rounds for each measure, and the CPU text of the kept
        // upload and download.
        plain = std::min(plain, p);
        if (u < up) {
            up = u;
            up_cpu = u_cpu;
        }
        if (d < down) {
            down = d;
            down_cpu = d_cpu;
        }
    }
    // Rates are in MiB/s, 1024 MiB over the seconds; ratio divides by the plain copy's rate, so
    // 400 MiB/s against 800 gives 0.50.
    const double mib = static_cast<double>(kBig) / (1 << 20);
    const double plain_mbps = mib / plain;
    std::printf("bench=server case=upload_1g mbps=%.1f plain_mbps=%.1f ratio=%.2f fsync=0 target_ratio=0.5 %s\n",
                mib / up, plain_mbps, (mib / up) / plain_mbps, up_cpu.c_str());
    std::printf("bench=server case=download_1g mbps=%.1f plain_mbps=%.1f ratio=%.2f target_ratio=0.5 %s\n", mib / down,
                plain_mbps, (mib / down) / plain_mbps, down_cpu.c_str());
    long rss_after = PeakRssKb(server.pid());
    std::printf("bench=server case=memory peak_rss_kb_before_1g=%ld peak_rss_kb_after_1g=%ld\n", rss_before, rss_after);
    std::fflush(stdout);
    return server.Stop() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed output must not skip the clean-up
    bool idle_only = false;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // Any argument other than idle_waits is taken as the base folder; the last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "idle_waits")
            idle_only = true;
        else
            base = argv[i];
    }
    std::string pattern = (base / "bench-server-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // Without idle_waits the main cases run first and IdleWaits only if they passed; with it,
    // IdleWaits runs alone.
    int rc = idle_only ? 0 : Run(pattern);
    if (rc == 0) rc = IdleWaits(pattern);
    std::error_code ec;
    // Errors from the removal are ignored; rc is returned as it stands.
    std::filesystem::remove_all(pattern, ec);
    return rc;
}
