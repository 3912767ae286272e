// bench=e2e: two daemons and tidewell-server on loopback, as the end-to-end
// tests run them (tidewell-ctl, local-domain control sockets, the server
// with --no-fsync), against an rsync daemon on a free loopback port. Each
// time runs from the data being in place in A (moved in whole from a
// staging folder on the same file system, or an edit closed) to its being
// complete in B; rsync's from its start to its end, sending the same kind of
// data to its module. Three rounds, ours and rsync alternating, medians;
// ratio = ours / rsync.
//   initial_10k  10,000 files of 4 KiB in 100 folders          (target ratio 1.5),
//                with the CPU seconds and peak resident size of both daemons
//                and the server over the timed part
//   initial_100k 100,000 files of 4 KiB in 1,000 folders, one round, with
//                the same figures                              (target 20 s)
//   new_1g       one new 1 GiB file, with the peak resident size of both
//                daemons and the server during the transfer      (target 1.2)
//   edit_1g      16 bytes changed in the middle of that file, with the bytes
//                that crossed the wire each way (server side: all requests
//                and answers of the round; rsync: its --stats)   (target 1.5)
//   edit_1g_insert  16 bytes inserted (not overwritten) in the middle of
//                that file, written aside and moved over it, with the wire
//                bytes each way as for edit_1g                   (target 1.3)
//   new_1g and the edits also give the server's CPU seconds from the
//   start of the case to the file's arrival in B (cpu_s_server), and the
//   bytes A's daemon read in that time (read_bytes_a: its files and its
//   sockets, /proc rchar), which tells how often it read the file.
//   latency      one 4 KiB file made in A while all is idle, at a random
//                moment of B's syncer's rest, until it is in B: p50 and max
//                over 20; once with the server's held pull (B is told of the
//                change; targets p50 0.25 s, max 1 s) and once with it
//                withheld (bounded by the plain rest, 5 s)
//   idle_100k    100,000 synced files, both daemons idle for 60 s: resident
//                size (target 50 MB each) and CPU seconds (target about 0)
//   pool_settings  initial_10k's transfer, each time in a fresh world,
//                under pairs of worker_count and channel_pool_size (the
//                rounds alternate forwards and backwards through the pairs),
//                to choose what tidewell-ctl init writes: median seconds,
//                CPU seconds of both daemons and the server together, and
//                the peak resident size of a daemon and of the server
// Usage: bench_e2e [CASE...] (default: all). Needs about 6 GiB free in the
// temporary folder ($TMPDIR).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rsync_daemon.h"
#include "support/process_cpu.h"
#include "harness/io_util.h"
#include "harness/tree.h"
#include "harness/world.h"

namespace {

namespace fs = std::filesystem;
using tidewell::bench::RsyncDaemon;
using tidewell::e2e::World;
using Clock = std::chrono::steady_clock;

// TIDEWELL_BENCH_ROUNDS changes the number of rounds (for quick looks while
// profiling; the figures to report use three).
const int kRounds = [] {
    const char* v = std::getenv("TIDEWELL_BENCH_ROUNDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 3;
}();
constexpr uint64_t kBig = uint64_t{1} << 30;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "bench_e2e: %s\n", why.c_str());
    std::exit(1);
}

std::string ProcField(pid_t pid, const char* file, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0) return line.substr(std::strlen(key));
    return "";
}

long KbOf(pid_t pid, const char* key) { return std::atol(ProcField(pid, "status", key).c_str()); }

// Bytes the process has read with read calls so far (files and sockets).
uint64_t ReadChars(pid_t pid) { return std::strtoull(ProcField(pid, "io", "rchar:").c_str(), nullptr, 10); }

// Starts a fresh peak for VmHWM.
void ResetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
}

using tidewell::bench::CpuSeconds;

// CPU seconds and peak resident size of A, B and the server over one timed
// part: Begin clears the peaks and notes the CPU counters, End reads both.
struct WorldCost {
    double cpu_a = 0, cpu_b = 0, cpu_server = 0;
    long peak_a = 0, peak_b = 0, peak_server = 0;

