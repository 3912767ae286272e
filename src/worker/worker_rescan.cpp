// The worker's side of rescan and expansion: the entry points that hand the
// current event to RescanHandler (rescan_handler.h), and the removal it may
// send first.
#include "worker/rescan_handler.h"
#include "worker/worker.h"

// Each entry point builds a fresh HandlerContext and RescanHandler for that one call, so nothing
// the handler keeps outlives it; the handler's result is returned unchanged.
int Worker::Rescan() {
    const HandlerContext handler_context = MakeHandlerContext();
    return RescanHandler(handler_context, *this).Rescan();
}

int Worker::Expand() {
    const HandlerContext handler_context = MakeHandlerContext();
    return RescanHandler(handler_context, *this).Expand();
}

int Worker::ExpandDeleteEvent() {
    const HandlerContext handler_context = MakeHandlerContext();
    return RescanHandler(handler_context, *this).ExpandDeleteEvent();
}

int Worker::ExpandLocalDeleteEvent(const ustring& path) {
    const HandlerContext handler_context = MakeHandlerContext();
    return RescanHandler(handler_context, *this).ExpandLocalDeleteEvent(path);
}

int Worker::ExpandServerDeleteEvent(const ustring& path, uint64_t sess_id, uint64_t sync_id) {
    const HandlerContext handler_context = MakeHandlerContext();
    return RescanHandler(handler_context, *this).ExpandServerDeleteEvent(path, sess_id, sync_id);
}

void Worker::CreateDirSelfEvent() {
    const HandlerContext handler_context = MakeHandlerContext();
    RescanHandler(handler_context, *this).CreateDirSelfEvent();
}

// RemoveRemote can overwrite notify_event_type through NoteRemoval. Saving it and writing it back
// keeps the current event's notification kind, and the value is restored whether the removal
// succeeds or fails.
int Worker::SendRemovalFirst() {
    const NotifyEventType notify = notify_event_type;
    int rc = RemoveRemote();
    notify_event_type = notify;
    return rc;
}
