// Runs tidewell-ctl as a real process with its output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace tidewell::e2e {

inline const std::string kCtl = TIDEWELL_BINARY_DIR "/bin/tidewell-ctl";

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// How a program is run: changes to the environment ("NAME=VALUE" sets,
// "NAME" removes) and the working folder (empty: this one).
struct RunIn {
    std::vector<std::string> env;
    std::string cwd;
};

// Runs `program` to its end, with its output captured.
inline Output run_program(const std::string& program, const std::vector<std::string>& args, const RunIn& in = {}) {
    testing::TempDir capture;
    std::string out_path = capture.file("out");
    std::string err_path = capture.file("err");
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const std::string& change : in.env) changed = changed || change.substr(0, change.find('=')) == name;
        if (!changed) env_text.push_back(entry);
    }
    for (const std::string& change : in.env)
        if (change.find('=') != std::string::npos) env_text.push_back(change);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!in.cwd.empty() && chdir(in.cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Output o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    o.out = testing::TempDir::read(out_path);
    o.err = testing::TempDir::read(err_path);
    return o;
}

// Runs tidewell-ctl to its end, with its output captured.
inline Output run_ctl(const std::vector<std::string>& args, const RunIn& in = {}) {
    return run_program(kCtl, args, in);
}

// "tidewell-ctl start" in the background, its standard output in a file;
// ended with SIGTERM (which stops its daemon) if it still runs at the end.
class CtlStart {
public:
    bool start(const std::string& config, bool json) {
        out_path = capture.file("start.out");
        testing::DaemonLaunch launch = testing::DaemonLaunch::CtlStart(kCtl, config, json);
        launch.out_path = out_path;
        launch.err_path = "/dev/null";
        launch.end_signal = SIGTERM;
        if (!process.Start(launch)) return false;
        std::string state = config + ".state";
        for (int i = 0; i < 300; ++i) {
            if (access(state.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string output() const { return testing::TempDir::read(out_path); }
    // Waits until the output holds `text`.
    bool wait_for(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int wait_exit() { return process.WaitExit(30000); }
    pid_t pid() const { return process.pid(); }

    testing::DaemonProcess process;
    testing::TempDir capture;
    std::string out_path;
};

}  // namespace tidewell::e2e