    void Begin(World& world) {
        for (pid_t pid : Pids(world)) ResetPeak(pid);
        cpu_a = CpuSeconds(world.a().daemon_pid());
        cpu_b = CpuSeconds(world.b().daemon_pid());
        cpu_server = CpuSeconds(world.server_pid());
    }
    void End(World& world) {
        cpu_a = CpuSeconds(world.a().daemon_pid()) - cpu_a;
        cpu_b = CpuSeconds(world.b().daemon_pid()) - cpu_b;
        cpu_server = CpuSeconds(world.server_pid()) - cpu_server;
        peak_a = KbOf(world.a().daemon_pid(), "VmHWM:");
        peak_b = KbOf(world.b().daemon_pid(), "VmHWM:");
        peak_server = KbOf(world.server_pid(), "VmHWM:");
    }
    std::string Figures() const {
        char text[256];
        std::snprintf(text, sizeof text,
                      "cpu_s_a=%.2f cpu_s_b=%.2f cpu_s_server=%.2f peak_rss_kb_a=%ld peak_rss_kb_b=%ld "
                      "peak_rss_kb_server=%ld",
                      cpu_a, cpu_b, cpu_server, peak_a, peak_b, peak_server);
        return text;
    }

private:
    static std::vector<pid_t> Pids(World& world) {
        return {world.a().daemon_pid(), world.b().daemon_pid(), world.server_pid()};
    }
};

void WriteRandom(const std::string& path, uint64_t size, std::mt19937_64& rng) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot write " + path);
    std::vector<uint64_t> buf(static_cast<size_t>(std::min<uint64_t>(size / 8 + 1, 1 << 17)));
    for (uint64_t done = 0; done < size;) {
        for (auto& w : buf) w = rng();
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size() * 8));
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("short write to " + path);
        done += n;
    }
    close(fd);
}

// `dst` = `src` with `bytes` inserted at `at`.
void CopyWithInsert(const std::string& src, const std::string& dst, uint64_t at, const char* bytes, size_t n) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Die("cannot copy " + src + " to " + dst);
    std::vector<char> buf(1 << 20);
    auto copy = [&](uint64_t count) {
        while (count > 0) {
            ssize_t got = read(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(count, buf.size())));
            if (got <= 0 || write(out, buf.data(), static_cast<size_t>(got)) != got) Die("copy of " + src);
            count -= static_cast<uint64_t>(got);
        }
    };
    struct stat st {};
    if (fstat(in, &st) != 0 || static_cast<uint64_t>(st.st_size) < at) Die("size of " + src);
    copy(at);
    if (write(out, bytes, n) != static_cast<ssize_t>(n)) Die("insert into " + dst);
    copy(static_cast<uint64_t>(st.st_size) - at);
    close(in);
    close(out);
}

// `folders` folders of `per_folder` files of 4 KiB.
void MakeSmallTree(const std::string& root, int folders, int per_folder, std::mt19937_64& rng) {
    for (int d = 0; d < folders; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < per_folder; ++f) WriteRandom(dir + "/f" + std::to_string(f), 4096, rng);
    }
}

// Waits (polling, a folder at a time) until every file of the small tree is
// in `root` with its size; false after `bound`.
bool WaitSmallTree(const std::string& root, int folders, int per_folder, std::chrono::seconds bound) {
    auto end = Clock::now() + bound;
    for (int d = 0; d < folders; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        for (int f = 0; f < per_folder;) {
            struct stat st {};
            if (stat((dir + "/f" + std::to_string(f)).c_str(), &st) == 0 && st.st_size == 4096) {
                ++f;
                continue;
            }
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound, int poll_ms = 20) {
    auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return true;
}

struct FileId {
    ino_t ino = 0;
    off_t size = -1;
    bool operator==(const FileId& o) const { return ino == o.ino && size == o.size; }
};

FileId IdOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_size};
}

// `settings`: configuration lines added to both daemons'.
std::unique_ptr<World> NewWorld(const std::vector<std::string>& withheld = {}, const std::string& settings = "") {
    auto world = std::make_unique<World>();
    for (const std::string& name : withheld) world->WithholdServerFeature(name);
    if (!settings.empty()) {
        world->a().AddSettings(settings);
        world->b().AddSettings(settings);
    }
    world->SetServerLogLevel(7);
    std::string error;
    if (!world->Start(error)) Die("the world did not start: " + error);
    if (!world->WaitQuiet(std::chrono::seconds(120), error)) Die(error);
    return world;
}

void Settle(World& world) {
    std::string error;
    if (!world.WaitQuiet(std::chrono::seconds(600), error)) Die(error);
}

// The server's request lines since `from` (a log offset): bytes in and out.
void ServerBytes(const std::string& log, size_t from, uint64_t& in, uint64_t& out) {
    in = out = 0;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(" bytes in, ");
        if (at == std::string::npos) continue;
        size_t start = line.rfind(' ', at - 1);
        in += std::stoull(line.substr(start + 1, at - start - 1));
        out += std::stoull(line.substr(at + 11));
    }
}

