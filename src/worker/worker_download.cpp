// The worker's side of the downloads: the entry point that hands a server
// change to DownloadHandler (download_handler.h), and the services only a
// download asks for.
#include <ctime>

#include "worker/download_handler.h"
#include "worker/worker.h"

int Worker::DownloadRemote() {
    const HandlerContext handler_context = MakeHandlerContext();
    return DownloadHandler(handler_context, *this, MakeTransferState(), context.current_event).DownloadRemote();
}

void Worker::InitRecycleTime(uint32_t now) {
    Sessions().InitRecycleTime(context.root_entry, now);
}

void Worker::WatchReceivedBodies(BodyObserver* observer) {
    trans_stream.SetBodyObserver(observer);
}
