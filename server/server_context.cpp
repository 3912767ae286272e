/*
 * Sets up the state that every connection shares and holds it until the server exits. Open first
 * makes ROOT/incoming and takes an exclusive flock on ROOT/server.lock, and only then empties
 * incoming/. It then checks the TLS pair and hands it to Channel, opens every declared view and
 * prunes its old resume tokens, and finally makes the keep-alive scheduler. RequestStop sets the
 * atomic stop flag under stop_lock_, then wakes SleepUntil's condition wait and notifies the
 * ChangeSignal.
 */
#include "server/server_context.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/logger.h"
#include "net/channel.h"

namespace tw_server {

namespace {

const char* const kComponent = "server";

// Loads the certificate chain and key into a throw-away context, so that a
// wrong file is reported at start and not at the first TLS client.
bool CheckTlsFiles(const std::string& cert, const std::string& key, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    if (ctx) SSL_CTX_free(ctx);
    if (!ok) error = "cannot use the TLS certificate " + cert + " with the key " + key;
    return ok;
}

}  // namespace

ServerContext::ServerContext(const ServerOptions& options)
    : options_(options), tokens_(options.tokens.begin(), options.tokens.end()), faults_(options.fault_file) {}

// The views are closed before the lock descriptor. The flock is therefore released only after
// every view is closed, so a second server cannot take the root while these views are still open.
ServerContext::~ServerContext() {
    keepalive_.reset();
    views_.clear();
    if (lock_fd_ >= 0) close(lock_fd_);
}

int ServerContext::Open(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(options_.root + "/incoming", ec);
    if (ec) {
        error = "cannot create " + options_.root + ": " + ec.message();
        return -1;
    }
    lock_fd_ = open((options_.root + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a lock held by another process fail at once instead of blocking the start.
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "the root " + options_.root + " is in use by another tidewell-server";
        return -1;
    }
    // Leftover bodies from an earlier run are removed only once the lock is held. Removal errors
    // go into ec and are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(options_.root + "/incoming", ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    if (tls_available()) {
        if (!CheckTlsFiles(options_.tls_cert, options_.tls_key, error)) return -1;
        Channel::SetCERTPath(options_.tls_cert);
        Channel::SetPriKeyPath(options_.tls_key);
    }
    for (const ViewDeclaration& declared : options_.views) {
        ViewConfig config;
        config.read_only = declared.read_only;
        config.durable = options_.fsync;
        config.keep_versions = options_.keep_versions;
        config.max_tokens = options_.max_resume_tokens;
        config.kept_patches = options_.kept_patches;
        config.kept_patch_bytes = options_.kept_patch_bytes;
        auto view =
            std::make_unique<View>(declared.id, options_.root + "/views/" + std::to_string(declared.id), config);
        if (view->Open(error) != 0) return -1;
        view->PruneTokens(kTokenMaxAge);
        views_[declared.id] = std::move(view);
    }
    faults_.Reload();
    keepalive_ = std::make_unique<KeepAliveScheduler>(options_.keepalive_seconds);
    return 0;
}

View* ServerContext::FindView(uint64_t id) const {
    auto it = views_.find(id);
    return it == views_.end() ? nullptr : it->second.get();
}

std::string ServerContext::IncomingPath() {
    // For example, the first call gives ROOT/incoming/1. The atomic increment keeps names distinct
    // across connections, and incoming/ is emptied at start, so the names do not clash with
    // earlier runs.
    return options_.root + "/incoming/" + std::to_string(++incoming_counter_);
}

void ServerContext::RequestStop() {
    {
        std::lock_guard<std::mutex> guard(stop_lock_);
        // The flag is stored under the lock, so a sleeper between its predicate check and its wait
        // cannot miss the notify_all below.
        stopping_.store(true);
    }
    stop_cond_.notify_all();
    stop_signal_.Notify();
    TW_NOTE(kComponent, "stopping\n");
}

bool ServerContext::SleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(stop_lock_);
    // wait_until returns the predicate, which is true when stopped, so a stop gives false. A
    // server already stopping returns false without sleeping.
    return !stop_cond_.wait_until(lock, deadline, [this] { return stopping_.load(); });
}

}  // namespace tw_server
