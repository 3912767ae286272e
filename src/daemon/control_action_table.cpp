// The table of control actions: the "action" member of a request names its
// handler. Names are the UI's and stay as they are.
#include "daemon/tidewell_app.h"

// Finds a control action by its exact, case-sensitive name, scanning the table in order; the
// pointer it returns stays valid for the life of the process.
const TidewellApp::ActionEntry* TidewellApp::find_action(const std::string& name) {
    // Built once, on the first call, as a function-local static; its entries never change
    // afterwards.
    static const ActionEntry kActions[] = {
        {"stop", &TidewellApp::stop_action},
        {"link", &TidewellApp::link_action},
        {"unlink", &TidewellApp::unlink_action},
        {"pause", &TidewellApp::pause_session},
        {"resume", &TidewellApp::resume_session},
        {"link_connection", &TidewellApp::add_connection},
        {"reload_connection", &TidewellApp::reload_connection},
        {"unlink_connection", &TidewellApp::remove_connection},
        {"reload_session", &TidewellApp::reload_session},
        {"add_session", &TidewellApp::add_session},
        {"remove_session", &TidewellApp::remove_session},
        {"get_status", &TidewellApp::get_status},
        {"add_event", &TidewellApp::add_event},
        {"retry", &TidewellApp::retry_items},
        {"list_recycled", &TidewellApp::list_recycled},
        {"restore_recycled", &TidewellApp::restore_recycled},
        {"confirm_removals", &TidewellApp::confirm_removals},
        {"reject_removals", &TidewellApp::reject_removals},
    };
    // The first matching entry wins, so a name listed twice would never reach its later handler.
    for (const ActionEntry& entry : kActions)
        if (name == entry.name) return &entry;
    // Null for any name not in the table, for example "Stop" or an empty action.
    return nullptr;
}
