/*
 * Checks the judgement that turns a session's recorded facts into a state word and a reason text,
 * and the text that names a failed admission by its error code. Each case builds a SessionFacts
 * positionally and compares both outputs, with no daemon involved. The cases show a paused session
 * reported as paused even with errors present, a refused admission reported as offline, and
 * set-aside items or a watch limit shown only in the reason.
 */
#include "daemon/session_state.h"

#include <gtest/gtest.h>

#include "net/error_codes.h"

namespace {

// The admitted and refused records differ only in their second member, 0 against ERR_AUTH. The
// unknown record is value-initialized.
TEST(SessionStateTest, UpToDateOnlyWhenNothingItNeedsFails) {
    AdmissionRecord admitted{true, 0, 100};
    AdmissionRecord refused{true, ERR_AUTH, 100};
    AdmissionRecord unknown{};
    // Each case holds the facts, the expected state and the expected reason, with a name used to
    // label failures.
    struct Case {
        const char* name;
        SessionFacts facts;
        const char* state;
        const char* reason;
    } cases[] = {
        {"idle", {false, 0, 1, admitted, true, false, "/f", false, 0}, "uptodate", ""},
        {"never tried yet", {false, 0, 1, unknown, true, false, "/f", false, 0}, "uptodate", ""},
        {"pending", {false, 3, 1, admitted, true, false, "/f", false, 0}, "syncing", ""},
        {"paused beats all", {true, 3, 1, refused, false, false, "/f", true, 2}, "paused", ""},
        {"folder gone", {false, 0, 1, refused, false, false, "/f", false, 0}, "error", "the sync folder /f is missing"},
        {"token refused", {false, 0, 2, refused, true, false, "/f", false, 0}, "offline",
         "connection 2: authentication refused (error -6: Authentication failure)"},
        {"disk full", {false, 0, 1, admitted, true, false, "/f", true, 0}, "error", "the disk of /f is full"},
        // The last download of a file found the disk full and dropped its
        // partial body: the disk shows room, the file still does not fit.
        {"no room for a file", {false, 1, 1, admitted, true, false, "/f", false, 0, false, 0, 0, "/video.mkv"},
         "error", "the disk of /f has no room for /video.mkv (its download found the disk full; it is tried again)"},
        {"set aside", {false, 0, 1, admitted, true, false, "/f", false, 2}, "uptodate",
         "2 items set aside (tidewell-ctl retry tries again)"},
        {"drive not mounted", {false, 0, 1, admitted, true, true, "/f", false, 0}, "error",
         "the sync folder /f is empty, as a drive that is not mounted leaves it: mount the drive, or mkdir "
         "/f/.CorvexaWorkingDirectory to fill it from the server"},
        {"watch limit", {false, 1, 1, admitted, true, false, "/f", false, 1, true, 8000, 60}, "syncing",
         "1 item set aside (tidewell-ctl retry tries again); watch limit reached: 8000 folders watched, the "
         "others rescanned every 60 s (raise the sysctl fs.inotify.max_user_watches, e.g. sysctl -w "
         "fs.inotify.max_user_watches=524288)"},
    };
    // Every case is judged independently, and both the state and the full reason text must match
    // exactly.
    for (const Case& c : cases) {
        SessionJudgement j = JudgeSession(c.facts);
        EXPECT_EQ(j.state, c.state) << c.name;
        EXPECT_EQ(j.reason, c.reason) << c.name;
    }
}

// The reason embeds the numeric code and GetErrorString's text for it.
TEST(SessionStateTest, AdmissionFailuresAreNamed) {
    EXPECT_EQ(AdmissionFailureText(ERR_IO), "cannot reach the server (error -2: " + std::string(GetErrorString(ERR_IO)) + ")");
    // For the TLS error only the prefix is checked: rfind at position 0 returning 0 means the text
    // starts with it.
    EXPECT_EQ(AdmissionFailureText(ERR_SSL_VERIFY_FAIL).rfind("TLS verification failed (error -24", 0), 0u);
}

}  // namespace