std::string ServerLog(World& world) { return tidewell::e2e::ReadFile(world.server_root() + ".log"); }

// Moves `folders` folders of `per_folder` small files into A at once and
// times them until B holds them all, with the world's costs over that time;
// then an rsync of a tree of the same shape. Rounds alternate which goes
// first; the figures are medians (costs: the round of the median time).
void CaseInitialSmall(const std::string& scratch, const char* name, int folders, int per_folder, int rounds,
                      const char* target) {
    std::mt19937_64 rng(static_cast<uint64_t>(folders) * per_folder);
    RsyncDaemon rsync(scratch + "/rsync-" + name);
    std::string error;
    if (!rsync.Start(error)) Die(error);
    auto world = NewWorld();
    std::vector<double> ours, theirs;
    std::vector<WorldCost> costs;
    const auto bound = std::chrono::seconds(1200 + folders * per_folder / 50);
    for (int round = 0; round < rounds; ++round) {
        auto run_ours = [&] {
            std::string stage = world->base() + "/stage-" + name + "-" + std::to_string(round);
            MakeSmallTree(stage, folders, per_folder, rng);
            std::string into = "/" + std::string(name) + "-" + std::to_string(round);
            WorldCost cost;
            cost.Begin(*world);
            auto start = Clock::now();
            if (rename(stage.c_str(), (world->a().folder() + into).c_str()) != 0) Die("rename into A");
            if (!WaitSmallTree(world->b().folder() + into, folders, per_folder, bound))
                Die(std::string(name) + " did not arrive in B");
            ours.push_back(Since(start));
            cost.End(*world);
            costs.push_back(cost);
            Settle(*world);
        };
        auto run_rsync = [&] {
            std::string stage = scratch + "/rsync-src-" + name + "-" + std::to_string(round);
            MakeSmallTree(stage, folders, per_folder, rng);
            RsyncDaemon::Run r = rsync.Send(stage + "/", std::string(name) + "-" + std::to_string(round) + "/");
            if (!r.ok) Die("rsync: " + r.output);
            theirs.push_back(r.seconds);
            fs::remove_all(stage);
        };
        if (round % 2 == 0) {
            run_ours();
            run_rsync();
        } else {
            run_rsync();
            run_ours();
        }
    }
    double o = Median(ours), r = Median(theirs);
    size_t median_round = static_cast<size_t>(std::find(ours.begin(), ours.end(), o) - ours.begin());
    std::printf("bench=e2e case=%s files=%d size=4096 folders=%d rounds=%d ours_s=%.2f rsync_s=%.2f ratio=%.2f %s "
                "%s\n",
                name, folders * per_folder, folders, rounds, o, r, o / r, target,
                costs[median_round].Figures().c_str());
    std::fflush(stdout);
    std::string problems = world->Shutdown();
    if (!problems.empty()) Die(problems);
}

