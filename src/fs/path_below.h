// Whether a full path names something strictly inside a folder, compared by
// whole components: "/s/.wd/x" lies below "/s/.wd", "/s/.wd2/x" and "/s/.wd"
// itself do not, and no ".." component may lead back out.
#pragma once

#include <string_view>

#include "base/ustring.h"

inline bool PathLiesBelow(const ustring& path, const ustring& dir) {
    std::string_view p = path.view();
    std::string_view d = dir.view();
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    if (d.empty() || p.size() <= d.size() + 1 || p.compare(0, d.size(), d) != 0 || p[d.size()] != '/') return false;
    std::string_view rest = p.substr(d.size() + 1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view comp = rest.substr(0, slash);
        if (comp.empty() || comp.compare(".") == 0 || comp.compare("..") == 0) return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}
