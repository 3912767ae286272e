/*
 * Implements the per-event filter tests. TestCommonFilter runs the white list first, then
 * TestBlackListPath, which picks the folder or file test. Both of those go through TestPath: it
 * asks the system filter and then the optional session black list, each first on the UTF-16 length
 * of the full path and then on the event path, and returns the first nonzero code. The rest builds
 * FilterLocalEvent records and stores them in FilterDB, for held-back local events and for
 * prefix-excluded removals found by the rescan.
 */
#include "worker/filter_check.h"

#include "base/logger.h"
#include "filter/black_list2.h"
#include "filter/filter.h"
#include "filter/white_list_cpp.h"
#include "store/filter_db.h"
#include "store/filter_info.h"

namespace filter_check {

namespace {

const char kComponent[] = "worker_debug";

// The part of `path` after its last "/" (all of it when there is none).
ustring BaseName(const ustring& path) {
    // For example "/a/b.txt" gives "b.txt", "a" gives "a", and "/a/" gives an empty name.
    const std::string p = path.str();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? path : ustring(p.substr(slash + 1));
}

using PathTest = int (BlackList2::*)(const ustring&);

// The member pointer lets one body serve both the folder and the file test; the session black list
// is skipped when absent.
int TestPath(BlackList2& system, const Registry::Entry& reg, const ustring& path, const ustring& full_path,
             PathTest test) {
    const uint64_t length = Utf16Length(full_path);
    if (int rc = system.TestFullPathSize(length)) return rc;
    if (int rc = (system.*test)(path)) return rc;
    if (!reg.black_list) return 0;
    if (int rc = reg.black_list->TestFullPathSize(length)) return rc;
    return (reg.black_list.get()->*test)(path);
}

}  // namespace

uint64_t Utf16Length(const ustring& text) {
    uint64_t units = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Continuation bytes (10xxxxxx) add nothing, and a lead byte of 0xF0 or above adds a
        // second unit. For example "é😀" is C3 A9 F0 9F 98 80: C3 counts 1 and F0 counts 2, giving
        // 3.
        if ((c & 0xC0) != 0x80) ++units;  // the first byte of a character
        if (c >= 0xF0) ++units;           // four bytes: a surrogate pair
    }
    return units;
}

int TestDirectory(BlackList2& system, const Registry::Entry& reg, const ustring& path, const ustring& full_path) {
    return TestPath(system, reg, path, full_path, &BlackList2::TestDirectoryPath);
}

int TestFilePath(BlackList2& system, const Registry::Entry& reg, const ustring& path, const ustring& full_path) {
    return TestPath(system, reg, path, full_path, &BlackList2::TestFilePath);
}

int TestBlackListPath(BlackList2& system, const Registry::Entry& reg, const Event& ev, const ustring& full_path) {
    if (ev.isDir()) {
        int rc = TestDirectory(system, reg, ev.m_path, full_path);
        if (rc) TW_DEBUG(kComponent, "TestBlackListPath: Directory '%s' (blocked: %d)\n", ev.m_path.c_str(), rc);
        return rc;
    }
    int rc = TestFilePath(system, reg, ev.m_path, full_path);
    if (rc) TW_DEBUG(kComponent, "TestBlackListPath: File '%s' (blocked: %d)\n", ev.m_path.c_str(), rc);
    return rc;
}

int TestWhiteList(const Registry::Entry& reg, const Event& ev) {
    // Folders, the empty path and the root always pass the white list.
    if (ev.isDir() || ev.m_path.empty() || ev.m_path == "/") return 0;
    if (!reg.white_list) return 0;
    // Any nonzero answer of ZeroIfAllowed is reduced to -1.
    return reg.white_list->ZeroIfAllowed(BaseName(ev.m_path)) != 0 ? -1 : 0;
}

int TestCommonFilter(BlackList2& system, const Registry::Entry& reg, const Event& ev, const ustring& full_path) {
    // A white-list refusal is reported as FILTER_SELECTIVE_EXT, not as the -1 TestWhiteList
    // returns.
    if (TestWhiteList(reg, ev) != 0) return FILTER_SELECTIVE_EXT;
    return TestBlackListPath(system, reg, ev, full_path);
}

bool IsRecordedPathReason(int reason) {
    return reason == FILTER_SELECTIVE_EXT || reason == FILTER_SELECTIVE_PATH_PREFIX || reason == FILTER_SELECTIVE_NAME;
}

void ConvertToFilteredEvent(const Event& ev, int filter_type, FilterLocalEvent& out) {
    TW_DEBUG(kComponent, "ConvertToFilteredEvent: event = %s\n", ev.toString().c_str());
    out.sess_id = ev.m_sess_id;
    out.file_type = ev.isDir() ? 1 : 0;
    out.path = ev.m_path;
    out.event_type = static_cast<uint32_t>(ev.m_type);
    out.file_size = ev.m_data_size;
    out.file_mod_time = ev.m_time;
    out.file_checksum = ev.m_data_hash;
    out.filtered_type = filter_type;
    // A removal is recorded as an item that no longer exists.
    out.is_exist = ev.m_type == Event::EV_REMOVE ? 0 : 1;
    out.base_name = ev.isDir() ? ustring() : BaseName(ev.m_path);
}

int AddFilteredEventToDB(FilterDB& db, const Event& ev, int filtered_type) {
    // Server events are skipped and still count as success.
    if (ev.isServerEvent()) return 0;
    FilterLocalEvent record;
    ConvertToFilteredEvent(ev, filtered_type, record);
    if (db.setLocalFilteredEvent(record) != 0) {
        TW_ERROR(kComponent, "Failed to setLocalFilteredEvent for session '%llu', path '%s' .\n",
                 static_cast<unsigned long long>(ev.m_sess_id), ev.m_path.c_str());
        return -1;
    }
    return 0;
}

int TestFilteredDeleteEvent(FilterDB& db, const Registry::Entry& reg, uint64_t sess_id, const ustring& path,
                            bool is_dir) {
    if (!reg.black_list) return 0;
    int rc = is_dir ? reg.black_list->TestDirectoryPath(path) : reg.black_list->TestFilePath(path);
    // Any other result, including another exclusion code, gives 0 and writes nothing.
    if (rc != FILTER_SELECTIVE_PATH_PREFIX) return 0;
    FilterLocalEvent record;
    record.path = path;
    record.sess_id = sess_id;
    record.file_type = is_dir ? 1 : 0;
    record.event_type = Event::EV_REMOVE;
    record.is_exist = 0;
    record.filtered_type = FILTER_SELECTIVE_PATH_PREFIX;
    record.base_name = is_dir ? ustring() : BaseName(path);
    TW_DEBUG(kComponent, "TestFilteredDeleteEvent: filter '%s' (blocked: %d)\n", path.c_str(), rc);
    if (db.setLocalFilteredEvent(record) != 0) {
        TW_ERROR(kComponent, "Failed to set LocalFilteredEvent for session '%llu', path '%s' .\n",
                 static_cast<unsigned long long>(sess_id), path.c_str());
    }
    // This is 1 even when the database write failed; that failure is only logged.
    return 1;
}

}  // namespace filter_check
