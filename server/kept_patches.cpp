/*
 * Keeps uploaded patches as files named by their base and target blob ids. A map goes from each
 * pair to its size and its place in a list, and the list orders pairs from least to most recently
 * kept or lent. Keep brings a file in under a temporary name, renames it, then evicts from the
 * front of the list until the bounds allow it. Lend links or copies a file out and moves its pair
 * to the back. Every public call but the constructor takes the mutex, and DropLocked removes a
 * pair's file, bytes, list entry and map entry together.
 */
#include "server/kept_patches.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/logger.h"

namespace tw_server {

namespace {

const char* const kComponent = "server";

}  // namespace

// Any old `to` is removed first, since link fails on an existing name. Only the errors that mean
// links are refused (EPERM, EXDEV, EMLINK, ENOTSUP) fall back to a byte copy; any other link error
// is returned as it is.
int LinkOrCopy(const std::string& from, const std::string& to) {
    unlink(to.c_str());
    if (link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return errno;
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        // A short write counts as a failure; errno may still be 0 then, so EIO is reported
        // instead.
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            err = errno != 0 ? errno : EIO;
            break;
        }
    }
    close(in);
    if (close(out) != 0 && err == 0) err = errno;
    // A failed copy leaves no partial file under `to`.
    if (err != 0) unlink(to.c_str());
    return err;
}

KeptPatches::KeptPatches(std::string dir, std::string temp_dir, uint64_t max_count, uint64_t max_bytes)
    : dir_(std::move(dir)), temp_dir_(std::move(temp_dir)), max_count_(max_count), max_bytes_(max_bytes) {}

int KeptPatches::Open(std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        error = "cannot create " + dir_ + ": " + ec.message();
        return -1;
    }
    // The in-memory shelf is reset to match the folder that was just emptied.
    by_pair_.clear();
    ages_.clear();
    bytes_ = 0;
    return 0;
}

std::string KeptPatches::PathOf(const Pair& pair) const {
    return dir_ + "/" + std::to_string(pair.first) + "-" + std::to_string(pair.second);
}

void KeptPatches::DropLocked(std::map<Pair, Kept>::iterator it) {
    unlink(PathOf(it->first).c_str());
    bytes_ -= it->second.size;
    ages_.erase(it->second.age);
    by_pair_.erase(it);
}

bool KeptPatches::Keep(uint64_t base, uint64_t target, const std::string& patch) {
    struct stat st {};
    if (stat(patch.c_str(), &st) != 0) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before the lock is taken: a patch bigger than the whole byte bound, or a shelf with
    // a count bound of 0, can never hold it.
    if (max_count_ == 0 || size > max_bytes_) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const Pair pair{base, target};
    auto old = by_pair_.find(pair);
    // A pair that is already kept is replaced, so its old bytes leave the totals before the bounds
    // are checked.
    if (old != by_pair_.end()) DropLocked(old);
    // In under another name first: a file under a pair's name is always whole.
    const std::string incoming = temp_dir_ + "/kept-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
    int err = LinkOrCopy(patch, incoming);
    // `temp_dir_` is on the same file system, so the rename puts the whole file under the pair's
    // name in one step.
    if (err == 0 && rename(incoming.c_str(), PathOf(pair).c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(incoming.c_str());
        TW_WARNING(kComponent, "cannot keep the patch %s: %s\n", patch.c_str(), strerror(err));
        return false;
    }
    // Evicts from the front (the oldest) until one more entry and `size` more bytes fit. With
    // max_count 2 and two kept, the oldest goes. If the list empties, bytes_ is 0, and the checks
    // at the top already ensure the new patch fits.
    while (!ages_.empty() && (by_pair_.size() + 1 > max_count_ || bytes_ + size > max_bytes_)) {
        DropLocked(by_pair_.find(ages_.front()));
    }
    ages_.push_back(pair);
    // Keeping the iterator to the list's last node lets DropLocked and Lend reach the pair's place
    // without a search; std::list iterators stay valid while other nodes are added or removed.
    by_pair_[pair] = Kept{size, std::prev(ages_.end())};
    bytes_ += size;
    return true;
}

bool KeptPatches::Lend(uint64_t base, uint64_t target, const std::string& to, uint64_t& size) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = by_pair_.find(Pair{base, target});
    if (it == by_pair_.end()) return false;
    int err = LinkOrCopy(PathOf(it->first), to);
    if (err != 0) {
        TW_WARNING(kComponent, "cannot lend the kept patch %s: %s\n", PathOf(it->first).c_str(), strerror(err));
        // A patch that cannot be lent is dropped, so it is not offered again.
        DropLocked(it);
        return false;
    }
    size = it->second.size;
    // Serving the patch renews it: splice moves its node to the back without invalidating the
    // iterator held in the map.
    ages_.splice(ages_.end(), ages_, it->second.age);
    return true;
}

void KeptPatches::ForgetBlob(uint64_t blob) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = by_pair_.begin(); it != by_pair_.end();) {
        // The next iterator is taken first because DropLocked erases the current entry and leaves
        // `it` invalid.
        auto next = std::next(it);
        if (it->first.first == blob || it->first.second == blob) DropLocked(it);
        it = next;
    }
}

uint64_t KeptPatches::count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return by_pair_.size();
}

uint64_t KeptPatches::bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

}  // namespace tw_server