void CaseBig(const std::string& scratch) {
    std::mt19937_64 rng(1 << 30);
    std::vector<double> ours_new, theirs_new, ours_edit, theirs_edit, ours_insert, theirs_insert;
    std::vector<double> cpu_new, cpu_edit, cpu_insert;
    uint64_t read_new = 0, read_edit = 0, read_insert = 0;
    long peak_a = 0, peak_b = 0, peak_server = 0;
    uint64_t up = 0, down = 0, rsync_sent = 0, rsync_received = 0;
    uint64_t insert_up = 0, insert_down = 0, insert_rsync_sent = 0, insert_rsync_received = 0;
    const uint64_t middle = kBig / 2;
    const char edit[17] = "sixteen new byte";
    for (int round = 0; round < kRounds; ++round) {
        RsyncDaemon rsync(scratch + "/rsync-1g-" + std::to_string(round));
        std::string error;
        if (!rsync.Start(error)) Die(error);
        auto world = NewWorld();
        std::string name = "/big-" + std::to_string(round) + ".bin";
        std::string a = world->a().folder() + name, b = world->b().folder() + name;
        auto run_ours = [&] {
            std::string stage = world->base() + "/stage.bin";
            WriteRandom(stage, kBig, rng);
            for (pid_t pid : {world->a().daemon_pid(), world->b().daemon_pid(), world->server_pid()}) ResetPeak(pid);
            const pid_t server = world->server_pid();
            double cpu = CpuSeconds(server);
            const pid_t daemon_a = world->a().daemon_pid();
            uint64_t read_a = ReadChars(daemon_a);
            auto start = Clock::now();
            if (rename(stage.c_str(), a.c_str()) != 0) Die("rename into A");
            if (!WaitUntil([&] { return IdOf(b).size == static_cast<off_t>(kBig); }, std::chrono::seconds(1800)))
                Die("new_1g did not arrive in B");
            ours_new.push_back(Since(start));
            cpu_new.push_back(CpuSeconds(server) - cpu);
            read_new = std::max(read_new, ReadChars(daemon_a) - read_a);
            peak_a = std::max(peak_a, KbOf(world->a().daemon_pid(), "VmHWM:"));
            peak_b = std::max(peak_b, KbOf(world->b().daemon_pid(), "VmHWM:"));
            peak_server = std::max(peak_server, KbOf(world->server_pid(), "VmHWM:"));
            Settle(*world);

            size_t log_at = ServerLog(*world).size();
            FileId before = IdOf(b);
            int fd = open(a.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || pwrite(fd, edit, 16, static_cast<off_t>(middle)) != 16) Die("edit of A's file");
            cpu = CpuSeconds(server);
            read_a = ReadChars(daemon_a);
            start = Clock::now();
            close(fd);
            if (!WaitUntil([&] { return !(IdOf(b) == before) && IdOf(b).size == static_cast<off_t>(kBig); },
                           std::chrono::seconds(1800)))
                Die("edit_1g did not arrive in B");
            ours_edit.push_back(Since(start));
            cpu_edit.push_back(CpuSeconds(server) - cpu);
            read_edit = std::max(read_edit, ReadChars(daemon_a) - read_a);
            Settle(*world);
            uint64_t in = 0, out = 0;
            ServerBytes(ServerLog(*world), log_at, in, out);
            up = std::max(up, in);
            down = std::max(down, out);
            if (tidewell::e2e::FileMd4(a) != tidewell::e2e::FileMd4(b)) Die("B's file differs from A's");

            // The insertion is written aside and moved over A's file, as an
            // editor saves; the time runs from the move.
            log_at = ServerLog(*world).size();
            CopyWithInsert(a, stage, middle, edit, 16);
            cpu = CpuSeconds(server);
            read_a = ReadChars(daemon_a);
            start = Clock::now();
            if (rename(stage.c_str(), a.c_str()) != 0) Die("move of the insertion over A's file");
            if (!WaitUntil([&] { return IdOf(b).size == static_cast<off_t>(kBig + 16); }, std::chrono::seconds(1800)))
                Die("edit_1g_insert did not arrive in B");
            ours_insert.push_back(Since(start));
            cpu_insert.push_back(CpuSeconds(server) - cpu);
            read_insert = std::max(read_insert, ReadChars(daemon_a) - read_a);
            Settle(*world);
            ServerBytes(ServerLog(*world), log_at, in, out);
            insert_up = std::max(insert_up, in);
            insert_down = std::max(insert_down, out);
            if (tidewell::e2e::FileMd4(a) != tidewell::e2e::FileMd4(b))
                Die("B's file differs from A's after the insertion");
        };
        auto run_rsync = [&] {
            std::string stage = scratch + "/rsync-src-1g.bin";
            WriteRandom(stage, kBig, rng);
            RsyncDaemon::Run r = rsync.Send(stage, "big.bin");
            if (!r.ok) Die("rsync: " + r.output);
            theirs_new.push_back(r.seconds);
            int fd = open(stage.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || pwrite(fd, edit, 16, static_cast<off_t>(middle)) != 16) Die("edit of rsync's source");
            close(fd);
            r = rsync.Send(stage, "big.bin");
            if (!r.ok) Die("rsync: " + r.output);
            theirs_edit.push_back(r.seconds);
            rsync_sent = std::max(rsync_sent, r.sent);
            rsync_received = std::max(rsync_received, r.received);
            std::string inserted = scratch + "/rsync-src-1g-insert.bin";
            CopyWithInsert(stage, inserted, middle, edit, 16);
            if (rename(inserted.c_str(), stage.c_str()) != 0) Die("move of rsync's insertion");
            r = rsync.Send(stage, "big.bin");
            if (!r.ok) Die("rsync: " + r.output);
            theirs_insert.push_back(r.seconds);
            insert_rsync_sent = std::max(insert_rsync_sent, r.sent);
            insert_rsync_received = std::max(insert_rsync_received, r.received);
            fs::remove(stage);
        };
        if (round % 2 == 0) {
            run_ours();
            run_rsync();
        } else {
            run_rsync();
            run_ours();
        }
        std::string problems = world->Shutdown();
        if (!problems.empty()) Die(problems);
    }
    double o = Median(ours_new), r = Median(theirs_new);
    std::printf("bench=e2e case=new_1g bytes=%llu rounds=%d ours_s=%.2f rsync_s=%.2f ratio=%.2f target_ratio=1.2 "
                "peak_rss_kb_a=%ld peak_rss_kb_b=%ld peak_rss_kb_server=%ld cpu_s_server=%.2f "
                "read_bytes_a=%llu\n",
                static_cast<unsigned long long>(kBig), kRounds, o, r, o / r, peak_a, peak_b, peak_server,
                Median(cpu_new), static_cast<unsigned long long>(read_new));
    // The two edits: 16 bytes overwritten, and 16 bytes inserted.
    auto print_edit = [](const char* name, const char* what, const std::vector<double>& ours,
                         const std::vector<double>& theirs, const char* target, uint64_t wire_up,
                         uint64_t wire_down, uint64_t sent, uint64_t received, double cpu, uint64_t read) {
        const double ours_s = Median(ours), rsync_s = Median(theirs);
        std::printf("bench=e2e case=%s %s=16 rounds=%d ours_s=%.2f rsync_s=%.2f ratio=%.2f target_ratio=%s "
                    "wire_up_bytes=%llu wire_down_bytes=%llu rsync_sent_bytes=%llu rsync_received_bytes=%llu "
                    "cpu_s_server=%.2f read_bytes_a=%llu\n",
                    name, what, kRounds, ours_s, rsync_s, ours_s / rsync_s, target,
                    static_cast<unsigned long long>(wire_up), static_cast<unsigned long long>(wire_down),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received), cpu,
                    static_cast<unsigned long long>(read));
    };
    print_edit("edit_1g", "edit_bytes", ours_edit, theirs_edit, "1.5", up, down, rsync_sent, rsync_received,
               Median(cpu_edit), read_edit);
    print_edit("edit_1g_insert", "insert_bytes", ours_insert, theirs_insert, "1.3", insert_up, insert_down,
               insert_rsync_sent, insert_rsync_received, Median(cpu_insert), read_insert);
    std::fflush(stdout);
}

