#include "daemon/daemon_main.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/logger.h"
#include "base/settings.h"
#include "base/version.h"
#include "daemon/config_lock.h"
#include "daemon/control_socket.h"
#include "daemon/pid_file.h"
#include "daemon/stop_signal.h"
#include "daemon/tidewell_app.h"

namespace {

const char* const kComponent = "client_debug";
// The configuration path, terminator included, must fit this many bytes.
constexpr size_t kMaxConfigPath = 8192;

int init_open_ssl() {
    // OpenSSL 3 is thread-safe by itself and allocates through malloc; only
    // the error texts are to be loaded before any thread uses it.
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 ? 0 : -1;
}

const char kUsage[] =
    "usage: tidewell-daemon [CONFIG]\n"
    "       tidewell-daemon --help | --version\n"
    "The Tidewell sync daemon. It reads CONFIG (without one, or when CONFIG cannot\n"
    "be read, it runs on the built-in defaults), writes its pid file and log, and\n"
    "serves its control socket until it is told to stop. One daemon at a time runs\n"
    "on a configuration: it holds the lock CONFIG.lock for its life.\n"
    "It is normally started by \"tidewell-ctl start\", which drives it.\n";

// Help, version or an option this program does not know: the exit status
// once told, or -1 for an ordinary start.
int answer_options(const char* arg) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
        std::printf("tidewell-daemon %s\n", TIDEWELL_VERSION);
        return 0;
    }
    if (arg[0] == '-') {
        std::fprintf(stderr, "tidewell-daemon: unknown option %s\n%s", arg, kUsage);
        return 2;
    }
    return -1;
}

}  // namespace

int daemon_main(int argc, char** argv) {
    if (argc > 3) return -1;
    // Before anything is touched: "--help" is no configuration file.
    if (argc >= 2) {
        int told = answer_options(argv[1]);
        if (told >= 0) return told;
    }
    if (StopSignal::Install() < 0) return -1;
    std::setlocale(LC_ALL, "");
    if (init_open_ssl() < 0) return -1;

    Settings& settings = Settings::getInstance();
    if (argc >= 2) {
        if (std::strlen(argv[1]) >= kMaxConfigPath) return -1;
        // An unreadable or invalid file leaves the built-in defaults in force.
        settings.loadConfigSettings(ustring(argv[1]));
    }
    // Two daemons on one configuration would share its databases, log, pid
    // file and sockets: the second stops here, before it touches any.
    ConfigLock lock;
    if (argc >= 2) {
        std::string lock_path = ConfigLock::PathFor(argv[1]);
        switch (lock.Acquire(lock_path)) {
            case ConfigLock::Result::kLocked:
                break;
            case ConfigLock::Result::kHeld:
                std::fprintf(stderr,
                             "tidewell-daemon: another tidewell-daemon%s runs on the configuration %s (it holds %s); "
                             "stop it first\n",
                             lock.holder() > 0 ? (" (pid " + std::to_string(lock.holder()) + ")").c_str() : "",
                             argv[1], lock_path.c_str());
                return -1;
            case ConfigLock::Result::kNoFile:
                // A configuration in a folder that does not exist runs on
                // the defaults, as without one. One in a folder this user
                // cannot write (a system-wide one) runs unguarded, said so.
                if (access(argv[1], F_OK) == 0)
                    std::fprintf(stderr, "tidewell-daemon: cannot take the lock %s (%s); running without it\n",
                                 lock_path.c_str(), lock.error().c_str());
                break;
        }
    }

    int rc;
    if (settings.isForeground())
        rc = Logger::Initialize(Logger::STDOUT_LOGGER, "", settings.getLogLevelFilePath(), 50);
    else
        rc = Logger::Initialize(Logger::FILE_LOGGER, settings.getLogFilePath(), settings.getLogLevelFilePath(), 50);
    if (rc < 0) {
        std::fprintf(stderr, "Tidewell: client is not enabled %s %s\n", settings.getLogFilePath().c_str(),
                     settings.getLogLevelFilePath().c_str());
        return -1;
    }
    if (!settings.isForeground()) TW_NOTE(kComponent, "daemon is now running in the background\n");

    PidFile pid_file;
    std::string pid_path = settings.getPidFilePath().str();
    if (!pid_path.empty() && !pid_file.Create(pid_path))
        TW_ERROR(kComponent, "failed to create pid file at '%s'\n", pid_path.c_str());
    if (settings.getSocketPath().empty())
        // Whoever drives the daemon can link any server and add any folder
        // this user can read, that is copy this user's files away.
        TW_WARNING(kComponent,
                   "the control socket is TCP on 127.0.0.1: any local user can drive this daemon; set "
                   "socket_path to use an owner-only local-domain socket\n");

    int result;
    {
        TidewellApp app;
        if (app.run() < 0) {
            pid_file.Remove();
            return -1;
        }
        result = recieve_from_ipc(app);
        app.kill();
    }
    pid_file.Remove();
    return result < 0 ? -1 : 0;
}
