// The record of the event's item: every handler that applied a change stores
// the item's new record through CommitRecord, and takes the time it records
// from RecordedMtime or SessionTime.
#include "base/logger.h"
#include "fs/file_op.h"
#include "session/disk_shortages.h"
#include "session/transfer_meter.h"
#include "store/filter_db.h"
#include "worker/worker.h"
#include "worker/worker_shared.h"

namespace {

const char* const kComponent = "worker_debug";

}  // namespace

int Worker::CommitRecord(const DBFileInfo& info) {
    // The record's old signature goes first: if the process dies between the
    // new record and its new signature, the record has none (and uploads
    // whole) instead of a signature of other content. A record that keeps
    // its signature (the same path, or none given) keeps the file.
    if (!info.signaturePath.empty() && !context.database_record.signaturePath.empty() &&
        context.database_record.signaturePath != info.signaturePath)
        FSRemove(context.database_record.signaturePath, false);
    if (UpdateDatabaseInfo(info) != 0) {
        TW_ERROR(kComponent, "CommitDatabase: Failed to update local event database. Error code = %d\n", -1);
        return -1;
    }
    if (Filters().rmLocalFilteredEventByPath(context.current_event.m_sess_id, info.path) != 0) {
        TW_ERROR(kComponent, "CommitDatabase: Failed to remvoe filter db record for session '%llu', path '%s' .\n",
                 static_cast<unsigned long long>(context.current_event.m_sess_id), info.path.c_str());
        return -1;
    }
    // A file's upload or download is done once its record is stored: the
    // count of what the session synced (other handlers' records are not).
    ProcessEvent_T current;
    GetCurrentProcessEventInfo(current);
    if (!info.IsDir() && current.working_type != W_TYPE_NONE)
        TransferMeter::getInstance().Committed(context.current_event.m_sess_id, info.fileSize);
    DiskShortages::getInstance().Stored(context.current_event.m_sess_id, context.current_event.m_path.str());
    return 0;
}

uint32_t Worker::RecordedMtime(const PObject& message, const DBFileInfo& base) {
    if (message.hasMember("mtime")) return worker_shared::MessageTime(message, base);
    LocalFileInfo local;
    if (GetFilesystemInfo(local) == 0 && local.isExist) {
        TW_DEBUG(kComponent, "commit local modify time %u\n", local.mtime);
        return local.mtime;
    }
    TW_WARNING(kComponent, "stat(%s) failure, missing modify time\n", GetFullPath().c_str());
    return base.fileModTime;
}
