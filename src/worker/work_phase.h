// A phase of the current transfer shown to other threads (the status
// report) while it lasts: from construction the worker reports `during`,
// and from destruction `after` again, for the same event. The event's
// identity (connection, session, path) does not change, so an interruption
// aimed at it still finds it.
#pragma once

#include "worker/handler_context.h"
#include "worker/transfer_services.h"
#include "worker/worker_task.h"

class WorkPhase {
public:
    WorkPhase(TransferServices& services, const HandlerContext& ctx, WorkerTask::WorkingType during,
              WorkerTask::WorkingType after)
        : services_(services), ctx_(ctx), after_(after) {
        Show(during);
    }
    ~WorkPhase() { Show(after_); }
    WorkPhase(const WorkPhase&) = delete;
    WorkPhase& operator=(const WorkPhase&) = delete;

private:
    void Show(WorkerTask::WorkingType type) {
        services_.SetCurrentProcessEventInfo(ctx_.session.conn_id, ctx_.event.m_sess_id, ctx_.event.m_path, type);
    }

    TransferServices& services_;
    const HandlerContext& ctx_;
    const WorkerTask::WorkingType after_;
};
