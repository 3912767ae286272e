/*
 * Caches transfer jobs by token so that a later attempt can take one back and resume, in a queue
 * bounded by max_size with cache_map giving each token's place in it. Push refuses a repeated
 * token and, when full, evicts the oldest job only once it is older than kMinAgeToEvict, deleting
 * that job's files. Take hands the job out without deleting its files. Every queue and map access
 * runs under m_lock.
 */
#include "store/resume_trans_mgr.h"

#include <cinttypes>
#include <string>

#include "base/logger.h"
#include "fs/file_op.h"
#include "fs/path_below.h"

namespace {

constexpr const char* kLog = "resume_mgr";

}  // namespace

void ResumeTransMgr::CachedJob::ClearPObject(PObject& p) {
    const PObject::binary_type& file = p["file"]["data"].asBinary();
    if (!file.empty() && PathLiesBelow(file.path, working_dir)) FSRemove(file.path, false);
    // Only files the transfer made are removed: a body sent from the user's
    // own file, or a path an answer named elsewhere, stays.
    const PObject::binary_type& mac = p["mac_attribute"]["data"].asBinary();
    if (!mac.empty() && PathLiesBelow(mac.path, working_dir)) FSRemove(mac.path, false);
    p.clear();
}

void ResumeTransMgr::CachedJob::ClearUploadSignFile() {
    // Unlike the request and response files, the sign file is removed without a working_dir check.
    if (!upload_sign_file.empty()) FSRemove(upload_sign_file, false);
    upload_sign_file.clear();
}

void ResumeTransMgr::CachedJob::Clear() {
    // Both objects are cleared before working_dir, which their file paths are compared against.
    ClearPObject(cached_req);
    ClearPObject(cached_resp);
    ClearUploadSignFile();
    create_time = 0;
    token.clear();
    working_dir.clear();
}

ResumeTransMgr::ResumeTransMgr(size_t max_size_arg) : max_size(max_size_arg) {}

ResumeTransMgr::~ResumeTransMgr() {
    // Deletes the files of every job still cached.
    Clear();
}

ResumeTransMgr& ResumeTransMgr::GetInstance() {
    static ResumeTransMgr instance;
    return instance;
}

ustring ResumeTransMgr::GenToken(uint64_t sess_id, const ustring& full_path, const ustring& type) {
    // For session 7, "/a/b" and "upload" the token is "7|/a/b|upload".
    return ustring(std::to_string(sess_id)) + "|" + full_path + "|" + type;
}

void ResumeTransMgr::InitialCachedJob(const ustring& token, const ustring& upload_sign_file, const ustring& working_dir,
                                      const PObject& cached_req, const PObject& cached_resp, CachedJob& job) {
    job.token = token;
    job.upload_sign_file = upload_sign_file;
    job.working_dir = working_dir;
    job.cached_req = cached_req;
    job.cached_resp = cached_resp;
    // Push measures a job's age for eviction from this stamp.
    job.create_time = std::time(nullptr);
}

int ResumeTransMgr::Push(const CachedJob& job) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (cache_map.count(job.token) != 0) {
        TW_CRIT(kLog, "collision of token %s\n", job.token.c_str());
        return -1;
    }
    if (queue.size() >= max_size) {
        if (queue.empty()) return -1;  // a cache of size 0 keeps nothing
        CachedJob& oldest = queue.front();
        time_t age = std::time(nullptr) - oldest.create_time;
        // The oldest job is still too young: the new one is refused instead of evicting it.
        if (age <= kMinAgeToEvict) {
            TW_WARNING(kLog, "cache is full; job %s is not kept\n", job.token.c_str());
            return -1;
        }
        cache_map.erase(oldest.token);
        // Its files are deleted before it leaves the queue.
        oldest.Clear();
        queue.pop_front();
    }
    queue.push_back(job);
    // The map entry points at the element just appended.
    cache_map[job.token] = std::prev(queue.end());
    return 0;
}

int ResumeTransMgr::Take(const ustring& token, CachedJob& job) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = cache_map.find(token);
    if (it == cache_map.end()) return -1;
    // Copied out and erased without Clear, so its files now belong to the caller.
    job = *it->second;
    queue.erase(it->second);
    cache_map.erase(it);
    return 0;
}

void ResumeTransMgr::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (CachedJob& job : queue) job.Clear();
    cache_map.clear();
    queue.clear();
}

size_t ResumeTransMgr::Size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return queue.size();
}
