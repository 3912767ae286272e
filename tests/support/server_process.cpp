/*
 * Starts a server binary as a child process that listens on loopback and writes its port to a
 * file, waits until a positive port appears in that file, and ends the child with SIGTERM or
 * SIGKILL. pid_ is the state all members share: positive while a child is believed to run, and -1
 * once it has been reaped or was never started, so nothing signals a reaped pid. RunTool is
 * separate: it runs another child to its end and collects its stdout through a pipe.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tidewell::testing {

ServerProcess::ServerProcess(std::string program, std::string root)
    : program_(std::move(program)), root_(std::move(root)), log_path_(root_ + ".log"), port_path_(root_ + ".port") {}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) Kill();
}

bool ServerProcess::Start(const std::vector<std::string>& args, int port) {
    // Without this, a port file left by an earlier run would let the wait loop below return at
    // once with a stale port.
    std::remove(port_path_.c_str());
    std::vector<std::string> all = {program_,    "--root",      root_, "--listen", "127.0.0.1:" + std::to_string(port),
                                    "--port-file", port_path_};
    all.insert(all.end(), args.begin(), args.end());
    // Everything the child needs is made before the fork: in a process with
    // threads the child may not allocate (another thread may have held the
    // allocator's lock at the fork, and the child would wait for it for ever).
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must stay alive and unchanged until execv
    // has copied them.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test (or benchmark) that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Stderr is appended, so after a restart the log still holds the earlier runs' output;
        // stdin and stdout go to /dev/null.
        int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(program_.c_str(), argv.data());
        // Reached only when execv fails; the parent's loop then sees the child exit through
        // running() and Start returns false.
        _exit(127);
    }
    if (pid_ < 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(port_path_);
        // The read fails while the file is missing or still empty, and a port of 0 keeps the loop
        // waiting.
        if (in >> port_ && port_ > 0) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return false;
}

bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; once it has been reaped, pid_
    // drops to -1 so that Kill and the destructor leave it alone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int ServerProcess::Stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A plain exit(3) gives 3; a death by SIGTERM (15) gives 128 + 15 = 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return -1;
}

void ServerProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // The blocking wait reaps the child, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string ServerProcess::log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ServerProcess::RunTool(const std::string& program, const std::vector<std::string>& args, int& status) {
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        status = -1;
        return "";
    }
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], STDOUT_FILENO);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must close its write end: otherwise the read loop below never sees end of file,
    // because the pipe would still have a writer.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    // The same mapping as in Stop: the exit code, or 128 plus the signal number.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return out;
}

}  // namespace tidewell::testing