void CaseLatency(bool held_pull) {
    auto world = held_pull ? NewWorld() : NewWorld({"held_pull"});
    std::mt19937_64 rng(4096);
    std::vector<double> seconds;
    // After a settle the receiving syncer's rest has a fixed phase; a random
    // pause of up to one rest spreads the creations over it, as a user's
    // would be.
    std::uniform_int_distribution<int> pause_ms(0, 5000);
    const int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "/latency-" + std::to_string(i);
        std::string stage = world->base() + "/stage-latency";
        WriteRandom(stage, 4096, rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        auto start = Clock::now();
        if (rename(stage.c_str(), (world->a().folder() + name).c_str()) != 0) Die("rename into A");
        std::string b = world->b().folder() + name;
        if (!WaitUntil([&] { return IdOf(b).size == 4096; }, std::chrono::seconds(120), 5))
            Die("the latency file did not arrive in B");
        seconds.push_back(Since(start));
        Settle(*world);
    }
    std::printf("bench=e2e case=latency server=%s files=%d size=4096 p50_s=%.2f max_s=%.2f min_s=%.2f %s\n",
                held_pull ? "held_pull" : "plain", kFiles, Median(seconds),
                *std::max_element(seconds.begin(), seconds.end()), *std::min_element(seconds.begin(), seconds.end()),
                held_pull ? "target_p50_s=0.25 target_max_s=1" : "syncer_rest_s=5");
    std::fflush(stdout);
    std::string problems = world->Shutdown();
    if (!problems.empty()) Die(problems);
}

