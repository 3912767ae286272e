/*
 * Answers questions about the protocol extensions from one fixed list: whether a name is on it,
 * the names joined for messages, and the names left once the options' withheld set is removed,
 * always in the list's order.
 */
#include "server/features.h"

namespace tw_server {

namespace {

const std::vector<std::string>& Known() {
    static const std::vector<std::string> known = {kFeatureHeldPull, kFeatureDirectDownload};
    return known;
}

}  // namespace

bool IsKnownFeature(const std::string& name) {
    for (const std::string& known : Known()) {
        if (known == name) return true;
    }
    return false;
}

std::string KnownFeatureList() {
    std::string list;
    // A separator goes before every name but the first, so the two names give "held_pull,
    // direct_download".
    for (const std::string& known : Known()) list += (list.empty() ? "" : ", ") + known;
    return list;
}

std::vector<std::string> OfferedFeatures(const ServerOptions& options) {
    std::vector<std::string> offered;
    for (const std::string& known : Known()) {
        if (!options.withheld.count(known)) offered.push_back(known);
    }
    return offered;
}

}  // namespace tw_server
