// Whether the item an event names takes part in synchronisation: the tests
// that need only the session, the event and the item's local path. The
// worker's handler checks (download, upload, the two removals) are built on
// these and add their size and record rules.
//
// Results of the tests: 0 passes, otherwise the negative reason code of the
// filter that excluded the item (filter/filter.h). The white list refuses
// with -12, the selective-sync extension code. Four filters take part, in
// this order: the process-wide system filter, then the session's black list
// (each first on the full local path's length in UTF-16 code units, then on
// the event path), and for files the session's white list of extensions.
//
// Local changes that a selective-sync rule holds back (-12 extension, -13
// path prefix, -14 name, -15 size) are recorded in the filter database, so
// that they can be offered again when the user changes those rules; server
// events are never recorded.
#pragma once

#include <cstdint>

#include "base/ustring.h"
#include "event/event.h"
#include "session/registry.h"

class BlackList2;
class FilterDB;
struct FilterLocalEvent;

namespace filter_check {

// The number of UTF-16 code units of a UTF-8 text.
uint64_t Utf16Length(const ustring& text);

// Path tests of a folder and of a file: `path` is the event path,
// `full_path` the item's local path. `system` is the process-wide filter.
int TestDirectory(BlackList2& system, const Registry::Entry& reg, const ustring& path, const ustring& full_path);
int TestFilePath(BlackList2& system, const Registry::Entry& reg, const ustring& path, const ustring& full_path);

// The path test for the event's kind, logged when it excludes.
int TestBlackListPath(BlackList2& system, const Registry::Entry& reg, const Event& ev, const ustring& full_path);
// Files only, on the name after the last "/": 0 or -1.
int TestWhiteList(const Registry::Entry& reg, const Event& ev);
// -12 when the white list refuses, else the path test.
int TestCommonFilter(BlackList2& system, const Registry::Entry& reg, const Event& ev, const ustring& full_path);

// Whether `reason` is one of the selective-sync path codes the upload and
// removal checks record (-12, -13, -14).
bool IsRecordedPathReason(int reason);

// The record of a held-back local change, from its event.
void ConvertToFilteredEvent(const Event& ev, int filter_type, FilterLocalEvent& out);
// Records a local event held back for `filtered_type` (server events are
// not recorded); a refusal of the database is logged. 0, or -1 when the
// database refused the record.
int AddFilteredEventToDB(FilterDB& db, const Event& ev, int filtered_type);

// The rescan's check of a recorded item that is missing locally: when the
// session black list keeps its path out by a selective-sync path prefix
// (-13), the removal is recorded in the filter database instead of sent. 1
// then (whether or not the database took it), 0 otherwise.
int TestFilteredDeleteEvent(FilterDB& db, const Registry::Entry& reg, uint64_t sess_id, const ustring& path,
                            bool is_dir);

}  // namespace filter_check
