// The protocol extensions this server offers beyond the plain protocol.
//
// A client learns them from the "features" array of the "connect" answer
// and uses one only when it is listed there; a server without the array
// offers none. Each can be withheld (--withhold), which makes this server
// answer exactly as one that never had it.
#pragma once

#include <string>
#include <vector>

#include "server/server_options.h"

namespace tw_server {

// A "held_pull" request waits until one of the sessions it names has a
// change, or a timeout passes (action_held_pull.cpp).
inline constexpr const char* kFeatureHeldPull = "held_pull";
// A "resume_download" with command 24 (no resume token) is answered with
// the members of the resumable form, so a client may fetch a small file in
// one request instead of a token request and a download. This server
// serves that form whether or not it offers the feature (it is part of the
// plain protocol); offering it tells the client it may rely on it.
inline constexpr const char* kFeatureDirectDownload = "direct_download";

bool IsKnownFeature(const std::string& name);
// The known features, comma-separated, for messages.
std::string KnownFeatureList();
// Those not withheld by `options`, in a fixed order.
std::vector<std::string> OfferedFeatures(const ServerOptions& options);

}  // namespace tw_server