void CaseIdle100k() {
    auto world = NewWorld();
    std::mt19937_64 rng(100000);
    std::string stage = world->base() + "/stage-100k";
    MakeSmallTree(stage, 1000, 100, rng);
    auto start = Clock::now();
    if (rename(stage.c_str(), (world->a().folder() + "/idle").c_str()) != 0) Die("rename into A");
    if (!WaitSmallTree(world->b().folder() + "/idle", 1000, 100, std::chrono::seconds(3600)))
        Die("the 100,000 files did not arrive in B");
    double synced = Since(start);
    Settle(*world);
    pid_t a = world->a().daemon_pid(), b = world->b().daemon_pid();
    double cpu_a = CpuSeconds(a), cpu_b = CpuSeconds(b);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    cpu_a = CpuSeconds(a) - cpu_a;
    cpu_b = CpuSeconds(b) - cpu_b;
    std::printf("bench=e2e case=idle_100k files=100000 seconds=60 rss_kb_a=%ld rss_kb_b=%ld target_rss_kb=51200 "
                "cpu_s_a=%.2f cpu_s_b=%.2f sync_s=%.1f\n",
                KbOf(a, "VmRSS:"), KbOf(b, "VmRSS:"), cpu_a, cpu_b, synced);
    std::fflush(stdout);
    std::string problems = world->Shutdown();
    if (!problems.empty()) Die(problems);
}

void CasePoolSettings() {
    struct Pair {
        unsigned worker_count;
        unsigned channel_pool_size;
    };
    // worker_count - 1 workers, the syncer and the progress syncer share one
    // pool, so each pair gives every task a channel; beyond the cores, more
    // workers help only while requests wait on the server or the disk.
    const std::vector<Pair> pairs = {{3, 4}, {4, 5}, {5, 6}, {7, 8}, {9, 10}};
    std::vector<std::vector<double>> seconds(pairs.size()), cpu(pairs.size());
    std::vector<long> peak_daemon(pairs.size()), peak_server(pairs.size());
    std::mt19937_64 rng(4242);
    // Forwards, then backwards, ...: a load that drifts during the run
    // weighs on every pair alike.
    for (int round = 0; round < kRounds; ++round) {
        for (size_t n = 0; n < pairs.size(); ++n) {
            const size_t i = round % 2 == 0 ? n : pairs.size() - 1 - n;
            const Pair& pair = pairs[i];
            std::string settings = "worker_count = " + std::to_string(pair.worker_count) +
                                   "\nchannel_pool_size = " + std::to_string(pair.channel_pool_size) + "\n";
            auto world = NewWorld({}, settings);
            std::string stage = world->base() + "/stage-pool";
            MakeSmallTree(stage, 100, 100, rng);
            WorldCost cost;
            cost.Begin(*world);
            auto start = Clock::now();
            if (rename(stage.c_str(), (world->a().folder() + "/pool").c_str()) != 0) Die("rename into A");
            if (!WaitSmallTree(world->b().folder() + "/pool", 100, 100, std::chrono::seconds(1200)))
                Die("pool_settings: the files did not arrive in B");
            seconds[i].push_back(Since(start));
            cost.End(*world);
            cpu[i].push_back(cost.cpu_a + cost.cpu_b + cost.cpu_server);
            peak_daemon[i] = std::max({peak_daemon[i], cost.peak_a, cost.peak_b});
            peak_server[i] = std::max(peak_server[i], cost.peak_server);
            std::string problems = world->Shutdown();
            if (!problems.empty()) Die(problems);
        }
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::printf("bench=e2e case=pool_settings files=10000 size=4096 worker_count=%u channel_pool_size=%u "
                    "rounds=%d ours_s=%.2f min_s=%.2f max_s=%.2f cpu_s_all=%.2f peak_rss_kb_daemon=%ld "
                    "peak_rss_kb_server=%ld\n",
                    pairs[i].worker_count, pairs[i].channel_pool_size, kRounds, Median(seconds[i]),
                    *std::min_element(seconds[i].begin(), seconds[i].end()),
                    *std::max_element(seconds[i].begin(), seconds[i].end()), Median(cpu[i]), peak_daemon[i],
                    peak_server[i]);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> cases;
    for (int i = 1; i < argc; ++i) cases.insert(argv[i]);
    auto wanted = [&](const char* name) { return cases.empty() || cases.count(name); };
    tidewell::testing::TempDir scratch;
    if (wanted("initial_10k"))
        CaseInitialSmall(scratch.path().string(), "initial_10k", 100, 100, kRounds, "target_ratio=1.5");
    if (wanted("initial_100k"))
        CaseInitialSmall(scratch.path().string(), "initial_100k", 1000, 100, 1, "target_s=20");
    if (wanted("new_1g") || wanted("edit_1g") || wanted("edit_1g_insert")) CaseBig(scratch.path().string());
    if (wanted("latency")) {
        CaseLatency(true);
        CaseLatency(false);
    }
    if (wanted("idle_100k")) CaseIdle100k();
    if (wanted("pool_settings")) CasePoolSettings();
    return 0;
}
